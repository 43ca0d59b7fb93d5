/*
 * Reads a text phone book of number and endpoint pairs and turns a dialed number into a telnet: or
 * tcp: endpoint. phone_book_dial loads the book again on each call, looks the number up and words
 * the failure message. Loading checks the file and hands its text to phone_book_parse, which
 * judges each line with entry_problem before storing it. Lookup compares digits from the
 * right-hand end and turns to the pattern of the '*' line when no entry fits. Endpoints are
 * checked both at parse time and after a pattern is filled in.
 */
#include "line/phone_book.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kLastDigitsMax = 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_number_char(char c) { return is_digit(c) || strchr("-().+/", c) != nullptr; }

bool is_host_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
}

bool host_valid(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // At least one character must stand between the brackets. Only the characters are checked
    // there, not whether they form a proper address.
    if (host.size() < 3 || host.back() != ']') return false;
    for (size_t i = 1; i + 1 < host.size(); ++i) {
      char c = host[i];
      if (!is_digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host)
    if (!is_host_char(c)) return false;
  return true;
}

// What the pattern of the '*' line gives for `digits`; false on a place-holder
// it does not know.
bool expand_pattern(const std::string& pattern, const std::string& digits, std::string* out) {
  // For the digits 5551234, %N gives all of them, %4N gives 1234 and %% gives a percent sign. When
  // the result is false, *out may hold the part expanded so far.
  out->clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      *out += pattern[i];
      continue;
    }
    ++i;
    if (i < pattern.size() && pattern[i] == '%') {
      *out += '%';
      continue;
    }
    // At most two digits are taken as the count, so in %123N the 3 stands where N is expected and
    // the pattern is refused. %0N and %21N fail the range check below.
    int last = 0;
    size_t j = i;
    while (j < pattern.size() && is_digit(pattern[j]) && j - i < 2) last = last * 10 + (pattern[j++] - '0');
    if (j >= pattern.size() || pattern[j] != 'N') return false;
    if (j > i && (last < 1 || last > kLastDigitsMax)) return false;
    // A count larger than the number of digits takes them all, which also keeps the subtraction in
    // the next line from wrapping.
    size_t take = (j == i || static_cast<size_t>(last) > digits.size()) ? digits.size() : static_cast<size_t>(last);
    *out += digits.substr(digits.size() - take);
    // j stands on the N, and the loop's own step then moves past it.
    i = j;
  }
  return true;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // Blanks at the end of a line leave start equal to i, and this test keeps them from adding an
    // empty field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The problem of one line's two fields, or an empty text when they are good.
std::string entry_problem(const std::vector<std::string>& f) {
  // f must not be empty, since f[0] is read below; phone_book_parse skips blank lines before
  // calling this.
  if (f.size() == 1) return "a number without an endpoint";
  if (f.size() > 2) return "more than a number and an endpoint";
  if (f[0] == "*") {
    // One digit is enough to test the form, but not each later result: tcp:HOST:%N is good for "1"
    // and has too long a port for 5551234. That is why phone_book_lookup checks the expanded
    // endpoint again.
    std::string sample;
    if (!expand_pattern(f[1], "1", &sample)) return "the pattern has a place-holder other than %N, %<k>N or %%";
    if (!phone_endpoint_valid(sample)) return "the pattern does not give telnet:HOST:PORT or tcp:HOST:PORT";
    return "";
  }
  for (char c : f[0])
    if (!is_number_char(c)) return "the number \"" + f[0] + "\" holds more than digits and - ( ) . + /";
  if (phone_digits(f[0]).empty()) return "the number \"" + f[0] + "\" has no digits";
  if (!phone_endpoint_valid(f[1])) return "the endpoint \"" + f[1] + "\" is not telnet:HOST:PORT or tcp:HOST:PORT";
  return "";
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string phone_digits(const std::string& number) {
  std::string digits;
  for (char c : number)
    if (is_digit(c)) digits += c;
  return digits;
}

int phone_endpoint_valid(const std::string& endpoint) {
  std::string rest;
  if (endpoint.rfind("telnet:", 0) == 0)
    rest = endpoint.substr(7);
  else if (endpoint.rfind("tcp:", 0) == 0)
    rest = endpoint.substr(4);
  else
    return 0;
  // The last colon separates the port, because a host in brackets may contain colons itself.
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string port = rest.substr(colon + 1);
  // Five digits at most keep the value at 99999 or less, so the sum cannot overflow before the
  // range check.
  if (port.empty() || port.size() > 5) return 0;
  long value = 0;
  for (char c : port) {
    if (!is_digit(c)) return 0;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return 0;
  return host_valid(rest.substr(0, colon)) ? 1 : 0;
}

int phone_book_parse(const std::string& text, PhoneBook* book, std::vector<PhoneBookProblem>* problems) {
  // A bad line makes the result 0 but does not stop the parse, so the caller gets the problems of
  // all lines at once, and the good lines are still stored.
  int good = 1;
  auto problem = [&](int line, const std::string& what) {
    good = 0;
    if (problems) problems->push_back({line, what});
  };
  size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then passes the size and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    line = line.substr(0, line.find('#'));
    // is_space does not know '\r', so in a file with CR LF line ends it would otherwise become
    // part of the endpoint. After a '#' it has already gone with the comment.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> f = fields_of(line);
    if (f.empty()) continue;
    std::string what = entry_problem(f);
    if (!what.empty()) {
      problem(number, what);
      continue;
    }
    // Numbers are stored as bare digits, ready for the comparison in lookup. The '*' line has no
    // digits and keeps its pattern as the endpoint.
    PhoneBookEntry entry{f[0] == "*" ? std::string() : phone_digits(f[0]), f[1], number};
    if (f[0] == "*") {
      if (book->has_fallback) {
        problem(number, "a second * line (the first is line " + std::to_string(book->fallback.line) + ")");
        continue;
      }
      book->has_fallback = true;
      book->fallback = entry;
      continue;
    }
    bool twice = false;
    for (const PhoneBookEntry& e : book->entries)
      if (e.digits == entry.digits) {
        problem(number, "the number " + f[0] + " is also on line " + std::to_string(e.line));
        twice = true;
        break;
      }
    if (!twice) book->entries.push_back(entry);
  }
  return good;
}

int phone_book_load(const std::string& path, PhoneBook* book, std::vector<PhoneBookProblem>* problems) {
  book->path = path;
  // Opened without waiting and read only when it is a regular file: a fifo
  // or a device planted at its name would hold the dial for ever.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (problems) problems->push_back({0, std::string("cannot be read (") + strerror(errno) + ")"});
    return 0;
  }
  struct stat st;
  // Checking the open descriptor instead of the path ties the answer to the very file that is read
  // below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    if (problems) problems->push_back({0, "is not a regular file"});
    return 0;
  }
  std::string text;
  // Reading stops soon after the limit is passed, at most one buffer beyond it, so a huge file is
  // never taken in whole before it is refused.
  char buf[8192];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0 && text.size() <= kPhoneBookMax) text.append(buf, static_cast<size_t>(r));
  // Saved before close, which may change errno.
  int err = errno;
  close(fd);
  if (r < 0) {
    if (problems) problems->push_back({0, std::string("cannot be read (") + strerror(err) + ")"});
    return 0;
  }
  if (text.size() > kPhoneBookMax) {
    if (problems) problems->push_back({0, "is larger than " + std::to_string(kPhoneBookMax) + " bytes"});
    return 0;
  }
  return phone_book_parse(text, book, problems);
}

