#include "call/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "call/call_end.h"
#include "netfiles/book_file.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "state/call_state.h"
#include "transfer/hslink.h"

RecoveryState recovery;

namespace {

constexpr char kJournalTitle[] = "relayer recovery journal 1";
constexpr char kCheckKey[] = "check=";
/// A journal is a few short lines; anything longer is not one of ours.
constexpr size_t kJournalMax = 8192;
constexpr size_t kValueMax = 255;
/// The reserved inbound names run from 1 to this.
constexpr unsigned kLastReservedNumber = 999;

uint32_t fnv1a(const char* data, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(data[i])) * 16777619u;
  return h;
}

std::string check_line(const std::string& body) {
  char line[32];
  snprintf(line, sizeof line, "%s%08x\n", kCheckKey, fnv1a(body.data(), body.size()));
  return line;
}

// A byte a value cannot hold as it is: the line structure's own, and the
// escape byte.
bool escaped_byte(unsigned char c) { return c < 0x20 || c == 0x7F || c == '%'; }

// A value as a line holds it: such bytes as "%XX" (two upper-case hex
// digits), so that every name the program can make is written readably.
std::string escape_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (escaped_byte(u)) {
      char piece[4];
      snprintf(piece, sizeof piece, "%%%02X", u);
      out += piece;
    } else {
      out += c;
    }
  }
  return out;
}

int hex_digit(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; }

// The value a line holds; false when it is not one escape_value writes.
bool unescape_value(const std::string& text, std::string& v) {
  v.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char u = static_cast<unsigned char>(text[i]);
    if (u == '%') {
      const int hi = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
      const int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
      if (lo < 0 || !escaped_byte(static_cast<unsigned char>(hi * 16 + lo))) return false;
      v += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (escaped_byte(u)) {
      return false;
    } else {
      v += text[i];
    }
  }
  return !v.empty() && v.size() <= kValueMax;
}

// A decimal number of at most `digits` digits, without sign or leading zero.
bool decimal(const std::string& s, size_t digits, unsigned long& value) {
  if (s.empty() || s.size() > digits || (s.size() > 1 && s[0] == '0')) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return true;
}

// A signed 32-bit number as std::to_string writes it ("-" only before a
// number other than 0).
bool signed_decimal(const std::string& s, int32_t& value) {
  const bool negative = !s.empty() && s[0] == '-';
  unsigned long magnitude = 0;
  if (!decimal(negative ? s.substr(1) : s, 10, magnitude)) return false;
  if (negative ? magnitude == 0 || magnitude > 2147483648ul : magnitude > static_cast<unsigned long>(INT32_MAX))
    return false;
  value = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude));
  return true;
}

// One "key=value" line into `j`; false for an unknown key, a repeated one or
// a bad value.
bool take_line(const std::string& line, RecoveryJournal& j, unsigned& seen) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = line.substr(0, eq);
  std::string value;
  static const char* const keys[] = {"send-temp", "send-path",      "receive-path",     "receive-size", "receive-done",
                                     "staging",   "receive-filing", "reserved-receive", "reserved-send"};
  constexpr unsigned kKeys = sizeof keys / sizeof keys[0];
  unsigned index = 0;
  while (index < kKeys && key != keys[index]) ++index;
  if (index == kKeys || (seen & (1u << index)) || !unescape_value(line.substr(eq + 1), value)) return false;
  seen |= 1u << index;
  switch (index) {
    case 0:
      j.send_temp = value;
      return true;
    case 1:
      j.send_path = value;
      return true;
    case 2:
      j.receive_path = value;
      return true;
    case 3:
      return signed_decimal(value, j.receive_size);
    case 4:
      if (value != "0" && value != "1") return false;
      j.receive_done = value == "1";
      return true;
    case 5:
      j.staging = value;
      return true;
    case 6:
      if (value != "1") return false;
      j.receive_filing = true;
      return true;
    case 7:
      j.reserved_receive = value;
      return true;
    default:
      j.reserved_send = value;
      return true;
  }
}

// --- names -----------------------------------------------------------------

// The base name of `path` when it lies directly in `dir`; empty otherwise.
std::string base_in(const std::string& path, const std::string& dir) {
  if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return "";
  std::string base = path.substr(dir.size());
  return base.find_first_of("/\\") == std::string::npos ? base : "";
}

