// A phone book from anywhere: the parser must take any bytes; every entry it
// keeps has digits and a good address, the book written back from its entries
// reads back the same, and the look-up of an entry's own number reaches that
// entry or a longer one ending with it, never the '*' line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "line/phone_book.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PhoneBook book;
  phone_book_parse(std::string(reinterpret_cast<const char*>(data), size), &book, nullptr);
  std::string text;
  for (const PhoneBookEntry& e : book.entries) {
    if (e.digits.empty() || phone_digits(e.digits) != e.digits || !phone_endpoint_valid(e.endpoint)) __builtin_trap();
    text += e.digits + " " + e.endpoint + "\n";
  }
  if (book.has_fallback) text += "* " + book.fallback.endpoint + "\n";
  PhoneBook again;
  if (!phone_book_parse(text, &again, nullptr)) __builtin_trap();
  if (again.entries.size() != book.entries.size() || again.has_fallback != book.has_fallback) __builtin_trap();
  for (size_t i = 0; i < book.entries.size(); ++i) {
    const PhoneBookEntry& e = book.entries[i];
    if (again.entries[i].digits != e.digits || again.entries[i].endpoint != e.endpoint) __builtin_trap();
    PhoneMatch m = phone_book_lookup(book, e.digits);
    if (m.result == LOOKUP_AMBIGUOUS) continue;
    if (m.result != LOOKUP_FOUND) __builtin_trap();
    const PhoneBookEntry* found = nullptr;
    for (const PhoneBookEntry& f : book.entries)
      if (f.line == m.line) found = &f;
    if (!found || found->endpoint != m.endpoint || found->digits.size() < e.digits.size() ||
        found->digits.compare(found->digits.size() - e.digits.size(), e.digits.size(), e.digits) != 0)
      __builtin_trap();
  }
  // Whatever the input's own bytes dial must give a good address or nothing.
  PhoneMatch m = phone_book_lookup(book, std::string(reinterpret_cast<const char*>(data), size > 40 ? 40 : size));
  if (m.result == LOOKUP_FOUND && !phone_endpoint_valid(m.endpoint)) __builtin_trap();
  return 0;
}