std::vector<PhoneBookProblem> phone_book_check(const std::string& path) {
  PhoneBook book;
  std::vector<PhoneBookProblem> problems;
  // The result can be ignored: each failure adds a problem, so an empty list already means a good
  // book.
  phone_book_load(path, &book, &problems);
  return problems;
}

PhoneMatch phone_book_lookup(const PhoneBook& book, const std::string& dialed) {
  PhoneMatch m;
  const std::string digits = phone_digits(dialed);
  // An empty digit string is the tail of any number and would match every entry.
  if (digits.empty()) return m;
  const PhoneBookEntry* best = nullptr;
  const PhoneBookEntry* tie = nullptr;
  for (const PhoneBookEntry& e : book.entries) {
    // Either number may be the longer one: 15551234 finds the entry 5551234, and so does the short
    // form 1234.
    if (!ends_with(digits, e.digits) && !ends_with(e.digits, digits)) continue;
    // The longest entry wins, and a longer one also cancels a tie among shorter ones. In a parsed
    // book, where digits are unique, a tie needs entries longer than the dialed number: 1234 fits
    // 5551234 and 5561234 alike.
    if (!best || e.digits.size() > best->digits.size()) {
      best = &e;
      tie = nullptr;
    } else if (e.digits.size() == best->digits.size() && !tie) {
      tie = &e;
    }
  }
  if (best && tie) {
    m.result = LOOKUP_AMBIGUOUS;
    m.line = best->line;
    m.other_line = tie->line;
    return m;
  }
  if (best) {
    m.result = LOOKUP_FOUND;
    m.endpoint = best->endpoint;
    m.line = best->line;
    return m;
  }
  if (!book.has_fallback) return m;
  m.line = book.fallback.line;
  // The result needs no check, because a parsed pattern has already passed entry_problem; what the
  // digits made of it is tested in the next line.
  expand_pattern(book.fallback.endpoint, digits, &m.endpoint);
  m.result = phone_endpoint_valid(m.endpoint) ? LOOKUP_FOUND : LOOKUP_BAD_PATTERN;
  return m;
}

int phone_book_dial(const std::string& path, const std::string& dialed, std::string* endpoint, std::string* message) {
  PhoneBook book;
  std::vector<PhoneBookProblem> problems;
  message->clear();
  // One bad line anywhere in the book stops the dial, even if the number's own line is good. Only
  // the first problem is reported.
  if (!phone_book_load(path, &book, &problems)) {
    const PhoneBookProblem& p = problems.front();
    if (p.line == 0)
      *message = "Phone book " + path + " " + p.text + ".";
    else
      *message = "Phone book " + path + ", line " + std::to_string(p.line) + ": " + p.text + ".";
    return 0;
  }
  PhoneMatch m = phone_book_lookup(book, dialed);
  switch (m.result) {
    case LOOKUP_FOUND:
      *endpoint = m.endpoint;
      return 1;
    case LOOKUP_AMBIGUOUS:
      *message = "Phone book " + path + ": " + dialed + " matches line " + std::to_string(m.line) + " and line " +
                 std::to_string(m.other_line) + " alike.";
      return 0;
    case LOOKUP_BAD_PATTERN:
      *message = "Phone book " + path + ", line " + std::to_string(m.line) + ": " + dialed + " gives \"" + m.endpoint +
                 "\", not telnet:HOST:PORT or tcp:HOST:PORT.";
      return 0;
    case LOOKUP_UNLISTED:
      break;
  }
  *message = "Phone book " + path + " has no entry for " + (dialed.empty() ? "an empty number" : dialed) + ".";
  return 0;
}
