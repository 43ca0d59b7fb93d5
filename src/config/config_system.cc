/*
 * Loads a system folder into the relayer's shared state and turns values from its files into text
 * for a terminal. open_system checks the folder, makes it current and then loads the records,
 * because the configuration is opened by a name relative to the current folder. load_system_status
 * and modem_profile_path take the data folder from that configuration, so they come after it. The
 * CALLOUT.NET helpers feed short texts to parse_callouts and compare what comes back, which leaves
 * the rules of the format in one place.
 */
#include "config/config_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "call/command_line.h"
#include "call/prepare_call.h"
#include "line/serial_port.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/network_table.h"
#include "netfiles/shared_file.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/launcher.h"
#include "os/line_driver.h"
#include "state/call_state.h"
#include "transfer/external_protocol.h"
#include "transfer/hslink.h"

namespace {

std::vector<CalloutEntry> parse(const std::string& text) { return parse_callouts(text.data(), text.size()); }

// The one entry of "@1 " followed by `tail`, as the parser reads it.
CalloutEntry probe(const std::string& tail) {
  // Anything but exactly one entry gives a default entry, so a caller sees no flags instead of
  // having to handle a failure.
  std::vector<CalloutEntry> e = parse("@1 " + tail);
  return e.size() == 1 ? e[0] : CalloutEntry{};
}

}  // namespace

std::string absolute_folder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir.empty() ? "." : dir, ec);
  // This call sets `ec` anew, so the test below concerns it alone; when it fails, the absolute
  // path is used with its links unresolved.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(p, ec);
  std::string out = (ec ? p : canonical).lexically_normal().string();
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

bool enter_system(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return false;
  set_instance_from_environment();
  return true;
}

bool load_system_records() {
  // Opening and closing the file tells whether it can be read before load_config replaces
  // anything.
  int h = plain_open(call.config_path);
  if (h < 0) return false;
  dos_close(h);
  load_config(call.config_path);
  load_instance_override(call.instance_number);
  // The networks come after load_config because NETWORKS.DAT is looked for in the data folder that
  // CONFIG.DAT names, and the choice of a network needs the finished table.
  if (!load_networks()) use_default_network();
  choose_network_index(-1);
  select_network(networks.current);
  return true;
}

std::string open_system(const std::string& root) {
  if (folder_state(root, false) != FOLDER_OK) return root + " is not a folder";
  if (!enter_system(root)) return "cannot enter " + root + ": " + strerror(errno);
  if (!load_system_records())
    return "no " + root + call.config_path + " to read (relayer-config init makes a system; check tells more)";
  return "";
}

int config_failure(const std::string& message) {
  fprintf(stderr, "relayer-config: %s\n", message.c_str());
  return 1;
}

bool load_system_status() {
  int h = plain_open(config_data_dir() + "STATUS.DAT");
  if (h < 0) return false;
  dos_close(h);
  load_status();
  return true;
}

