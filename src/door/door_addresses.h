// The door's book of callers' addresses, which keeps a stranger from shutting
// real callers out: at most so many connections from one address at once
// (at the login and in a call together), and after so many failed
// identifications in a row a pause in which the address's connections are
// closed at once. An IPv6 caller counts by its /64, which one host usually
// has whole. Plain data and free functions; the door keeps the time.
//
//   AddressBook book;  book.limits = {...};
//   switch (address_admit(book, key, now)) { ADDRESS_ADMITTED: ... }
//   ... address_left(book, key) when that connection ends, and
//   address_failed(book, key, now) or address_identified(book, key).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <map>
#include <string>

struct AddressLimits {
  int per_address = 4;  // connections open at once from one address
  int failures = 5;     // failed identifications in a row before a pause; 0: never
  double pause = 600;   // seconds an address is paused
};

struct AddressEntry {
  int open = 0;             // connections open now
  int failures = 0;         // failed identifications in a row
  double last_failure = 0;  // when the last one came
  double paused_until = 0;  // the pause ends then (0: none)
};

/// The entries of more addresses than this are not kept: a new address
/// beyond it is admitted by the per-address limit alone, its failures not
/// counted, so that the book's memory stays bounded however many addresses
/// strangers have.
constexpr size_t kAddressBookMax = 20000;

struct AddressBook {
  AddressLimits limits;
  std::map<std::string, AddressEntry> entries;
};

enum AddressVerdict { ADDRESS_ADMITTED, ADDRESS_CROWDED, ADDRESS_PAUSED };

/// The key of a peer's address: the IPv4 address (also of an IPv4-mapped
/// IPv6 one), or the /64 of an IPv6 address as "2001:db8:1:2::/64"; "-" when
/// it is neither.
std::string address_key(const struct sockaddr* peer, socklen_t length);

/// A connection from `key` at `now`: admitted (counted until address_left),
/// or refused because the address has as many open as it may, or is paused.
AddressVerdict address_admit(AddressBook& book, const std::string& key, double now);
/// An admitted connection from `key` has ended.
void address_left(AddressBook& book, const std::string& key, double now);
/// A connection from `key` failed to identify itself (the login timed out,
/// or the relayer did not accept the caller): one more in a row; at the
/// limit the address is paused and its count starts again.
void address_failed(AddressBook& book, const std::string& key, double now);
/// A caller from `key` was accepted: its failures are forgotten.
void address_identified(AddressBook& book, const std::string& key);
/// Drops the entries that no longer hold anything: no connection open, no
/// pause running, and no failure within the pause time.
void address_prune(AddressBook& book, double now);
