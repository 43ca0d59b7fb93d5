#include "netfiles/callout_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "netfiles/book_file.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "netfiles/shared_file.h"
#include "os/c_convert.h"
#include "os/exit.h"
#include "state/call_state.h"

namespace {

const char kCalloutName[] = "CALLOUT.NET";

// The flag markers in the order a rewritten line shows them.
struct FlagMarker {
  char marker;
  uint16_t flag;
};
constexpr FlagMarker kFlagMarkers[] = {
    {'&', CALLOUT_AMP},         {'~', CALLOUT_TILDE},     {'+', CALLOUT_PLUS},   {'-', CALLOUT_DASH},
    {'_', CALLOUT_UNDERSCORE},  {';', CALLOUT_SEMICOLON}, {'^', CALLOUT_HSLINK}, {'$', CALLOUT_INVERT_LD},
    {'*', CALLOUT_FULL_NUMBER}, {'=', CALLOUT_EQUALS},    {'!', CALLOUT_BANG},
};

uint16_t flag_of(char c) {
  for (const FlagMarker& m : kFlagMarkers)
    if (m.marker == c) return m.flag;
  return 0;
}

// Reads the quoted password that opens at text[open] and returns the index
// the scan goes on from (the closing quote; the loop steps past it).
size_t read_password(const std::string& text, size_t open, std::string& password) {
  size_t close = text.find('"', open + 1);
  size_t end = close;
  if (close == std::string::npos) {
    // No closing quote anywhere after it: the password ends with its line,
    // so the entries that follow are still read and survive a rewrite.
    end = text.find_first_of("\r\n", open + 1);
    if (end == std::string::npos) end = text.size();
    close = end - 1;
  }
  password = text.substr(open + 1, std::min(end - open - 1, kCalloutPasswordMax));
  // The entry keeps a C string: a NUL ends it.
  password.resize(strnlen(password.c_str(), password.size()));
  return close;
}

void apply_marker(const std::string& text, size_t& i, CalloutEntry& e) {
  char c = text[i];
  // The number after a marker, by the C conversion; the field keeps the
  // low bits of its width.
  auto number = [&] { return c_atol(text.c_str() + i + 1); };
  if (uint16_t flag = flag_of(c)) {
    e.flags |= flag;
    if (c == '!') {
      e.bang_value = static_cast<uint8_t>(number());
      if (e.bang_value == 0) e.bang_value = 1;
    }
    return;
  }
  switch (c) {
    case '%':
      e.percent_value = static_cast<uint8_t>(number());
      break;
    case '/':
      e.slash_value = static_cast<uint8_t>(number());
      break;
    case '(':
      e.open_value = static_cast<int8_t>(number());
      break;
    case ')':
      e.close_value = static_cast<int8_t>(number());
      break;
    case '|':
      e.bar_value = static_cast<uint16_t>(number());
      break;
    case '#':
      e.hash_value = static_cast<uint8_t>(number());
      break;
    case '"':
      i = read_password(text, i, e.password);
      break;
    default:
      break;  // not a marker: skipped
  }
}

void append_format(std::string& out, const char* format, unsigned a, unsigned b = 0) {
  char piece[32];
  snprintf(piece, sizeof piece, format, a, b);
  out += piece;
}

// The list's numbers printed as the 16-bit unsigned view of a signed value.
unsigned widened(int8_t v) { return static_cast<uint16_t>(static_cast<int16_t>(v)); }

// The text of a rewritten CALLOUT.NET.
std::string list_text(const std::vector<CalloutEntry>& entries) {
  std::string out;
  for (const CalloutEntry& e : entries) out += format_callout_line(e);
  return out;
}

bool matches(const CalloutEntry& e, uint16_t node, const char* password) {
  return e.node == node && (!password || e.password == password);
}

// Searches the current network's list (loading it first when needed); on a
// match takes the entry's password and flags into the call.
bool take_partner_from_current(uint16_t node, const char* password) {
  if (!current_network_entry().callouts_loaded) load_callouts();
  for (const CalloutEntry& e : current_network_entry().callouts) {
    if (matches(e, node, password)) {
      call.link_password = cut_text(e.password, kCalloutPasswordMax);
      call.partner_flags = e.flags;
      return true;
    }
  }
  return false;
}

bool same_name(const char* a, const char* b) {
  // Only the letters a to z are folded, as the program always did.
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
    if (!x) return true;
  }
}

}  // namespace

std::vector<CalloutEntry> parse_callouts(const char* data, size_t length) {
  // A terminated copy: the number conversion stops at the end of the text.
  std::string text(data, length);
  std::vector<CalloutEntry> entries;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@') {
      entries.emplace_back();
      entries.back().node = static_cast<uint16_t>(c_atol(text.c_str() + i + 1));
    } else if (!entries.empty()) {
      apply_marker(text, i, entries.back());
    }
  }
  return entries;
}