std::string shown_text(const std::string& cp437) {
  std::string out;
  // The bytes are taken as unsigned: as a signed char, 82h would be negative and would pass the
  // test for control bytes below 20h.
  for (unsigned char c : cp437) {
    if (const char* u = cp437_utf8(c)) {
      out += u;
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string quoted(const std::string& cp437) {
  // Appended piece by piece: GCC 12 at -O3 takes "literal" + string for an
  // overlapping copy (-Wrestrict, a false positive of its std::string).
  std::string out(1, '"');
  out += shown_text(cp437);
  out += '"';
  return out;
}

std::string masked_password(const std::string& password) {
  return password.empty() ? "none" : std::string(password.size(), '*');
}

std::string local_date(int32_t seconds) {
  if (seconds == 0) return "never";
  const time_t t = seconds;
  struct tm local;
  if (!localtime_r(&t, &local)) return std::to_string(seconds);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string bytes_text(long long n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string age_text(long long seconds) {
  if (seconds < 60) return "under a minute";
  // Units below the second largest are dropped: 262860 seconds are 4381 minutes, 73 hours and 3
  // days, and 73 % 24 leaves 1, so the text is "3 days 1 h".
  const long long minutes = seconds / 60, hours = minutes / 60, days = hours / 24;
  if (hours == 0) return std::to_string(minutes) + " min";
  if (days == 0)
    return std::to_string(hours) + " h" + (minutes % 60 ? " " + std::to_string(minutes % 60) + " min" : "");
  return std::to_string(days) + (days == 1 ? " day" : " days") +
         (hours % 24 ? " " + std::to_string(hours % 24) + " h" : "");
}

PortLine port_line(unsigned port) {
  // The port index wraps as the relayer's does: port 0 is index 65535.
  const uint16_t index = static_cast<uint16_t>(port - 1);
  PortLine l;
  l.variable = line_variable(index);
  // A variable set to an empty text still counts as set, since getenv then gives a pointer to that
  // text.
  l.set = getenv(l.variable.c_str()) != nullptr;
  l.value = line_name(index);
  return l;
}

std::string port_line_text(const PortLine& line) {
  return line.set ? line.variable + "=" + shown_text(line.value) : line.variable + " unset: " + line.value;
}

const std::vector<uint32_t>& usable_port_speeds() {
  static const std::vector<uint32_t> speeds = [] {
    std::vector<uint32_t> v;
    for (const PortSpeedCode& s : kPortSpeedCodes) v.push_back(configured_speed(s.speed));
    return v;
  }();
  return speeds;
}

std::string usable_port_speeds_text() {
  const std::vector<uint32_t>& s = usable_port_speeds();
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) out += (i == 0 ? "" : i + 1 == s.size() ? " or " : ", ") + std::to_string(s[i]);
  return out;
}

// 115200 - 65536 = 49664 is what 16 bits keep of 115200; every other value passes unchanged.
uint32_t configured_speed(uint16_t value) { return value == static_cast<uint16_t>(115200) ? 115200 : value; }

const std::vector<std::string>& transfer_program_names() {
  static const std::vector<std::string> names = {kCexyzProgram, kFdszProgram, kHslinkProgramName};
  return names;
}

std::string transfer_program_list() {
  const std::vector<std::string>& n = transfer_program_names();
  std::string out;
  for (size_t i = 0; i < n.size(); ++i) out += (i == 0 ? "" : i + 1 == n.size() ? " and " : ", ") + n[i];
  return out;
}

bool dsz_program_found() { return !find_program(kCexyzProgram).empty() || !find_program(kFdszProgram).empty(); }

std::string dial_prefix_hosts_text() {
  return std::to_string(kDialPrefixHostFirst) + ".." + std::to_string(kDialPrefixHostLast);
}

std::string modem_profile_path() {
  const std::string in_data = config_data_dir() + modem_profile_name(call.instance_number);
  // The fallback is not tested for existence, so the path may name no file; it also depends on the
  // current folder, which enter_system sets.
  return dos_file_exists(in_data) ? in_data : absolute_folder(".") + "MODEM.DAT";
}

bool callout_flag_marker(char c) { return c != '@' && probe(std::string(1, c)).flags != 0; }

bool callout_number_marker(char c) {
  if (c == '@' || c == '"') return false;
  // A marker takes a number when a 7 after it changes the parsed entry. The quote is excluded
  // above because it would take the 7 as a password.
  return !(probe(std::string(1, c) + "7") == probe(std::string(1, c)));
}

std::string callout_flag_markers() { return callout_flag_text(0xFFFF); }

std::vector<LocatedCallout> locate_callouts(const std::string& text) {
  std::vector<LocatedCallout> out;
  size_t line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
    } else if (c == '@') {
      if (!out.empty()) out.back().end = i;
      // The end is set to the end of the text for now; the next '@' outside a password moves it
      // back to its own position.
      out.push_back({line, i, text.size()});
    } else if (c == '"' && !out.empty()) {
      // A password runs to the next quote, or to its line end when no quote
      // follows anywhere.
      size_t close = text.find('"', i + 1);
      if (close == std::string::npos) {
        out.back().open_quote = true;
        close = text.find_first_of("\r\n", i + 1);
        if (close == std::string::npos) close = text.size();
        // One step back, so that the loop's increment lands on the line end and a '\n' there is
        // still counted.
        i = close - 1;
        continue;
      }
      // The jump to the closing quote skips these bytes, so the line ends inside the password are
      // counted here; otherwise later entries would get too low a line number.
      const size_t lines = static_cast<size_t>(std::count(text.begin() + i, text.begin() + close, '\n'));
      if (lines) out.back().quote_over_lines = true;
      line += lines;
      i = close;
    }
  }
  // Each piece must read as the whole text reads at that entry.
  const std::vector<CalloutEntry> whole = parse(text);
  // An empty result therefore means either no entries or a split that disagrees with the parser.
  if (whole.size() != out.size()) return {};
  for (size_t k = 0; k < out.size(); ++k) {
    std::vector<CalloutEntry> one = parse(text.substr(out[k].start, out[k].end - out[k].start));
    if (one.size() != 1 || !(one[0] == whole[k])) return {};
  }
  return out;
}

FolderState folder_state(const std::string& path, bool need_write) {
  std::string p = host_path(path.empty() ? "." : path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();  // a file named with a '/' after it is no folder
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as a folder; any error of stat is
  // reported as missing.
  if (stat(p.c_str(), &st) != 0) return FOLDER_MISSING;
  if (!S_ISDIR(st.st_mode)) return FOLDER_NOT_FOLDER;
  // Making or renaming a file in a folder takes both write and search permission.
  if (need_write && access(p.c_str(), W_OK | X_OK) != 0) return FOLDER_NOT_WRITABLE;
  return FOLDER_OK;
}

bool ends_in_separator(const std::string& path) { return !path.empty() && (path.back() == '/' || path.back() == '\\'); }
