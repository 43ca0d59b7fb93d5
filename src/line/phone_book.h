// The phone book of the modem: line kind: a text file that maps the phone
// numbers the program dials to the internet addresses of the partners. Read at
// every dial by the modem inside the program, and checked line by line by the
// configuration check.
//
//   # NUMBER        ENDPOINT
//   212-555-0002    telnet:bbs.example.org:23
//   1-415-555-0100  tcp:10.0.0.7:2300
//   *               telnet:bridge.lan:%4N
//
// Numbers are compared on their digits only: a dialed number matches an entry
// when one ends with the other, and the longest matching entry wins, so that
// 555-0002 and 1-212-555-0002 both reach 212-555-0002. A number may hold
// digits and the punctuation - ( ) . + / only. An ENDPOINT is
// telnet:HOST:PORT or tcp:HOST:PORT. The one line `* PATTERN` maps every
// number that no entry matches: in PATTERN, %N stands for all the digits
// dialed, %<k>N (k from 1 to 20) for the last k of them (all, when fewer were
// dialed) and %% for a percent sign. '#' starts a comment up to the end of
// the line.
#pragma once

#include <string>
#include <vector>

struct PhoneBookEntry {
  std::string digits;    // the number's digits
  std::string endpoint;  // an address, or for the '*' line the pattern
  int line = 0;          // 1-based line of the file
};

struct PhoneBook {
  std::string path;
  std::vector<PhoneBookEntry> entries;  // in file order
  bool has_fallback = false;
  PhoneBookEntry fallback;  // the '*' line
};

/// One thing wrong with a phone book. `line` 0: the file as a whole.
struct PhoneBookProblem {
  int line = 0;
  std::string text;  // e.g. "the endpoint is not telnet:HOST:PORT or tcp:HOST:PORT"
};

/// The largest phone book that is read.
constexpr size_t kPhoneBookMax = 1 << 20;

/// The digits of a number, in order.
std::string phone_digits(const std::string& number);
/// 1 when `endpoint` is telnet:HOST:PORT or tcp:HOST:PORT with a port from 1
/// to 65535 and a host of letters, digits and . - _ (or an IPv6 address in [ ]).
int phone_endpoint_valid(const std::string& endpoint);

/// Reads the book from `text`, every problem into `problems` (which may be
/// null). 1 when there was none; the lines that were good are in `book`.
int phone_book_parse(const std::string& text, PhoneBook* book, std::vector<PhoneBookProblem>* problems);
/// The same from the file at `path`; an unreadable or too large file, or one
/// that is not a regular file (a fifo, a device: never waited for), is one
/// problem of line 0.
int phone_book_load(const std::string& path, PhoneBook* book, std::vector<PhoneBookProblem>* problems);
/// Every problem of the file at `path`, for the configuration check.
std::vector<PhoneBookProblem> phone_book_check(const std::string& path);

enum PhoneLookup { LOOKUP_FOUND, LOOKUP_UNLISTED, LOOKUP_AMBIGUOUS, LOOKUP_BAD_PATTERN };

struct PhoneMatch {
  PhoneLookup result = LOOKUP_UNLISTED;
  std::string endpoint;  // LOOKUP_FOUND; for LOOKUP_BAD_PATTERN what the pattern gave
  int line = 0;          // the entry used (or the first of two alike)
  int other_line = 0;    // LOOKUP_AMBIGUOUS: the second entry
};

/// Looks `dialed` up: the longest entry that ends with its digits or that
/// they end with, else the '*' line. Two different entries of the same
/// longest length are ambiguous; no digits at all are unlisted.
PhoneMatch phone_book_lookup(const PhoneBook& book, const std::string& dialed);

/// The whole look-up of a dial: reads the book at `path` and finds `dialed`.
/// 1 with the address in `endpoint`; 0 when the book cannot be read, has a bad
/// line, or gives nothing for the number, with one line saying why in
/// `message` (naming the file and, for a bad line, its number).
int phone_book_dial(const std::string& path, const std::string& dialed, std::string* endpoint, std::string* message);