// "P1-0-<n>.<instance_ext>", as the inbound names are reserved.
bool reserved_name(const std::string& base) {
  const std::string head = "P1-0-", tail = "." + call.instance_ext;
  if (base.size() <= head.size() + tail.size() || base.compare(0, head.size(), head) != 0 ||
      base.compare(base.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  unsigned long n = 0;
  return decimal(base.substr(head.size(), base.size() - head.size() - tail.size()), 3, n) && n >= 1 &&
         n <= kLastReservedNumber;
}

// "Z<node>.net", "S<node>.net", or a name such a packet waits under.
bool outbound_name(const std::string& base) { return outbound_packet_name(base); }

bool fits(const std::string& path, const std::string& dir, bool (*shape)(const std::string&)) {
  return path.empty() || shape(base_in(path, dir));
}

bool staging_name(const std::string& base) { return base == "HSLINK$$." + call.instance_ext; }

// The network whose folder holds every name of the journal, each of the
// shape this instance gives it; -1 when there is none.
int journal_network(const RecoveryJournal& j) {
  std::string any;
  for (const std::string* name : {&j.send_temp, &j.receive_path, &j.staging, &j.reserved_receive, &j.reserved_send})
    if (any.empty()) any = *name;
  for (int i = 0; i < network_count(); ++i) {
    const std::string& dir = networks.entries[static_cast<size_t>(i)].dir;
    if (base_in(any, dir).empty()) continue;
    if (fits(j.send_temp, dir, reserved_name) && fits(j.send_path, dir, outbound_name) &&
        fits(j.receive_path, dir, reserved_name) && fits(j.staging, dir, staging_name) &&
        fits(j.reserved_receive, dir, reserved_name) && fits(j.reserved_send, dir, reserved_name) &&
        (j.send_temp.empty() || j.send_temp != j.receive_path) &&
        (j.reserved_receive.empty() || j.reserved_receive != j.reserved_send))
      return i;
  }
  return -1;
}

// --- files -----------------------------------------------------------------

// `path` with its folder found as the rest of the program finds it, but its
// last part exactly as written: with the extension "net" a differently
// cased name is some other packet.
std::string exact_host(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return p;
  return host_path(p.substr(0, slash + 1)) + p.substr(slash + 1);
}

// The size of the regular file at exactly `path`, or -1 when there is none.
long long exact_size(const std::string& path) {
  struct stat st;
  if (lstat(exact_host(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

bool ends_in_net(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".NET") == 0;
}

// --- reporting -------------------------------------------------------------

// One thing the recovery did: to the console now, to the network log later.
// `mark` is '-' for information, '!' for a failure.
void report(char mark, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void report(char mark, const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  con_printf("Interrupted call: %s\n", text);
  recovery.lines.push_back(std::string("  ") + mark + " Interrupted call: " + text + "\r\n");
}

// A failure line for the network log: kept for the log while its name is not
// known yet (at start-up), written at once during the call.
void log_line(const std::string& line) {
  if (call.network_log_path.empty())
    recovery.lines.push_back(line);
  else
    network_log_write(line.c_str());
}

// The names a journal holds.
std::vector<std::string> journal_names(const RecoveryJournal& j) {
  std::vector<std::string> out;
  for (const std::string* n : {&j.send_temp, &j.receive_path, &j.staging, &j.reserved_receive, &j.reserved_send})
    if (!n->empty()) out.push_back(*n);
  return out;
}

// What was done to the names the new journal no longer holds is made
// durable first (their folders synced): after a power cut, a name the
// journal let go of never comes back as it was.
void sync_names_let_go(const RecoveryJournal& before, const RecoveryJournal& after) {
  const std::vector<std::string> kept = journal_names(after);
  std::vector<std::string> synced;
  for (const std::string& name : journal_names(before)) {
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    const std::string folder = host_path(name).substr(0, host_path(name).find_last_of('/') + 1);
    if (std::find(synced.begin(), synced.end(), folder) != synced.end()) continue;
    synced.push_back(folder);
    dos_sync_folder_of(name);
  }
}

// Writes the journal whole and durable, or removes it when nothing is in
// flight; nothing when it is on disk as it is. A journal that cannot be
// written is removed too, so that no older one can mislead the next start.
bool write_journal() {
  const RecoveryJournal& j = recovery.journal;
  const std::string name = journal_file_name();
  if (j == recovery.saved) return true;
  sync_names_let_go(recovery.saved, j);
  if (j == RecoveryJournal{}) {
    unlink(name.c_str());
    recovery.saved = {};
    return true;
  }
  const std::string text = encode_journal(j);
  const std::string fresh = name + ".new";
  // The new journal is always a file of its own, made here: what lies at
  // its name (left by a killed run, or planted) is removed first, a link
  // without being followed.
  struct stat st;
  if (lstat(fresh.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    con_printf("%s is a symbolic link; removed, not followed.\n", fresh.c_str());
    log_line("  ! " + fresh + " is a symbolic link; removed, not followed\r\n");
  }
  unlink(fresh.c_str());
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && dos_sync(fd) == 0;
  int why = errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    why = errno;
  }
  // rename() replaces: the journal is this instance's own file, and a link
  // at its name is replaced itself, not followed.
  if (ok && rename(fresh.c_str(), name.c_str()) == 0 && dos_sync_folder_of(name) == 0) {
    recovery.saved = j;
    return true;
  }
  if (ok) why = errno;
  unlink(fresh.c_str());
  unlink(name.c_str());
  recovery.saved = {};
  if (!recovery.write_failed) {
    recovery.write_failed = true;
    con_printf("Cannot write %s (%s): no packet moves without it.\n", name.c_str(), strerror(why));
    log_line("  ! Cannot write " + name + " (" + strerror(why) + "): no packet moves without it\r\n");
  }
  return false;
}

// The journal as above; a stop of the run from now on says what this one
// leaves to put right.
bool journal_save() {
  const bool saved = write_journal();
  update_stop_line();
  return saved;
}

enum JournalFound { NO_JOURNAL, JOURNAL_TEXT, JOURNAL_LINK };

// The journal's text; NO_JOURNAL when there is none. Anything at its name
// that is not a plain file of a journal's size is read as damaged, and a
// link is not followed.
JournalFound read_journal(const std::string& name, std::string& text) {
  text.clear();
  struct stat st;
  if (lstat(name.c_str(), &st) != 0) return NO_JOURNAL;
  if (S_ISLNK(st.st_mode)) return JOURNAL_LINK;
  std::vector<uint8_t> bytes;
  if (S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kJournalMax) && dos_read_own_file(name, bytes))
    text.assign(bytes.begin(), bytes.end());
  return JOURNAL_TEXT;
}

// A damaged journal is kept for the operator; nothing it names is touched.
void set_aside(const std::string& name, const char* why) {
  const std::string aside = name + ".bad";
  if (rename(name.c_str(), aside.c_str()) == 0)
    report('!', "journal %s %s; kept as %s, files left as they are", name.c_str(), why, aside.c_str());
  else
    report('!', "journal %s %s and cannot be set aside (%s)", name.c_str(), why, strerror(errno));
}

// The modification time of `path` in nanoseconds; -1 when missing.
long long mtime_ns(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// True when the bidirectional program's log, written after the journal named
// the staging folder, has a sent line for `temp`: the partner has it.
bool log_says_sent(const std::string& temp, long long journal_time) {
  const std::string log = hslink_log_name();
  if (dos_is_link(log)) {
    report('!', "transfer log %s is a symbolic link; not followed", log.c_str());
    return false;
  }
  long long log_time = mtime_ns(log);
  if (log_time < 0 || log_time < journal_time) return false;
  std::vector<uint8_t> bytes;
  if (!dos_read_own_file(log, bytes)) return false;
  std::string text(bytes.begin(), bytes.begin() + static_cast<long>(std::min(bytes.size(), kHslinkLogMax)));
  const std::string wanted = host_path(temp);
  int lines = 0;
  for (size_t at = text.find_first_not_of("\r\n"); at != std::string::npos && lines < kHslinkLogLines;
       at = text.find_first_not_of("\r\n", at), ++lines) {
    size_t end = text.find_first_of("\r\n", at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end;
    const char code = line[0];
    if (code != 'S' && code != 'b' && code != 'h' && code != 's' && code != 'z') continue;
    size_t field = 0, pos = 0;
    std::string path;
    while (field < kHslinkPathField && (pos = line.find_first_not_of(" \t", pos)) != std::string::npos) {
      size_t stop = line.find_first_of(" \t", pos);
      if (++field == kHslinkPathField)
        path = line.substr(pos, stop == std::string::npos ? std::string::npos : stop - pos);
      pos = stop;
    }
    if (!path.empty() && host_path(path) == wanted) return true;
  }
  return false;
}

// An empty file at a name the journal names as reserved, or as one the
// outbound packet was to take: the reservation, never a packet.
void remove_reservation(const std::string& path) {
  dos_unlink(path);
  report('-', "empty reserved name %s removed", path.c_str());
}

void settle_send(const RecoveryJournal& j, bool delivered) {
  if (j.send_temp.empty()) return;
  const long long size = exact_size(j.send_temp);
  if (size < 0) return;
  std::string where;
  if (size == 0) {
    remove_reservation(j.send_temp);
  } else if (delivered) {
    dos_unlink(j.send_temp);
    report('-', "outbound packet %s had reached the partner; removed", j.send_temp.c_str());
  } else if (requeue_outbound_packet(j.send_temp, j.send_path, where) != 0) {
    report('!', "outbound packet %s could not go back to %s; left as it is", j.send_temp.c_str(), j.send_path.c_str());
  } else if (where == j.send_path) {
    report('-', "outbound packet %s put back as %s", j.send_temp.c_str(), j.send_path.c_str());
  } else {
    report('!', "outbound packet %s kept as %s: a new packet took %s; it is sent after it", j.send_temp.c_str(),
           where.c_str(), j.send_path.c_str());
  }
}

// The staging folder, opened without following a link at its name; -1 when
// it cannot be, which is reported unless there is none.
int open_staging(const std::string& staging) {
  const int dir = open(host_path(staging).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0 || errno == ENOENT) return dir;
  if (dos_is_link(staging))
    report('!', "staging folder %s is a symbolic link; not followed, left as it is", staging.c_str());
  else
    report('!', "staging folder %s cannot be opened (%s); left as it is", staging.c_str(), strerror(errno));
  return -1;
}

// The names in the folder open as `dir`.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  const int listing = dup(dir);
  DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
  if (!d) {
    if (listing >= 0) close(listing);
    return names;
  }
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// The files of the staging folder: whole ones to receive_path (or, when a
// file is there already, among the inbound packets), the program's partial
// ones removed, then the folder. Everything is done through the folder's
// own handle: nothing outside it is ever moved or removed, and a link in it
// is removed itself, never followed.
void rescue_staging(const RecoveryJournal& j) {
  if (j.staging.empty()) return;
  const int dir = open_staging(j.staging);
  if (dir < 0) return;
  for (const std::string& name : names_in(dir)) {
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      unlinkat(dir, name.c_str(), 0);
      report('!', "%s in %s is a symbolic link; removed, not followed", name.c_str(), j.staging.c_str());
      continue;
    }
    if (!S_ISREG(st.st_mode) || fnmatch("fhslink-*.part", name.c_str(), 0) == 0) {
      unlinkat(dir, name.c_str(), 0);
      report('-', "%s removed from %s: not a whole received file", name.c_str(), j.staging.c_str());
      continue;
    }
    if (!j.receive_path.empty() && exact_size(j.receive_path) < 0) {
      recovery.journal.receive_done = true;  // first in the journal, then the move
      if (journal_save() && dos_rename_at(dir, name, j.receive_path) == 0) {
        report('-', "received file %s moved from %s to %s", name.c_str(), j.staging.c_str(), j.receive_path.c_str());
        continue;
      }
    }
    if (file_inbound_entry(dir, name) == 0)
      report('-', "received file %s/%s filed among the inbound packets", j.staging.c_str(), name.c_str());
    else
      report('!', "received file %s/%s could not be filed; left as it is", j.staging.c_str(), name.c_str());
  }
  close(dir);
  if (rmdir(host_path(j.staging).c_str()) != 0 && errno != ENOENT)
    report('!', "staging folder %s is not empty; left as it is", j.staging.c_str());
}

// The private folders the DSZ-type wrapper receives in, ".rz-<name>-*"
// beside the reserved name, left by a run killed with its program. A file
// there that reached the announced size may be a whole packet whose sender
// already counts it delivered (the kill came between rz's end and the
// move): it goes to the receive path, to be filed as any received file is.
// Anything shorter is a partial file and is removed. All of it through the
// folder's own handle; links in it are removed, never followed, and a
// folder that holds anything else stays.
void remove_wrapper_folders(const RecoveryJournal& j) {
  if (j.receive_path.empty()) return;
  const std::string path = host_path(j.receive_path);
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string prefix = ".rz-" + (slash == std::string::npos ? path : path.substr(slash + 1)) + "-";
  const int parent = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  for (const std::string& name : names_in(parent)) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const int folder = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    for (const std::string& inner : names_in(folder)) {
      struct stat st;
      if (fstatat(folder, inner.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size >= announced_bytes(j.receive_size) &&
          exact_size(j.receive_path) < 0 && dos_rename_at(folder, inner, j.receive_path) == 0) {
        report('-', "received file %s moved from %s/%s to %s", inner.c_str(), dir.c_str(), name.c_str(),
               j.receive_path.c_str());
        continue;
      }
      unlinkat(folder, inner.c_str(), 0);
    }
    close(folder);
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0)
      report('-', "transfer program's folder %s/%s removed", dir.c_str(), name.c_str());
    else
      report('!', "transfer program's folder %s/%s is not empty; left as it is", dir.c_str(), name.c_str());
  }
  close(parent);
}

void settle_receive(const RecoveryJournal& j) {
  if (j.receive_path.empty()) return;
  const long long size = exact_size(j.receive_path);
  if (size < 0) return;
  if (size == 0 && !j.receive_filing) {
    remove_reservation(j.receive_path);
    return;
  }
  if (!j.receive_done && size > 0 && size < announced_bytes(j.receive_size)) {
    dos_unlink(j.receive_path);
    report('-', "partial received file %s removed (%lld of %ld bytes)", j.receive_path.c_str(), size,
           static_cast<long>(j.receive_size));
    return;
  }
  if (ends_in_net(j.receive_path)) {
    report('-', "received file %s (%lld bytes) kept: its name is an inbound packet's", j.receive_path.c_str(), size);
  } else if (file_inbound_packet(j.receive_path, 0) == 0 && exact_size(j.receive_path) < 0) {
    report('-', "received file %s (%lld bytes) filed among the inbound packets", j.receive_path.c_str(), size);
  } else {
    report('!', "received file %s (%lld bytes) could not be filed; left as it is", j.receive_path.c_str(), size);
  }
}

// The reserved names the other records do not cover.
void settle_reserved(const RecoveryJournal& j) {
  for (const std::string* name : {&j.reserved_receive, &j.reserved_send}) {
    if (name->empty() || *name == j.receive_path || *name == j.send_temp) continue;
    const long long size = exact_size(*name);
    if (size == 0)
      remove_reservation(*name);
    else if (size > 0)
      report('!', "reserved name %s holds %lld bytes no record explains; left as it is", name->c_str(), size);
  }
}

// Lets go of the names still held when the program ends: an end before its
// books (a fatal error, identify-only mode, a busy partner) leaves none.
// What is in flight stays in the journal.
void release_holds_at_exit() {
  for (const std::string& name : held_inbound_names()) release_inbound_name(name);
  if (recovery.journal.reserved_receive.empty() && recovery.journal.reserved_send.empty()) return;
  recovery.journal.reserved_receive.clear();
  recovery.journal.reserved_send.clear();
  journal_save();
}

}  // namespace

std::string journal_file_name() { return "recovery." + call.instance_ext; }

std::string encode_journal(const RecoveryJournal& j) {
  std::string body = std::string(kJournalTitle) + "\n";
  if (!j.send_temp.empty())
    body += "send-temp=" + escape_value(j.send_temp) + "\nsend-path=" + escape_value(j.send_path) + "\n";
  if (!j.receive_path.empty())
    body += "receive-path=" + escape_value(j.receive_path) + "\nreceive-size=" + std::to_string(j.receive_size) +
            "\nreceive-done=" + (j.receive_done ? "1" : "0") + "\n";
  if (j.receive_filing && !j.receive_path.empty()) body += "receive-filing=1\n";
  if (!j.staging.empty()) body += "staging=" + escape_value(j.staging) + "\n";
  if (!j.reserved_receive.empty()) body += "reserved-receive=" + escape_value(j.reserved_receive) + "\n";
  if (!j.reserved_send.empty()) body += "reserved-send=" + escape_value(j.reserved_send) + "\n";
  return body + check_line(body);
}

bool decode_journal(const std::string& text, RecoveryJournal& out) {
  if (text.size() > kJournalMax || text.empty() || text.back() != '\n') return false;
  size_t check_at = text.rfind('\n', text.size() - 2);
  if (check_at == std::string::npos) return false;
  ++check_at;
  if (text.compare(check_at, std::string::npos, check_line(text.substr(0, check_at))) != 0) return false;
  RecoveryJournal j;
  unsigned seen = 0;
  size_t at = 0;
  bool first = true;
  while (at < check_at) {
    size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (first) {
      if (line != kJournalTitle) return false;
      first = false;
    } else if (!take_line(line, j, seen)) {
      return false;
    }
  }
  // send-temp with send-path; receive-path with its size and state.
  const bool send = seen & 1u, send_path = seen & 2u, receive = seen & 4u, receive_rest = (seen & 24u) == 24u;
  if (first || send != send_path || (receive ? !receive_rest : (seen & 88u) != 0)) return false;
  out = j;
  return true;
}

void recover_interrupted_call() {
  recovery.lines.clear();
  recovery.journal = {};
  const std::string name = journal_file_name();
  std::string text;
  const JournalFound found = read_journal(name, text);
  if (found == NO_JOURNAL) return;
  if (found == JOURNAL_LINK) {
    set_aside(name, "is a symbolic link, not followed");
    return;
  }
  RecoveryJournal j;
  const int network = decode_journal(text, j) ? journal_network(j) : -1;
  if (network < 0) {
    set_aside(name, "is damaged");
    return;
  }
  const long long journal_time = mtime_ns(name);
  const int before = networks.current;
  select_network(network);  // the filing goes to the network of the names
  recovery.journal = recovery.saved = j;
  update_stop_line();  // a stop now leaves this journal to the next start
  const bool delivered = !j.staging.empty() && !j.send_temp.empty() && log_says_sent(j.send_temp, journal_time);
  settle_send(j, delivered);
  recovery.journal.send_temp.clear();  // settled: a later save leaves it out
  recovery.journal.send_path.clear();
  rescue_staging(j);
  remove_wrapper_folders(j);
  settle_receive(recovery.journal);
  settle_reserved(j);
  if (!j.staging.empty()) unlink(hslink_log_name().c_str());
  recovery.journal = {};
  journal_save();  // what was done is synced first
  select_network(before);
}

void finish_interrupted_rewrites() {
  std::vector<std::string> books;
  for (const NetworkEntry& n : networks.entries) {
    books.push_back(n.dir + "CALLOUT.NET");
    books.push_back(n.dir + "CONTACT.NET");
    books.push_back(n.dir + "LOCAL.NET");
  }
  books.push_back(config_data_dir() + "STATUS.DAT");
  books.push_back(call.log_dir + "NET.LOG");
  for (const std::string& book : books) {
    switch (finish_book_rewrite(book)) {
      case BOOK_FINISHED:
        report('-', "the rewrite of %s was finished from its copy", book.c_str());
        break;
      case BOOK_COPY_DAMAGED:
        report('-', "a torn copy beside %s removed; the file was whole as it was", book.c_str());
        break;
      case BOOK_BUSY:
        report('!', "%s stayed locked; the rewrite beside it is left to the line that holds it", book.c_str());
        break;
      case BOOK_NOT_WRITTEN:
        report('!', "the rewrite of %s could not be finished (%s); its copy is kept", book.c_str(), strerror(errno));
        break;
      case BOOK_NOTHING_LEFT:
        break;
    }
  }
  // This instance's network logs, appended to unsynced while a call runs.
  const std::string log = network_log_name(call.instance_number);
  for (const NetworkEntry& n : networks.entries) {
    const std::string path = n.dir + log;
    if (const long zeros = network_log_drop_zeros(path))
      report('-', "%ld zero bytes a power cut left in %s removed", zeros, path.c_str());
  }
}

bool claim_inbound_names() {
  static bool at_exit = false;
  if (!at_exit) {
    at_exit = true;
    atexit(release_holds_at_exit);
  }
  // A few rounds: a name another run took between the look and the claim
  // sends the look round again.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string wanted[2] = {call.receive_path, call.send_temp_path};
    for (const std::string& held : held_inbound_names())
      if (held != wanted[0] && held != wanted[1]) {
        release_inbound_name(held);
        dos_sync_folder_of(held);
      }
    recovery.journal.reserved_receive = wanted[0];
    recovery.journal.reserved_send = wanted[1];
    if (!journal_save()) break;
    bool taken = false, refused = false;
    for (int i = 0; i < 2; ++i) {
      if (wanted[i].empty() || hold_inbound_name(wanted[i]) == 0) continue;
      if (errno == EEXIST) {
        taken = true;
      } else {
        (i == 0 ? call.receive_path : call.send_temp_path).clear();  // no name to be had here
        refused = true;
      }
    }
    if (!taken) {
      if (!refused) return true;
      recovery.journal.reserved_receive = call.receive_path;
      recovery.journal.reserved_send = call.send_temp_path;
      return journal_save();
    }
    reserve_inbound_names();
  }
  for (const std::string& held : held_inbound_names()) release_inbound_name(held);
  call.receive_path.clear();
  call.send_temp_path.clear();
  recovery.journal.reserved_receive.clear();
  recovery.journal.reserved_send.clear();
  journal_save();
  return false;
}

void recovery_write_network_log() {
  for (const std::string& line : recovery.lines) network_log_write(line.c_str());
  if (!recovery.lines.empty()) network_log_write(nullptr);
  recovery.lines.clear();
}

void commit_agreed_password() {
  if (call.new_password_state == PASSWORD_AGREED) store_callout_password(call.partner_node, call.link_password);
}

namespace {

// The journal's receive record for receive_path: begun, not whole yet.
void note_receive() {
  recovery.journal.receive_path = call.receive_path;
  recovery.journal.receive_size = announced_bytes(call.receive_size);
  recovery.journal.receive_done = false;
  recovery.journal.receive_filing = false;
  if (recovery.journal.reserved_receive == call.receive_path) recovery.journal.reserved_receive.clear();
}

void note_send() {
  recovery.journal.send_temp = call.send_temp_path;
  recovery.journal.send_path = call.send_path;
  if (recovery.journal.reserved_send == call.send_temp_path) recovery.journal.reserved_send.clear();
}

}  // namespace

bool journal_send_begins() {
  note_send();
  return journal_save();
}

bool journal_send_settled() {
  recovery.journal.send_temp.clear();
  recovery.journal.send_path.clear();
  return journal_save();
}

bool journal_receive_begins() {
  note_receive();
  return journal_save();
}

bool journal_receive_settled() {
  if (recovery.journal.receive_path.empty()) return true;  // no receive was begun
  recovery.journal.receive_done = call.packet_received != 0;
  return journal_save();
}

bool journal_hslink_begins() {
  if (call.send_size != 0) note_send();
  recovery.journal.staging = hslink_staging_dir();
  note_receive();
  return journal_save();
}

bool journal_hslink_settled() {
  recovery.journal.send_temp.clear();
  recovery.journal.send_path.clear();
  recovery.journal.staging.clear();
  return journal_receive_settled();
}

bool journal_filing_begins() {
  recovery.journal.reserved_send.clear();
  // The accounting files receive_path after a call whose login began; the
  // reservation of any other stays one.
  if (call.receive_path.empty() || call.link_stage == LINK_NO_CONNECTION) return journal_save();
  recovery.journal.reserved_receive.clear();
  if (recovery.journal.receive_path != call.receive_path) {
    recovery.journal.receive_path = call.receive_path;
    recovery.journal.receive_size = announced_bytes(call.receive_size);
    recovery.journal.receive_done = call.packet_received != 0;
  }
  recovery.journal.receive_filing = true;
  return journal_save();
}

bool journal_call_settled() {
  recovery.journal = {};
  return journal_save();
}
