/*
 * Parses NET.LOG into NetLogCall records and finds in them what the log books for a call the door
 * answered. read_net_log loads the top of the file, net_log_calls cuts the text into lines, and
 * net_log_call parses each one, with read_field for the kilobyte fields and number_before for the
 * rate and the minutes. door_books_in_net_log searches that list, and door_net_log_path works out
 * from CONFIG.DAT where the log lies.
 */
#include "door/net_log_calls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "door/door.h"
#include "netfiles/config_records.h"
#include "netfiles/shared_file.h"
#include "os/dos_file.h"

namespace {

// One field of a NET.LOG line (" S:   2k", " BAD PW ", ...; the receive
// field may have the rate and the minutes behind it): the kilobytes it
// shows, or its word for the result ("" for an empty field).
void read_field(const std::string& field, long& k, std::string& word) {
  const size_t start = field.find_first_not_of(' ');
  const std::string f = start == std::string::npos ? "" : field.substr(start);
  k = 0;
  word.clear();
  // atol skips the blanks and stops at the letter, so "S:   2k" gives 2.
  if (f.size() > 2 && (f[0] == 'S' || f[0] == 'R') && f[1] == ':') {
    k = atol(f.c_str() + 2);
    return;
  }
  static const std::pair<const char*, const char*> kWords[] = {
      {"BAD PW", "bad-password"}, {"NOISE", "noise"},         {"NO NET", "no-connection"},
      {">FULL<", "full"},         {"Tried S", "send-failed"}, {"Tried R", "receive-failed"},
  };
  // Compared as a prefix, because blanks or the rate and minutes may follow the word.
  for (auto [text, meaning] : kWords)
    if (f.compare(0, strlen(text), text) == 0) word = meaning;
}

// The number just before `word` (" 1200 cps", "   0.1 min") in `text`, and
// where the word ends; false when the word is not there behind a number.
bool number_before(const std::string& text, const char* word, double& value, size_t& end) {
  // An occurrence without a number before it is passed over and the search goes on. For " cps" in
  // "3k, 1200 cps" the walk back from the blank stops at the one before 1200, and atof reads from
  // there.
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    size_t start = at;
    while (start > 0 && text[start - 1] == ' ') --start;
    size_t digits = start;
    while (digits > 0 && (isdigit(static_cast<unsigned char>(text[digits - 1])) || text[digits - 1] == '.')) --digits;
    if (digits == start) continue;
    value = atof(text.c_str() + digits);
    end = at + strlen(word);
    return true;
  }
  return false;
}

}  // namespace

bool net_log_call(const std::string& raw, NetLogCall& out) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  struct tm tm = {};
  unsigned node = 0;
  char side[3] = "";
  int used = 0;
  // %n stores the characters consumed but is not counted as a conversion, so a full match returns
  // 8 and `used` marks where the fields begin. The width in %2s keeps the word and its terminator
  // within side.
  if (sscanf(line.c_str(), "%2d/%2d/%2d %2d:%2d:%2d %2s %5u%n", &tm.tm_mon, &tm.tm_mday, &tm.tm_year, &tm.tm_hour,
             &tm.tm_min, &tm.tm_sec, side, &node, &used) != 8 ||
      (strcmp(side, "Fr") != 0 && strcmp(side, "To") != 0) || node > 65535)
    return false;
  // mktime would carry month 13 over into the next year instead of refusing it, so such values are
  // turned away first.
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return false;
  tm.tm_mon -= 1;
  tm.tm_year += 100;  // two digits: this century
  // -1 lets mktime work out whether daylight saving time applied; the zeroed struct would claim
  // standard time.
  tm.tm_isdst = -1;
  // ", <send>, <receive>[, <rate> cps]  <minutes> min[  <network>]"
  const std::string rest = line.substr(static_cast<size_t>(used));
  std::vector<std::string> fields;
  for (size_t comma = rest.find(','); comma != std::string::npos;) {
    size_t next = rest.find(',', comma + 1);
    fields.push_back(rest.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1));
    comma = next;
  }
  if (fields.size() < 2) return false;
  NetLogCall c;
  c.time = mktime(&tm);
  c.calling = side[0] == 'T';
  c.node = node;
  std::string send_word, receive_word;
  read_field(fields[0], c.sent_k, send_word);
  read_field(fields[1], c.received_k, receive_word);
  // The same word names a different disk in each field: on receiving it is the one here, on
  // sending the partner's.
  if (receive_word == "full") receive_word = "disk-full";
  if (send_word == "full") send_word = "partner-full";
  c.result = send_word.empty() && receive_word.empty() ? "ok"
             : receive_word.empty()                    ? send_word
             : send_word.empty()                       ? receive_word
                                                       : send_word + "+" + receive_word;
  // What follows the send field: the rate, the minutes and the network.
  const size_t tail_at = rest.find(',', rest.find(',') + 1);
  // Two fields mean two commas, so tail_at is valid. The tail starts with the receive field, since
  // the minutes stand in it when the line has no rate.
  const std::string tail = rest.substr(tail_at + 1);
  double value = 0;
  size_t end = 0;
  if (number_before(tail, " cps", value, end)) c.cps = static_cast<long>(value);
  if (number_before(tail, " min", value, end)) {
    c.minutes = value;
    const size_t name = tail.find_first_not_of(' ', end);
    if (name != std::string::npos) c.network = tail.substr(name);
  }
  // Written only on success, so a refused line leaves the caller's record as it was.
  out = c;
  return true;
}

std::vector<NetLogCall> net_log_calls(const std::string& text, size_t most) {
  std::vector<NetLogCall> calls;
  size_t at = 0;
  while (at < text.size() && calls.size() < most) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    NetLogCall c;
    if (net_log_call(text.substr(at, end - at), c)) calls.push_back(std::move(c));
    at = end + 1;
  }
  return calls;
}

DoorCallBooks door_books_in_net_log(const std::string& text, int node, time_t since) {
  DoorCallBooks books;
  for (const NetLogCall& c : net_log_calls(text)) {
    // The log runs newest first, so the first match is the node's latest answered call that is not
    // older than `since`.
    if (c.calling || static_cast<int>(c.node) != node || c.time < since) continue;
    books.found = true;
    books.sent_k = c.sent_k;
    books.received_k = c.received_k;
    books.result = c.result;
    return books;
  }
  return books;
}

std::string door_net_log_path(const std::string& dir) {
  int h = plain_open(dir + "CONFIG.DAT");
  if (h < 0) return "";
  uint8_t b[kConfigSize] = {};
  dos_read(h, b, kConfigSize);
  dos_close(h);
  std::string logs = record_text(b, kConfigSize, CFG_NETLOG_DIR, kDirFieldSize);
  for (char& ch : logs)
    if (ch == '\\') ch = '/';
  // With dir "/bbs/" and the folder "LOGS" the result is "/bbs/LOGS/NET.LOG"; an empty folder
  // gives dir itself.
  if (logs.empty() || logs[0] != '/') logs = dir + logs;
  if (logs.back() != '/') logs += '/';
  return logs + "NET.LOG";
}

bool read_net_log(const std::string& path, std::string& text) {
  int h = path.empty() ? -1 : plain_open(path);
  if (h < 0) return false;
  text.assign(kNetLogLook, '\0');
  long got = dos_read(h, text.data(), text.size());
  dos_close(h);
  // The return value tells only whether the file opened; a failed read leaves the text empty.
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return true;
}
