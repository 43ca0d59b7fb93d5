/*
 * Counts open connections and failed identifications per address and decides from them whether a
 * new connection is let in. All state lives in the caller's AddressBook, under the text
 * address_key makes of a peer. An admitted connection is matched by one address_left, and its
 * outcome goes to address_failed or address_identified. Entries that hold nothing are erased on
 * leaving and by address_prune.
 */
#include "door/door_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// The entry of `key`, made when the book has room; null when it has none.
AddressEntry* entry_of(AddressBook& book, const std::string& key) {
  auto it = book.entries.find(key);
  if (it != book.entries.end()) return &it->second;
  // Known keys are found before this check, so a full book goes on counting them and turns away
  // only new ones.
  if (book.entries.size() >= kAddressBookMax) return nullptr;
  return &book.entries[key];
}

// A run of failures keeps its entry until the pause time has passed: last failure at 0, pause 100,
// held at 99 and not at 100.
bool holds_nothing(const AddressEntry& e, double now, double pause) {
  return e.open == 0 && e.paused_until <= now && (e.failures == 0 || now - e.last_failure >= pause);
}

}  // namespace

std::string address_key(const struct sockaddr* peer, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = "";
  if (peer->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(peer);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return text;
  }
  if (peer->sa_family != AF_INET6 || length < sizeof(sockaddr_in6)) return "-";
  const auto* a = reinterpret_cast<const sockaddr_in6*>(peer);
  // The last 4 of the 16 bytes are the IPv4 address, so a caller has one key on either kind of
  // socket.
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    struct in_addr v4;
    memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  struct in6_addr net = a->sin6_addr;
  memset(net.s6_addr + 8, 0, 8);
  inet_ntop(AF_INET6, &net, text, sizeof text);
  return std::string(text) + "/64";
}

AddressVerdict address_admit(AddressBook& book, const std::string& key, double now) {
  AddressEntry* e = entry_of(book, key);
  if (!e) return ADDRESS_ADMITTED;  // not counted: see kAddressBookMax
  if (e->paused_until > now) return ADDRESS_PAUSED;
  if (e->open >= book.limits.per_address) return ADDRESS_CROWDED;
  // Only an admission is counted: address_left for a refused connection would take off another
  // one's count.
  ++e->open;
  return ADDRESS_ADMITTED;
}

void address_left(AddressBook& book, const std::string& key, double now) {
  auto it = book.entries.find(key);
  if (it == book.entries.end()) return;
  if (it->second.open > 0) --it->second.open;
  if (holds_nothing(it->second, now, book.limits.pause)) book.entries.erase(it);
}

void address_failed(AddressBook& book, const std::string& key, double now) {
  if (book.limits.failures <= 0) return;
  AddressEntry* e = entry_of(book, key);
  if (!e) return;
  // Failures long apart are no run of them.
  if (e->failures > 0 && now - e->last_failure >= book.limits.pause) e->failures = 0;
  e->last_failure = now;
  if (++e->failures >= book.limits.failures) {
    e->failures = 0;
    e->paused_until = now + book.limits.pause;
  }
}

void address_identified(AddressBook& book, const std::string& key) {
  auto it = book.entries.find(key);
  if (it != book.entries.end()) it->second.failures = 0;
}

void address_prune(AddressBook& book, double now) {
  for (auto it = book.entries.begin(); it != book.entries.end();) {
    if (holds_nothing(it->second, now, book.limits.pause))
      it = book.entries.erase(it);
    else
      ++it;
  }
}
