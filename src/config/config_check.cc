/*
 * Inspects the folder of one relayer system, prints a line for each finding and a closing total,
 * and returns 1 when an error was counted. check_system enters the folder and loads the
 * configuration first, because the checks after it read the loaded records and open some files
 * relative to that folder. Findings go through say, which counts into the shared tally. The
 * network check also notes there which partner wants HS/Link, and the transfer program check reads
 * that later. The line check runs last; it may replace the dial prefix in memory and connects to
 * internet addresses only when the options ask for it.
 */
#include "config/config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "call/command_line.h"
#include "call/prepare_call.h"
#include "config/config_system.h"
#include "config/config_waiting.h"
#include "line/dialer.h"
#include "line/endpoint.h"
#include "line/hayes_command.h"
#include "line/line_device.h"
#include "line/line_kinds.h"
#include "line/line_modem.h"
#include "line/line_tcp.h"
#include "line/modem_profile.h"
#include "line/phone_book.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/contact_list.h"
#include "netfiles/network_table.h"
#include "netfiles/record_writers.h"
#include "os/c_convert.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/launcher.h"
#include "os/line_driver.h"
#include "state/call_state.h"
#include "transfer/hslink.h"

namespace {

// The values index kNames in say, so both lists must keep the same order. Notes and ok lines are
// printed but not counted, and so never change the totals or the exit code.
enum Severity { SEV_OK, SEV_NOTE, SEV_WARNING, SEV_ERROR };

struct Tally {
  int errors = 0;
  int warnings = 0;
  bool hslink_wanted = false;  // some partner entry carries the '^' flag
  // Node of the first entry found with the flag; it means something only while hslink_wanted is
  // true.
  uint16_t hslink_partner = 0;
};
// One tally serves the whole run, which is why the checks need not return their counts.
// check_system clears it at its start, so a second check in the same process does not inherit old
// errors.
Tally tally;

// Only `where` is passed through shown_text here; `what` is printed as given, so a caller that
// puts file text into it has to convert that text first.
void say(Severity s, const std::string& where, const std::string& what) {
  static const char* const kNames[] = {"ok", "note", "warning", "error"};
  if (s == SEV_ERROR) ++tally.errors;
  if (s == SEV_WARNING) ++tally.warnings;
  printf("%s: %s: %s\n", kNames[s], shown_text(where).c_str(), what.c_str());
}

// Adds a plain "s" for every count but 1: "0 records", "1 record", "2 records". It suits only
// words that form their plural that way.
std::string plural(long n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// The file the relayer opens for `path` (any letter case), as stat sees it.
struct FileFacts {
  bool exists = false;
  bool regular = false;
  long long size = 0;
  bool writable = false;
};

// When stat fails, the defaults come back: a missing file has size 0 and is neither regular nor
// writable. Callers can therefore compare the size without asking first whether the file exists.
FileFacts file_facts(const std::string& path) {
  FileFacts f;
  const std::string p = host_path(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return f;
  f.exists = true;
  f.regular = S_ISREG(st.st_mode);
  f.size = st.st_size;
  // access answers for the user running this check, so the result holds for the relayer only if it
  // runs as the same user.
  f.writable = access(p.c_str(), W_OK) == 0;
  return f;
}

// Reports a missing or unusable file; true when it is a regular file.
bool file_there(const std::string& path, const FileFacts& f, Severity missing, const std::string& when_missing) {
  if (!f.exists) {
    say(missing, path, "missing: " + when_missing);
    return false;
  }
  // How bad a missing file is depends on the caller, but a folder or device in the file's place is
  // an error whatever severity was passed.
  if (!f.regular) {
    say(SEV_ERROR, path, "is not a regular file: the relayer cannot read it; remove it or put the file there");
    return false;
  }
  return true;
}

// A folder field of a record; true when the folder is there as needed.
bool check_folder(const std::string& where, const std::string& what, const std::string& value, bool need_write) {
  std::string shown(1, '\'');  // built piece by piece, as quoted() is
  shown += shown_text(value);
  shown += '\'';
  if (value.empty()) {
    say(SEV_ERROR, where, what + " is empty: set it to the folder's absolute path, ending in '/'");
    return false;
  }
  bool ok = true;
  if (!ends_in_separator(value)) {
    say(SEV_ERROR, where,
        what + " " + shown + " does not end in '/': file names are appended to it directly; add the '/'");
    // The check goes on after a missing '/', so a folder that is also absent or read-only gets its
    // second line in the same run. The result stays false either way.
    ok = false;
  }
  switch (folder_state(value, need_write)) {
    case FOLDER_OK:
      break;
    case FOLDER_MISSING:
      say(SEV_ERROR, where, what + " " + shown + " does not exist: make it (mkdir -p), or correct the field");
      return false;
    case FOLDER_NOT_FOLDER:
      say(SEV_ERROR, where, what + " " + shown + " is not a folder: put a folder there, or correct the field");
      return false;
    case FOLDER_NOT_WRITABLE:
      // The reason is read from errno as folder_state left it, so no call that may change errno
      // can be put between the two.
      say(SEV_ERROR, where,
          what + " " + shown + " cannot be written: " + strerror(errno) +
              "; give the user that runs the relayer write access");
      return false;
  }
  return ok;
}

// The data folder has to be there, while the NET.LOG folder must be writable too, hence the
// different last arguments.
void check_config_fields(const std::string& config_path) {
  check_folder(config_path, "the data folder", config_data_dir(), false);
  check_folder(config_path, "the NET.LOG folder", config_netlog_dir(), true);

  const std::string phone = config_text(CFG_OWN_PHONE, kPhoneFieldSize);
  if (!phone_number_valid(phone.c_str()) || phone.size() != 12)
    say(SEV_ERROR, config_path,
        "the own phone number '" + shown_text(phone) +
            "' is not AAA-PPP-NNNN (12 characters, '-' as the 4th and 8th): the dialer takes its first three "
            "characters as the own area code; correct it");

  const long ovr_size = static_cast<long>(file_facts("CONFIG.OVR").size);
  // Decides which file a zero port is blamed on. The override file holds one record of
  // kOverrideSize bytes per instance, so instance 3 counts as overridden only when the file has at
  // least 3 * kOverrideSize bytes. With no CONFIG.OVR the size is 0, and for instance 1 and up the
  // blame stays with the main configuration.
  const bool from_ovr = ovr_size >= static_cast<long>(call.instance_number) * static_cast<long>(kOverrideSize);
  const unsigned port = instance_port();
  if (port == 0) {
    say(SEV_ERROR, from_ovr ? absolute_folder(".") + "CONFIG.OVR" : config_path,
        "the COM port of instance " + std::to_string(call.instance_number) + " is 0: set it to 1 (COM1)");
    // The speed below is looked up by port number, so without a port there is nothing left to
    // check here.
    return;
  }
  const uint32_t speed = configured_speed(config_port_speed(port));
  bool usable = false;
  // The configured speed must equal one of the usable speeds exactly; a value lying between two of
  // them draws the warning.
  for (uint32_t s : usable_port_speeds()) usable = usable || s == speed;
  if (!usable)
    say(SEV_WARNING, config_path,
        "the speed of COM" + std::to_string(port) + " is " + std::to_string(speed) +
            " bit/s, which the port cannot be set to: the answer side takes it as the call's speed when the host "
            "gives no -B; use " +
            usable_port_speeds_text());
}

void check_status() {
  const std::string path = config_data_dir() + "STATUS.DAT";
  const FileFacts f = file_facts(path);
  if (!file_there(path, f, SEV_ERROR,
                  "the relayer stops at start-up (\"" + path +
                      " NOT FOUND.\"); restore it from the BBS, or make a new system with relayer-config init"))
    return;
  // A short or read-only file is reported, but the check continues, since what can be read of it
  // still gives a host version to judge.
  if (f.size < static_cast<long long>(kStatusSize))
    say(SEV_ERROR, path,
        std::to_string(f.size) + " bytes, shorter than the " + std::to_string(kStatusSize) +
            " the relayer reads: the host version and the call minutes read as zero "
            "where it ends; restore the whole file");
  if (!f.writable)
    say(SEV_ERROR, path,
        "cannot be written: the call minutes are not added after a call; give the relayer's user write access");
  // The version tested next comes from the loaded status, so a failed load ends the check here.
  if (!load_system_status()) return;
  const uint16_t version = status_host_version();
  const std::string prefix = config_dial_prefix();
  // Warns only where the replacement changes something: an empty prefix, or one that is already
  // the plain prefix, is passed over.
  if (!host_keeps_dial_prefix(version) && !prefix.empty() && prefix != kPlainDialPrefix)
    say(SEV_WARNING, path,
        "the host version " + std::to_string(version) + " is outside " + dial_prefix_hosts_text() +
            ", so the relayer dials with " + kPlainDialPrefix + ", not with the configured prefix '" +
            shown_text(prefix) + "'");
}

// The modem's answers are read from one of three sources, tried in this order: the profile, the
// results table, the strings of CONFIG.DAT. The first one present ends the check, because empty
// connect strings do no harm when they are not used.
void check_modem(const std::string& config_path) {
  load_modem_files();
  if (call.has_modem_profile) {
    say(SEV_NOTE, modem_profile_path(),
        "the modem profile reads the modem's answers (" + plural(static_cast<long>(profile_result_count()), "result") +
            "); the connect strings of CONFIG.DAT are not used");
    if (call.modem_profile.size() < kProfileResults)
      say(SEV_WARNING, modem_profile_path(),
          std::to_string(call.modem_profile.size()) +
              " bytes, too short for the profile's commands and results: what is missing reads as empty");
    return;
  }
  if (call.has_results_table) {
    say(SEV_NOTE, config_data_dir() + "RESULTS.DAT",
        plural(static_cast<long>(results_record_count()), "record") +
            " read the modem's answers; the connect strings of CONFIG.DAT are not used");
    return;
  }
  // Only the modem strings of these records are used, as the examples that the messages below
  // suggest. The blank phone and network arguments do not matter for that.
  const SystemRecords hayes = system_records("", 1, "");
  // The connect strings lie one after another, kResultTextSize bytes each, in the order of
  // kConnectStringSpeeds: string 2 starts at CFG_CONNECT + 2 * kResultTextSize and belongs to
  // speed 2. hayes.connect_strings is indexed the same way, so the three must stay in step.
  for (size_t i = 0; i < kConnectStringCount; ++i)
    if (config_text(CFG_CONNECT + i * kResultTextSize, kResultTextSize).empty())
      say(SEV_ERROR, config_path,
          "the connect string for " + std::to_string(kConnectStringSpeeds[i]) +
              " bit/s is empty: a blank line from the modem would count as a connection; set it to what the modem "
              "says, e.g. '" +
              hayes.connect_strings[i] + "'");
  if (config_text(CFG_NO_CARRIER, kResultTextSize).empty())
    say(SEV_ERROR, config_path,
        "the no-carrier string is empty: a blank line from the modem would end every dial as failed; set it to '" +
            hayes.no_carrier + "'");
}

// The problems of one CALLOUT.NET entry that the parser passes over: what it
// skips, numbers that do not fit, quotes that do not close.
void lint_callout(const std::string& where, const std::string& text, const LocatedCallout& at, const CalloutEntry& e) {
  // This entry's text alone, with its '@' at index 0. The loops below test for '\0' separately
  // because strchr also finds the end of its string; without that test a NUL byte in the file
  // would pass as a blank.
  const std::string piece = text.substr(at.start, at.end - at.start);
  // The node number right after the '@', as the number conversion reads it.
  size_t i = 1;
  while (i < piece.size() && strchr(" \t\r\n\f\v", piece[i]) && piece[i] != '\0') ++i;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
  // Remembers where the digits should begin. "@x" leaves i equal to it, meaning that no number was
  // written, while "@0" moves i on; the converted value alone could not tell the two apart.
  const size_t digits = i;
  while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') ++i;
  // Converted to 32 bits so that a number too large for a node can still be seen. For "@70000" i
  // has reached 6, so substr(1, i - 1) quotes the five digits as written, and e.node shows what
  // the parser made of them.
  const int32_t written = c_atol(piece.c_str() + 1);
  if (i == digits)
    say(SEV_ERROR, where, "'@' without a node number (the entry reads as node 0): write the partner's node, e.g. @12");
  else if (written == 0)
    say(SEV_ERROR, where, "node 0 is no partner: write the partner's node number");
  else if (written < 0 || written > 65535)
    say(SEV_ERROR, where,
        "node " + piece.substr(1, i - 1) + " is outside 1..65535: the relayer reads it as " + std::to_string(e.node) +
            "; write the partner's node number");
  // From here on the entry is walked marker by marker, and whatever belongs to none of them is
  // gathered, to be reported in one line instead of one per character.
  std::string skipped;
  while (i < piece.size()) {
    const char c = piece[i];
    if (c == '"') {
      const size_t close = piece.find('"', i + 1);
      const size_t end = close == std::string::npos ? piece.find_first_of("\r\n", i + 1) : close;
      // Counts the characters between the quotes: with the opening quote at 5 and the closing one
      // at 12, as around SHARED, that is 12 - 5 - 1 = 6. Without a closing quote the password runs
      // to the line end, or to the end of the entry if no line end follows.
      const size_t length = (end == std::string::npos ? piece.size() : end) - i - 1;
      if (length > kCalloutPasswordMax)
        say(SEV_WARNING, where,
            "the password has " + std::to_string(length) + " characters: the relayer keeps the first " +
                std::to_string(kCalloutPasswordMax));
      // With the quote left open, the rest of the entry cannot be told from password text, so the
      // walk stops. The open quote itself is reported further down.
      if (close == std::string::npos) break;
      i = close + 1;
      continue;
    }
    // The marker's number is stepped over together with it; otherwise its digits would be gathered
    // as skipped text.
    if (callout_number_marker(c)) {
      // The number conversion: blanks, one sign, digits.
      ++i;
      while (i < piece.size() && strchr(" \t\f\v", piece[i]) && piece[i] != '\0') ++i;
      if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
      while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') ++i;
      continue;
    }
    if (!callout_flag_marker(c) && !strchr(" \t\r\n\f\v\x1a", c)) skipped += c;
    ++i;
  }
  if (at.open_quote)
    say(SEV_ERROR, where, "the password's double quote is not closed: the password ends at the line end; close it");
  if (at.quote_over_lines)
    say(SEV_ERROR, where, "the password runs over the line end: close its double quote on the same line");
  if (!skipped.empty())
    say(SEV_ERROR, where,
        "'" + shown_text(skipped) + "' is no marker and is skipped: flags are single characters (" +
            callout_flag_markers() + "), a password goes in double quotes");
}

// `net` must be the selected network. The argument supplies only the folder and the own node,
// while the reading and loading below work on whichever network is current, so select_network has
// to come first.
void check_callouts(const NetworkEntry& net) {
  const std::string path = net.dir + "CALLOUT.NET";
  const FileFacts f = file_facts(path);
  if (!file_there(path, f, SEV_WARNING,
                  "no partner is known in this network, and calls go without a link password; relayer-config "
                  "add-partner lists one"))
    return;
  if (!f.writable)
    say(SEV_ERROR, path,
        "cannot be written: a new link password agreed in a call cannot be stored; give the relayer's user write "
        "access");
  std::vector<uint8_t> bytes;
  if (!read_current_net_list("CALLOUT.NET", bytes)) {
    say(SEV_ERROR, path, std::string("cannot be read: ") + strerror(errno));
    return;
  }
  // The list is used in two forms: the raw text gives line numbers and shows what was skipped, and
  // the parsed entries show what the relayer will work with.
  const std::string text(bytes.begin(), bytes.end());
  load_callouts();
  const std::vector<CalloutEntry>& entries = current_network_entry().callouts;
  if (entries.empty()) {
    say(SEV_NOTE, path, "no partners listed yet; relayer-config add-partner lists one");
    return;
  }
  // Either empty, when the entries could not be placed, or in step with `entries`, so that index k
  // means the same entry in both. Each use below asks for the empty case first.
  const std::vector<LocatedCallout> located = locate_callouts(text);
  const size_t first_at = text.find('@');
  // Blanks, line ends and \x1a ahead of the first entry are ignored without a warning. If nothing
  // else stands there, the search lands on the '@' itself and the comparison is false.
  if (first_at != std::string::npos && text.find_first_not_of(" \t\r\n\x1a", 0) < first_at)
    say(SEV_WARNING, path + ":1", "text before the first '@' is ignored");
  std::map<uint16_t, size_t> seen;  // node -> line of its first entry
  for (size_t k = 0; k < entries.size(); ++k) {
    const CalloutEntry& e = entries[k];
    const size_t line = located.empty() ? 0 : located[k].line;
    const std::string where = located.empty() ? path : path + ":" + std::to_string(line);
    if (!located.empty()) lint_callout(where, text, located[k], e);
    // Node 0 is left out of the search for repeats, since lint_callout already reports it as an
    // error of its own.
    if (e.node != 0) {
      auto [it, fresh] = seen.emplace(e.node, line);
      if (!fresh)
        say(SEV_ERROR, where,
            "@" + std::to_string(e.node) + " repeats the entry on line " + std::to_string(it->second) +
                ": the relayer uses the first one only; remove one");
    }
    if (e.node != 0 && e.node == net.node)
      say(SEV_WARNING, where, "@" + std::to_string(e.node) + " is this system's own node in this network");
    // The tally outlives this network: the first such partner of the whole system is kept, as the
    // example named when HSLINK turns out to be missing.
    if ((e.flags & CALLOUT_HSLINK) && !tally.hslink_wanted) {
      tally.hslink_wanted = true;
      tally.hslink_partner = e.node;
    }
  }
  if (located.empty()) say(SEV_NOTE, path, "the entries could not be placed on their lines");
}

void check_contacts(const NetworkEntry& net) {
  const std::string path = net.dir + "CONTACT.NET";
  const FileFacts f = file_facts(path);
  if (!file_there(path, f, SEV_WARNING,
                  "no call statistics are kept in this network; relayer-config add-partner adds a record per partner"))
    return;
  // Only the remainder matters, so an empty file passes: it holds no records but is not damaged
  // either.
  if (f.size % static_cast<long long>(kContactRecordSize) != 0)
    say(SEV_WARNING, path,
        std::to_string(f.size) + " bytes is no whole number of " + std::to_string(kContactRecordSize) +
            "-byte records: the last " + std::to_string(f.size % static_cast<long long>(kContactRecordSize)) +
            " bytes are ignored");
  if (!f.writable)
    say(SEV_ERROR, path, "cannot be written: the call statistics are lost; give the relayer's user write access");
  load_contacts();
  const std::vector<ContactEntry>& records = current_network_entry().contacts;
  std::map<uint16_t, size_t> seen;
  size_t zero = 0, first_zero = 0;
  for (size_t k = 0; k < records.size(); ++k) {
    const uint16_t node = records[k].node;
    if (node == 0) {
      // Post-increment makes this true for the first such record only. Records are counted from 1
      // in the messages, hence k + 1.
      if (zero++ == 0) first_zero = k + 1;
      continue;
    }
    auto [it, fresh] = seen.emplace(node, k + 1);
    if (!fresh)
      say(SEV_WARNING, path,
          "record " + std::to_string(k + 1) + " repeats @" + std::to_string(node) + " of record " +
              std::to_string(it->second) + ": only the first one is updated");
  }
  // All records with node 0 share one warning, since a file may hold many of them.
  if (zero)
    say(SEV_WARNING, path,
        plural(static_cast<long>(zero), "record") + " with node 0, which is no partner (the first is record " +
            std::to_string(first_zero) + "); the relayer never updates them");
  // Counts the notes per node. The increment stands last in the condition, so it happens only when
  // the other tests hold, and a partner listed twice gets one note. The callouts read here were
  // loaded by check_callouts, which has to run before this for the same network.
  std::map<uint16_t, int> noted;
  for (const CalloutEntry& e : current_network_entry().callouts)
    if (e.node != 0 && e.node != net.node && find_contact(e.node) < 0 && !noted[e.node]++)
      say(SEV_NOTE, path,
          "no record for @" + std::to_string(e.node) +
              ": no statistics are kept for it; relayer-config add-partner adds one");
}

void check_networks(const std::string& config_path) {
  const std::string path = config_data_dir() + "NETWORKS.DAT";
  const FileFacts f = file_facts(path);
  // Missing and too short both lead to the default network, though only the short file is an
  // error. A folder by that name fails this test and falls to the other branch, where file_there
  // reports it.
  if (!f.exists || (f.regular && f.size < static_cast<long long>(kNetworkRecordSize))) {
    if (f.exists)
      say(SEV_ERROR, path,
          std::to_string(f.size) + " bytes, shorter than one " + std::to_string(kNetworkRecordSize) +
              "-byte record: the relayer ignores it and uses " + "the default network");
    else
      say(SEV_NOTE, path,
          std::string("missing: the relayer uses one network, ") + kDefaultNetworkName +
              ", in the data folder, with the node of CONFIG.DAT");
    // Asked only here, because the node of CONFIG.DAT becomes the network's node just when the
    // default network is in use.
    if (config_u16(CFG_NODE) == 0)
      say(SEV_ERROR, config_path, "the node number is 0, and the default network takes it: set this system's node");
  } else if (file_there(path, f, SEV_ERROR, "")) {
    if (f.size % static_cast<long long>(kNetworkRecordSize) != 0)
      say(SEV_WARNING, path,
          "the last " + std::to_string(f.size % static_cast<long long>(kNetworkRecordSize)) + " bytes are no whole " +
              std::to_string(kNetworkRecordSize) + "-byte record and are ignored");
    if (f.size / static_cast<long long>(kNetworkRecordSize) > kMaxNetworks)
      say(SEV_WARNING, path, "only the first " + std::to_string(kMaxNetworks) + " networks are read");
  }
  // The loop selects each network in turn. The one chosen before is put back afterwards, because
  // the phone book check later reads the callouts of the current network.
  const int16_t chosen = networks.current;
  for (int i = 0; i < network_count(); ++i) {
    const NetworkEntry& net = networks.entries[static_cast<size_t>(i)];
    const std::string where = path + " (network ." + std::to_string(i) + " " + net.name + ")";
    // Compares with earlier networks only, so each pair is reported once, under the later one.
    // This fits the message, as a caller using the shared name reaches the earlier.
    for (int j = 0; j < i; ++j) {
      const NetworkEntry& other = networks.entries[static_cast<size_t>(j)];
      if (strcasecmp(other.name.c_str(), net.name.c_str()) == 0)
        say(SEV_ERROR, where,
            "the name repeats network ." + std::to_string(j) + ": a caller that names it always reaches ." +
                std::to_string(j) + "; rename one");
      // Two empty folder fields would compare equal, so they are left out here; check_folder
      // reports each of them. host_path is applied to both sides so that spellings differing only
      // in letter case can meet.
      if (!net.dir.empty() && host_path(other.dir) == host_path(net.dir))
        say(SEV_WARNING, where,
            "shares its folder with network ." + std::to_string(j) + ": their lists and packets mix");
    }
    if (net.name.empty()) say(SEV_WARNING, where, "has no name: a partner's header names its network by name");
    if (net.node == 0) say(SEV_ERROR, where, "this system's node number is 0: set the node it has in this network");
    if (net.dir.find_first_of(" \t") != std::string::npos) {
      // The blank breaks only the DSZ-type programs, so it is an error when one is installed and a
      // warning while none is.
      say(dsz_program_found() ? SEV_ERROR : SEV_WARNING, where,
          "the network folder '" + shown_text(net.dir) +
              "' has a blank: a DSZ-type program gets the packet's path on a command line split at blanks and "
              "fails; move the network to a folder without one");
    }
    // A failed folder check does not by itself skip the lists. The second question drops the need
    // to write, so a folder that is there but read-only still has its files examined, and only one
    // that is missing or no folder is passed over.
    if (!check_folder(where, "the network folder", net.dir, true) && folder_state(net.dir, false) != FOLDER_OK)
      continue;
    select_network(i);
    check_callouts(net);
    check_contacts(net);
  }
  select_network(chosen);
}

void check_transfer_programs(const std::string& dir) {
  std::string listed;
  // Catches the listing's console text, which is then dropped, so that it does not mix with the
  // report. The pointer must be cleared again before `listed` goes out of scope, or later console
  // output would go to a string that no longer exists.
  console_capture = &listed;
  list_transfer_programs(platform_free_memory_k());
  console_capture = nullptr;
  int found = 0;
  for (const std::string& name : transfer_program_names()) {
    const std::string where = find_program(name);
    if (!where.empty()) {
      ++found;
      say(SEV_OK, name, "found: " + shown_text(where));
    }
  }
  // With no program at all, one warning replaces the note per program below, and the tests on
  // single programs are not reached.
  if (found == 0) {
    say(SEV_WARNING, "transfer programs",
        "none of " + transfer_program_list() + " is in " + dir +
            " or on PATH: packets go by the relayer's own Y-modem; put the folder that holds them on PATH, or copy "
            "them into " +
            dir);
    return;
  }
  for (const std::string& name : transfer_program_names())
    if (find_program(name).empty()) say(SEV_NOTE, name, "not in " + dir + " or on PATH");
  // Being on disk is not enough: the protocol flag must be set too, and it depends on the memory
  // figure. The same pair of tests follows for HSLINK.
  if (dsz_program_found() && !(call.protocol_flags & PROTO_EXTERNAL))
    say(SEV_WARNING, "transfer programs",
        "a DSZ-type program is found but not allowed by the memory figure " + std::to_string(call.free_memory_k) + "k");
  const bool hslink_found = !find_program(kHslinkProgramName).empty();
  if (hslink_found && !(call.protocol_flags & PROTO_HSLINK))
    say(SEV_WARNING, kHslinkProgramName,
        "found but not allowed by the memory figure " + std::to_string(call.free_memory_k) + "k");
  // Relies on check_callouts having filled the tally, so this check must stay after
  // check_networks.
  if (!hslink_found && tally.hslink_wanted)
    say(SEV_WARNING, kHslinkProgramName,
        "not found, but CALLOUT.NET allows the bidirectional transfer (" + callout_flag_text(CALLOUT_HSLINK) +
            ") with @" + std::to_string(tally.hslink_partner) + ": put " + kHslinkProgramName + " on PATH or into " +
            dir);
}

// An internet address (tcp:, telnet:) connected to as the relayer does;
// `what` names it in the line ("" for the line itself), `advice` says what
// to do when nothing answers there.
void try_internet_line(const std::string& where, const std::string& what, const std::string& value,
                       const std::string& advice) {
  int err = 0;
  std::string text;
  bool ok;
  if (value.rfind("tcp:", 0) == 0) {
    const int fd = line_tcp_connect(value.substr(4), kEndpointConnectSeconds, err, text);
    ok = fd >= 0;
    if (ok) close(fd);
  } else {
    std::unique_ptr<Endpoint> e = endpoint_open(value, err, text);
    ok = e != nullptr;
    if (ok) endpoint_close(*e);
  }
  // The blank belongs to the name, so a line without one reads "connects" and not " connects".
  const std::string subject = what.empty() ? "" : what + " ";
  if (ok)
    say(SEV_OK, where, subject + "connects");
  else
    say(SEV_ERROR, where, subject + "cannot connect: " + text + "; start what should answer there, or " + advice);
}

// A folder of the records that lies outside the system's own folder. A
// system copied with cp -a keeps the folders of the one it was copied from:
// its calls would then read and change the other system's files.
void check_inside(const std::string& root, const std::string& where, const std::string& what,
                  const std::string& value) {
  if (value.empty() || folder_state(value, false) != FOLDER_OK) return;  // reported with the field
  const std::string real = absolute_folder(host_path(value));
  // The root ends in '/', which keeps the comparison to whole folder names: with /srv/bbs/ as
  // root, /srv/bbs2/ is outside although the letters agree up to there.
  if (real.compare(0, root.size(), root) == 0) return;
  std::string other;
  // Climbs from the folder towards the top and stops at the nearest one with a CONFIG.DAT. From
  // /srv/old/NET/ the search skips the final '/', finds the one before NET and leaves /srv/old/.
  // At "/" the size is 1 and the loop ends without testing it.
  for (std::string p = real; other.empty() && p.size() > 1;) {
    if (dos_file_exists(p + "CONFIG.DAT")) other = p;
    p = p.substr(0, p.find_last_of('/', p.size() - 2) + 1);
  }
  const std::string shown = what + " '" + shown_text(value) + "'";
  if (!other.empty())
    say(SEV_ERROR, where,
        shown + " lies in the system " + shown_text(other) + " (it has a CONFIG.DAT of its own), outside " +
            shown_text(root) +
            ": a system copied with cp -a keeps the folders of the one it was copied from, and its calls would "
            "read and change that system's files; set the field to this system's folder, or make the system with "
            "relayer-config init");
  else
    say(SEV_NOTE, where,
        shown + " lies outside " + shown_text(root) +
            ": right for a BBS that keeps it elsewhere; a copy of a system must have folders of its own");
}

// Takes the same folder fields that were checked for use before, now only for where they lie.
// Running it after those checks means that a field check_inside passes over already has its line.
void check_folders_inside(const std::string& root, const std::string& config_path) {
  check_inside(root, config_path, "the data folder", config_data_dir());
  check_inside(root, config_path, "the NET.LOG folder", config_netlog_dir());
  for (int i = 0; i < network_count(); ++i) {
    const NetworkEntry& net = networks.entries[static_cast<size_t>(i)];
    check_inside(root, config_data_dir() + "NETWORKS.DAT (network ." + std::to_string(i) + " " + net.name + ")",
                 "the network folder", net.dir);
  }
}

// The journals interrupted calls left in the system's folder.
void check_journals(const std::string& root) {
  for (const JournalFile& j : find_journals()) {
    std::string words;
    for (const std::string& w : journal_words(j)) words += (words.empty() ? "" : "; ") + w;
    // A journal that was set aside is mentioned but gets no advice to recover, so it stays a note
    // and leaves the totals as they are.
    if (j.state == JournalFile::SET_ASIDE) {
      say(SEV_NOTE, root + j.name, words);
      continue;
    }
    // A journal that was read and equals a newly made one holds nothing to put right, so it is a
    // note. One with contents, or one that could not be read, is a warning.
    const Severity s = j.state == JournalFile::READ && j.journal == RecoveryJournal{} ? SEV_NOTE : SEV_WARNING;
    say(s, root + j.name,
        journal_call_text(j) + " was interrupted: " + words + "; " + recover_command(root, j) + ", or " +
            journal_next_start(j) + ", puts it right");
  }
}

// The number the modem: line's look-up gets for partner `node` called at
// `phone`: the dial command the relayer builds (prefix, long-distance rule
// with the partner's flags) as the modem inside the program reads it.
std::string dialed_for(uint16_t node, const std::string& phone, std::string* command) {
  call.partner_flags = 0;  // a partner not listed is dialed without options
  find_partner(node, nullptr);
  *command = dial_command(phone.c_str(), 1);
  // A newly reset modem for each number, so nothing from the previous partner's command can affect
  // this one.
  HayesModemState m;
  hayes_reset(m);
  HayesOutput out;
  // A Hayes modem acts on a command when the carriage return arrives. It is added to a copy, so
  // the caller's `command` stays printable for the message.
  const std::string line = *command + "\r";
  hayes_from_program(m, reinterpret_cast<const uint8_t*>(line.data()), line.size(), 0, &out);
  for (const HayesAction& a : out.actions)
    if (a.kind == HAYES_DIAL) return a.number;
  // An empty number means that the modem found nothing to dial in the command; the caller still
  // looks it up and reports the outcome.
  return "";
}

// The phone book read whole: each problem is an error (every dial through
// `where` fails until it is corrected), else its size is said; false when
// there is no book to look in.
bool read_phone_book(const std::string& where, const std::string& path, PhoneBook& book) {
  const std::vector<PhoneBookProblem> problems = phone_book_check(path);
  for (const PhoneBookProblem& p : problems)
    say(SEV_ERROR, p.line ? path + ":" + std::to_string(p.line) : path,
        p.text + ": every dial through " + where + " ends NO CARRIER until it is corrected");
  // One problem is enough to give up the book, as every dial through it would fail anyway. No
  // error text is asked of the load, since the problems have been printed.
  if (!problems.empty() || !phone_book_load(path, &book, nullptr)) return false;
  say(SEV_OK, path,
      plural(static_cast<long>(book.entries.size()), "number") + (book.has_fallback ? " and a '*' line" : ""));
  return true;
}

// The partners of CALLOUT.NET whose number was not given: the book cannot
// be looked up for them here.
void note_partners_not_asked(const std::string& path, const CheckOptions& options) {
  load_callouts();
  std::string unasked;
  for (const CalloutEntry& e : current_network_entry().callouts) {
    bool asked = false;
    for (const auto& given : options.partner_phones) asked = asked || given.first == e.node;
    // Builds the list with its separators: with partners 2, 5 and 7 and a number given only for 5,
    // it reads "@2, @7". Node 0 is left out, as it names no partner.
    if (!asked && e.node != 0) unasked += (unasked.empty() ? "@" : ", @") + std::to_string(e.node);
  }
  if (!unasked.empty())
    say(SEV_NOTE, path,
        "not looked up: " + unasked +
            " (the host BBS gives a partner's number with -P; relayer-config check --partner N=AAA-PPP-NNNN looks it "
            "up)");
}

// What the book makes of one partner's number (`who` names it as dialed).
void say_lookup(const std::string& path, const std::string& who, const std::string& phone, const PhoneMatch& found,
                bool try_line) {
  // Only a found address is ok. For the other results the line fields say where to correct the
  // book: both matching lines when two fit alike, the '*' line when its pattern gives no usable
  // address.
  switch (found.result) {
    case LOOKUP_FOUND:
      say(SEV_OK, path,
          who + " reaches " + shown_text(found.endpoint) +
              (try_line ? "" : " (not tried: relayer-config check --try-line connects to it)"));
      break;
    case LOOKUP_UNLISTED:
      say(SEV_ERROR, path,
          who + " is not in the book: its calls end NO CARRIER; add a line '" + phone + " telnet:HOST:PORT'");
      break;
    case LOOKUP_AMBIGUOUS:
      say(SEV_ERROR, path,
          who + " matches lines " + std::to_string(found.line) + " and " + std::to_string(found.other_line) +
              " alike: its calls end NO CARRIER; write its whole number on one of them");
      break;
    case LOOKUP_BAD_PATTERN:
      say(SEV_ERROR, path,
          who + ": the '*' line on line " + std::to_string(found.line) + " gives '" + shown_text(found.endpoint) +
              "', which is not telnet:HOST:PORT or tcp:HOST:PORT; correct the pattern");
      break;
  }
}

// Each partner asked about looked up as the modem dials it; the addresses
// the '*' line gives them, with whom, when the lines are to be tried.
std::vector<std::pair<std::string, std::string>> look_up_partners(const std::string& path, const PhoneBook& book,
                                                                  const CheckOptions& options) {
  std::vector<std::pair<std::string, std::string>> from_pattern;
  for (const auto& [node, phone] : options.partner_phones) {
    std::string command;
    const std::string dialed = dialed_for(node, phone, &command);
    const std::string who = "@" + std::to_string(node) + " at " + phone + " (dialed '" + shown_text(command) + "')";
    const PhoneMatch found = phone_book_lookup(book, dialed);
    say_lookup(path, who, phone, found, options.try_line);
    // Addresses written in the book are tried from the book itself, so only those made by the '*'
    // line are gathered. They are recognised by the line they came from, and has_fallback must
    // hold because without a '*' line its number means nothing.
    if (found.result == LOOKUP_FOUND && options.try_line && found.line == book.fallback.line && book.has_fallback)
      from_pattern.emplace_back(found.endpoint, "for @" + std::to_string(node));
  }
  return from_pattern;
}

// Every address of the book, once each, as the modem connects to it, then
// those the '*' line gave.
void try_book_lines(const std::string& path, const PhoneBook& book,
                    const std::vector<std::pair<std::string, std::string>>& from_pattern) {
  std::map<std::string, bool> tried;
  const std::string advice = "correct the line";
  for (const PhoneBookEntry& e : book.entries) {
    if (tried[e.endpoint]) continue;
    tried[e.endpoint] = true;
    try_internet_line(path + ":" + std::to_string(e.line), shown_text(e.endpoint), e.endpoint, advice);
  }
  for (const auto& [endpoint, whom] : from_pattern) {
    if (tried[endpoint]) continue;
    tried[endpoint] = true;
    try_internet_line(path + ":" + std::to_string(book.fallback.line), shown_text(endpoint) + " (" + whom + ")",
                      endpoint, advice);
  }
  // A pattern has no address until a number is put into it, so with no partner number that reached
  // it there is nothing to try.
  if (book.has_fallback && from_pattern.empty())
    say(SEV_NOTE, path + ":" + std::to_string(book.fallback.line),
        "the '*' line gives an address only for a number: --partner N=AAA-PPP-NNNN tries the one it gives");
}

void check_phone_book(const std::string& where, const std::string& path, const CheckOptions& options) {
  PhoneBook book;
  if (!read_phone_book(where, path, book)) return;
  note_partners_not_asked(path, options);
  load_system_status();
  // Makes the dial commands built next the ones the relayer would send, since with such a host the
  // plain prefix is used. This changes the loaded configuration, so it must come after
  // check_status, which still compares the configured prefix.
  if (!host_keeps_dial_prefix(status_host_version())) set_config_dial_prefix(kPlainDialPrefix);
  const auto from_pattern = look_up_partners(path, book, options);
  if (options.try_line) try_book_lines(path, book, from_pattern);
}

void check_line(const CheckOptions& options) {
  const unsigned port = instance_port();
  if (port == 0) return;  // reported with the COM port
  line_kinds_install();
  const PortLine line = port_line(port);
  const std::string where = port_line_text(line);
  const std::string kinds =
      "set " + line.variable + " to the modem's device, tcp:HOST:PORT, telnet:HOST:PORT, modem:PHONEBOOK or fd:N";
  const bool tcp = line.value.rfind("tcp:", 0) == 0;
  if (tcp || line.value.rfind("telnet:", 0) == 0) {
    const std::string kind = tcp ? "tcp" : "telnet";
    const std::string target = line.value.substr(kind.size() + 1);
    // Searching from the right keeps an IPv6 host whole: in [::1]:23 the last colon, at index 5,
    // is the one before the port. A target that ends in its colon has no port and is refused.
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon + 1 == target.size()) {
      say(SEV_ERROR, where, "is not " + kind + ":HOST:PORT: the relayer cannot connect; " + kinds);
      return;
    }
    // Connecting disturbs whatever listens at the address, so without the option only the form is
    // checked and a note says so.
    if (!options.try_line) {
      say(SEV_NOTE, where, "not tried (relayer-config check --try-line connects to it)");
      return;
    }
    try_internet_line(where, "", line.value, kinds);
    return;
  }
  if (line.value.rfind("fd:", 0) == 0) {
    int r = 0, w = 0;
    // Only the form can be judged: the descriptor belongs to the process that the host starts, and
    // the same number here would be some other file or none.
    if (!parse_fd_pair(line.value.c_str() + 3, r, w))
      say(SEV_ERROR, where, "is not fd:N or fd:R,W: the relayer cannot open it; " + kinds);
    else
      say(SEV_NOTE, where, "a descriptor the host BBS passes to the relayer; not tried from here");
    return;
  }
  if (line.value.rfind("modem:", 0) == 0) {
    std::string book;
    uint32_t rate = 0;
    // Fills in both the book's path and the rate shown as CONNECT. The look-ups follow only when
    // the name is well formed.
    if (!modem_line_name(line.value.substr(6), &book, &rate)) {
      say(SEV_ERROR, where,
          "is not modem:PHONEBOOK or modem:PHONEBOOK,RATE (a rate of 300 to 999999): the relayer cannot open it; " +
              kinds);
      return;
    }
    say(SEV_OK, where, "the modem inside the relayer, CONNECT " + std::to_string(rate));
    check_phone_book(where, book, options);
    return;
  }
  // O_NONBLOCK keeps the open from waiting for a carrier on a serial device, and O_NOCTTY keeps
  // the device from becoming this process's controlling terminal. It is opened for reading and
  // writing because a call needs both.
  const int fd = open(line.value.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    say(SEV_OK, where, "opens");
    return;
  }
  say(SEV_ERROR, where, "cannot be opened: " + line_device_error(line.value, errno) + "; " + kinds);
}

}  // namespace

int check_system(const CheckOptions& options) {
  tally = {};
  const std::string dir = absolute_folder(options.dir);
  switch (folder_state(dir, false)) {
    case FOLDER_OK:
      break;
    case FOLDER_MISSING:
      say(SEV_ERROR, dir, "no such folder; relayer-config init makes a system there");
      break;
    default:
      say(SEV_ERROR, dir, "is not a folder");
      break;
  }
  // The count was cleared above, so zero errors here means that the folder was found. The same
  // test guards the next block, which must not run outside the system's folder.
  if (tally.errors == 0 && !enter_system(dir))
    say(SEV_ERROR, dir, std::string("cannot be entered: ") + strerror(errno));
  if (tally.errors == 0) {
    // The full path is for the messages; the file itself is examined by its relative name, which
    // works because the folder has been entered.
    const std::string config_path = dir + call.config_path;
    const FileFacts f = file_facts(call.config_path);
    if (file_there(config_path, f, SEV_ERROR,
                   "the relayer stops at once (\"CONFIGURATION FILE 'CONFIG.DAT' NOT FOUND.\"); relayer-config init "
                   "makes a system, or copy the BBS's CONFIG.DAT here")) {
      if (!load_system_records()) {
        say(SEV_ERROR, config_path, std::string("cannot be read: ") + strerror(errno));
      } else {
        // A short file is an error, yet the checks go on: the fields past its end read as zero and
        // draw their own lines where that matters.
        if (f.size < static_cast<long long>(kConfigSize))
          say(SEV_ERROR, config_path,
              std::to_string(f.size) + " bytes, shorter than the " + std::to_string(kConfigSize) +
                  " the relayer reads: the fields past byte " + std::to_string(f.size) +
                  " read as zero; restore the whole file");
        // The order counts: the networks come before the transfer programs, which use the tally,
        // and the line comes last, as its phone book check may replace the dial prefix.
        check_config_fields(config_path);
        check_status();
        check_modem(config_path);
        check_networks(config_path);
        check_folders_inside(dir, config_path);
        check_journals(dir);
        check_transfer_programs(dir);
        check_line(options);
      }
    }
  }
  printf("%s: %s, %s\n", shown_text(dir).c_str(), plural(tally.errors, "error").c_str(),
         plural(tally.warnings, "warning").c_str());
  // Warnings alone leave the result at 0, so a script calling this sees failure only for errors.
  return tally.errors ? 1 : 0;
}