std::string format_callout_line(const CalloutEntry& e) {
  std::string line;
  append_format(line, "@%-5u ", e.node);
  if (e.percent_value)
    append_format(line, "%%%-3u ", e.percent_value);
  else
    line += "     ";
  if (e.slash_value)
    append_format(line, "/%-2d ", e.slash_value);
  else
    line += "    ";
  for (size_t k = 0; k < std::size(kFlagMarkers); ++k) {
    if (k) line += ' ';
    line += (e.flags & kFlagMarkers[k].flag) ? kFlagMarkers[k].marker : ' ';
  }
  if ((e.flags & CALLOUT_BANG) && e.bang_value != 1)
    append_format(line, "%-3u ", e.bang_value);
  else
    line += "    ";
  if (e.open_value > 0 || e.close_value > 0)
    append_format(line, "(%-3u )%-3u ", widened(e.open_value), widened(e.close_value));
  else
    line += "          ";
  if (e.bar_value)
    append_format(line, "|%-3u ", e.bar_value);
  else
    line += "     ";
  if (e.hash_value)
    append_format(line, "#%-3u ", e.hash_value);
  else
    line += "     ";
  line += '"';
  line += e.password;
  line += "\"\r\n";
  return line;
}

void free_callouts() {
  if (network_count() == 0) return;
  NetworkEntry& net = current_network_entry();
  net.callouts = {};
  net.callouts_loaded = false;
}

void load_callouts() {
  if (network_count() == 0) return;
  free_callouts();
  NetworkEntry& net = current_network_entry();
  try {
    std::vector<uint8_t> text;
    if (!read_current_net_list(kCalloutName, text)) return;
    net.callouts = parse_callouts(reinterpret_cast<const char*>(text.data()), text.size());
    net.callouts_loaded = true;
  } catch (const std::bad_alloc&) {
    // As the host BBS knows it: a partner list that does not fit in memory
    // ends the run quietly.
    program_exit(0);
  }
}

void switch_network(int index, bool reload) {
  if (index < 0 || index >= network_count()) return;
  select_network(index);
  if (reload || !current_network_entry().callouts_loaded) load_callouts();
  reserve_inbound_names();
}

void select_network_by_name(const char* name) {
  call.partner_net_name = cut_text(name ? name : "", 48);
  if (!name) return;
  for (int i = 0; i < network_count(); ++i) {
    if (same_name(name, networks.entries[static_cast<size_t>(i)].name.c_str())) {
      switch_network(i, true);
      return;
    }
  }
}

void find_partner(uint16_t node, const char* password) {
  if (network_count() == 0) return;
  if (take_partner_from_current(node, password)) return;
  int16_t before = networks.current;
  for (int i = 0; i < network_count(); ++i) {
    select_network(i);
    if (networks.current_net_node == 0) continue;
    if (take_partner_from_current(node, password)) {
      switch_network(i, false);  // the list is loaded: the inbound names follow
      return;
    }
  }
  // Nobody lists the partner: the call stays with the network it began on,
  // whose directory the inbound names and the network log are in.
  select_network(before);
}

int store_callout_password(uint16_t node, const std::string& password) {
  if (network_count() == 0) return 0;
  NetworkEntry& net = current_network_entry();
  const std::string pw = password.substr(0, kCalloutPasswordMax);
  for (CalloutEntry& e : net.callouts)
    if (e.node == node) e.password = pw;
  const std::string path = current_net_file(kCalloutName);
  int h = book_open(path, DOS_CREAT);
  if (h < 0) return 0;
  const time_t stamp = dos_file_time(path);
  std::vector<uint8_t> text;
  read_to_end(h, text);
  if (!text.empty()) {
    net.callouts = parse_callouts(reinterpret_cast<const char*>(text.data()), text.size());
    net.callouts_loaded = true;
    for (CalloutEntry& e : net.callouts)
      if (e.node == node) e.password = pw;
  }
  // An empty or new file is written from the list read at start-up, and not
  // at all when that list was never read; a list without the partner has
  // nowhere to keep its password.
  int stored = 0;
  const bool listed =
      std::any_of(net.callouts.begin(), net.callouts.end(), [node](const CalloutEntry& e) { return e.node == node; });
  if (net.callouts_loaded && listed) {
    const std::string out = list_text(net.callouts);
    if (out.size() == text.size() && memcmp(out.data(), text.data(), out.size()) == 0) {
      stored = 1;  // the file holds it already (stored at once after the headers)
    } else if (book_rewrite(h, path, out.data(), out.size(), stamp) == 0) {
      stored = 1;
    }
  }
  close_guard(h);
  return stored;
}

void save_callouts() {
  if (network_count() == 0 || !current_network_entry().callouts_loaded) return;
  std::string path = current_net_file(kCalloutName);
  const bool existed = dos_file_exists(path);
  // Rewritten in place, not truncated at the open: on a full disk the old
  // list stays whole.
  int h = book_open(path, DOS_CREAT);
  if (h < 0) return;
  const std::string text = list_text(current_network_entry().callouts);
  // The host's tools judge by the date whether the operator edited the list;
  // a password change is not an edit. The exact second is kept (no file
  // system here has DOS's 2-second grain to round to).
  book_rewrite(h, path, text.data(), text.size(), existed ? dos_file_time(path) : -1);
  close_guard(h);
}
