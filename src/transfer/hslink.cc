#include "transfer/hslink.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "line/line_launch.h"
#include "netfiles/config_records.h"
#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "netfiles/shared_file.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/launcher.h"
#include "os/line_driver.h"
#include "state/call_state.h"
#include "transfer/external_protocol.h"
#include "transfer/send_refusal.h"
#include "transfer/transfer_limits.h"

namespace {

/// The program's memory need in kilobytes, for the launcher's setting.
constexpr uint16_t kHslinkMemoryK = 103;
constexpr size_t kCopyPiece = 16384;

// Set when a received file could be put nowhere else and stays in the staging
// folder; the folder is then left as it is, so that the file survives.
bool kept_in_staging = false;

/// `dir` with links and ".." resolved; empty when it does not exist.
std::string real_dir(const std::string& dir) {
  char* r = realpath(host_path(dir).c_str(), nullptr);
  if (!r) return "";
  std::string s = r;
  free(r);
  return s;
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

/// The non-empty runs of `text` between any of `separators`; at most `most`.
std::vector<std::string> pieces(const std::string& text, const char* separators, size_t most) {
  std::vector<std::string> out;
  size_t at = text.find_first_not_of(separators);
  while (at != std::string::npos && out.size() < most) {
    size_t end = text.find_first_of(separators, at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? end : text.find_first_not_of(separators, end);
  }
  return out;
}

enum class Staged { kFile, kOutside, kMissing };

// Where a log line's path leads: to a regular file directly inside the staging
// folder (its resolved path goes to `file`), somewhere else, or to nothing.
// The path is outside input, so ".." and links are resolved before the
// folder is compared; a link inside the folder counts as leading outside.
Staged staged_file(const std::string& path, const std::string& staging_real, std::string& file, int64_t& size) {
  if (staging_real.empty()) return Staged::kOutside;
  std::string host = host_path(path);
  size_t slash = host.find_last_of('/');
  std::string base = slash == std::string::npos ? host : host.substr(slash + 1);
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
  if (base.empty() || base == "." || base == ".." || real_dir(dir) != staging_real) return Staged::kOutside;
  file = staging_real + "/" + base;
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) return Staged::kMissing;
  if (S_ISLNK(st.st_mode)) return Staged::kOutside;
  size = st.st_size;
  return S_ISREG(st.st_mode) ? Staged::kFile : Staged::kMissing;
}

bool ends_in_net(const std::string& path) {
  return path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".NET") == 0;
}

/// The current network's file that is the same file as `st`; empty if none.
std::string net_file_like(const struct stat& st) {
  const std::string dir = networks.current_net_dir;
  DIR* d = opendir(host_path(dir.empty() ? "." : dir).c_str());
  if (!d) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    struct stat other;
    if (lstat(host_path(dir + e->d_name).c_str(), &other) == 0 && other.st_dev == st.st_dev &&
        other.st_ino == st.st_ino) {
      found = dir + e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// Copies `source` to a new file `target`; false (and no partial target left)
// when any read or write fails. A file already at `target` is another packet
// and is never written over.
bool copy_file(const std::string& source, const std::string& target) {
  if (dos_file_exists(target)) return false;
  int in = plain_open(source);
  if (in < 0) return false;
  int out = excl_open(target, DOS_CREAT | DOS_TRUNC);
  bool ok = out >= 0;
  static uint8_t piece[kCopyPiece];
  while (ok) {
    long n = dos_read(in, piece, sizeof piece);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = dos_write(out, piece, static_cast<size_t>(n)) == n;
  }
  dos_close(in);
  // On the disk, name and all, before the staged copy goes.
  if (ok && dos_sync(out) != 0) ok = false;
  if (out >= 0 && dos_close(out) != 0) ok = false;
  if (ok && dos_sync_folder_of(target) != 0) ok = false;
  if (!ok && out >= 0) dos_unlink(target);
  return ok;
}

// Files a received file that could not be put at its place among the inbound
// packets, so that the host still processes it. Returns where it is now;
// `filed` says whether it left its folder.
std::string keep_received(const std::string& source, bool& filed) {
  filed = false;
  struct stat st;
  if (lstat(source.c_str(), &st) != 0) return source;
  std::string path = source;
  // A name ending in .NET would be filed where it stands.
  if (ends_in_net(path) && dos_rename(path, path + ".kept") == 0) path += ".kept";
  if (file_inbound_packet(path, 0) == 0 && !dos_file_exists(path)) {
    std::string now = net_file_like(st);
    filed = true;
    return now.empty() ? "an inbound packet of " + networks.current_net_dir : now;
  }
  return path;
}

// What move_received_file (hslink.h) does; true when the file ended up at
// `target`.
bool place_received(const std::string& source, const std::string& target) {
  const std::string from = host_path(source);
  if (!dos_file_exists(from)) return false;
  // fhslink synced the file in the staging folder; its new name is synced
  // here before anything removes the staged one.
  if (dos_rename(from, target) == 0) {
    dos_sync_folder_of(target);
    return true;
  }
  call.hslink_file_state = HSLINK_FILE_COPIED;
  if (copy_file(from, target)) {
    dos_unlink(from);
    return true;
  }
  call.hslink_file_state = HSLINK_FILE_KEPT;
  bool filed = false;
  std::string where = keep_received(from, filed);
  if (!filed) kept_in_staging = true;
  network_log_printf("  ! Received file kept as %s\r\n", shown(where).c_str());
  return false;
}

// False when the line is refused: it then counts as a line not understood.
bool take_received(const std::string& path, const std::string& staging_real) {
  std::string file;
  int64_t size = 0;
  switch (staged_file(path, staging_real, file, size)) {
    case Staged::kOutside:
      network_log_printf("  ! HS/Link log named a file outside the staging folder; ignored: %s\r\n",
                         shown(path).c_str());
      return false;
    case Staged::kMissing:
      network_log_printf("  ! HS/Link log named a received file that is not there: %s\r\n", shown(path).c_str());
      return false;
    case Staged::kFile:
      break;
  }
  call.hslink_received_name = shown(path);
  // A packet kept elsewhere is not at receive_path: the accounting then files
  // an empty packet there, with the network log that says where this one is.
  if (place_received(file, call.receive_path)) call.packet_received = 1;
  ++call.files_received;
  // The books take what really came, whatever the partner's header said.
  call.bytes_received += static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX - call.bytes_received));
  return true;
}

void take_sent(const HslinkPlan& plan) {
  // With nothing offered a line saying sent can only be wrong, and taking it
  // would book the packet as delivered.
  if (!plan.send) return;
  dos_unlink(call.send_temp_path);
  call.bytes_sent = call.send_size;
}

bool is_received_code(char c) { return c == 'B' || c == 'H' || c == 'R' || c == 'Z' || c == 'r'; }
bool is_sent_code(char c) { return c == 'S' || c == 'b' || c == 'h' || c == 's' || c == 'z'; }

/// The start of the log; false when it cannot be opened or read, or is not
/// the regular file made for it (a link there is not followed).
bool read_log(const std::string& path, std::vector<uint8_t>& out) {
  int h = open(host_path(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (h < 0) return false;
  struct stat st;
  if (fstat(h, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(h);
    return false;
  }
  out.resize(kHslinkLogMax);
  long n = dos_read(h, out.data(), out.size());
  close(h);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return n >= 0;
}

/// A fresh, empty log for the program: whatever had the name (an old log, a
/// link, which unlink removes without following) goes first, and the new
/// file is made exclusively, so that the program's log lands in a regular
/// file of this run and nowhere else.
bool fresh_log(const std::string& path) {
  const std::string host = host_path(path);
  unlink(host.c_str());
  const int h = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (h < 0) return false;
  close(h);
  return true;
}

/// The staging folder made (or found) as a folder of its own: false, with a
/// line in the network log, when the name holds a link (to another folder,
/// whose files the clearing would otherwise delete) or anything else.
bool own_staging_folder(const std::string& staging) {
  const std::string host = host_path(staging);
  // One that is there already serves; mkdir never follows a link. A new one
  // is synced into its folder, so that a file fhslink syncs in it is found.
  if (mkdir(host.c_str(), 0777) == 0) dos_sync_folder_of(host);
  struct stat st;
  if (lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  network_log_printf("  ! HS/Link staging folder is not a folder of its own (a link?); not used: %s\r\n",
                     shown(staging).c_str());
  return false;
}

// Our packet cannot take its temporary name: it stays where it is, unsent.
void refuse_send(HslinkPlan& plan) {
  ::refuse_send("");
  plan.send = false;
}

/// The transfer could not run: both chosen directions failed, nothing moved.
void refuse_transfer(const HslinkPlan& plan, const char* why) {
  con_printf("HS/Link transfer not run: %s\n", why);
  if (plan.send) call.send_failed = 1;
  if (plan.receive) call.receive_failed = 1;
}

// A line that is a TCP connection (tcp:, or an fd: the door or a BBS hands
// over) has no speed of its own: the connect speed is then the port's
// configured figure, which says nothing of the path, and fhslink measures
// the path itself.
bool line_is_tcp() {
  int protocol = 0;
  socklen_t len = sizeof protocol;
  return line_driver.in_fd >= 0 && getsockopt(line_driver.in_fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 &&
         protocol == IPPROTO_TCP;
}

bool dos_match(const std::string& pattern, const char* name) {
  if (fnmatch(pattern.c_str(), name, FNM_CASEFOLD) == 0) return true;
  // "NAME.*" matched a name without an extension too.
  size_t n = pattern.size();
  return n >= 2 && pattern.compare(n - 2, 2, ".*") == 0 &&
         fnmatch(pattern.substr(0, n - 2).c_str(), name, FNM_CASEFOLD) == 0;
}

}  // namespace

std::string hslink_log_name() { return "hslinklg." + call.instance_ext; }

std::string hslink_staging_dir() { return networks.current_net_dir + "HSLINK$$." + call.instance_ext; }

HslinkPlan hslink_plan(float free_k) {
  HslinkPlan plan;
  plan.send = call.send_size != 0 && (call.partner_capacity == -1 || call.partner_capacity >= call.send_size) &&
              (call.calling_out || call.pickup_requested);
  if (call.receive_size != 0 && (!call.calling_out || call.pickup_requested)) {
    if (disk_can_take(free_k, call.receive_size))
      plan.receive = true;
    else
      call.disk_full = 1;
  }
  return plan;
}

std::string hslink_command(const HslinkPlan& plan) {
  std::string c = "fhslink -P" + std::to_string(instance_port()) + (call.hardware_flow ? "" : " -HC -HR") + " -u" +
                  hslink_staging_dir() + " ";
  if (call.connect_speed != 0 && !line_is_tcp()) c += "-e" + std::to_string(call.connect_speed) + " ";
  if (call.calling_out == 1) c += "-! ";
  if (plan.send) c += call.send_temp_path;
  return c;
}

void apply_hslink_log(const std::vector<uint8_t>& log, const HslinkPlan& plan, const std::string& staging) {
  std::string text(log.begin(), log.begin() + static_cast<long>(std::min(log.size(), kHslinkLogMax)));
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));  // the text ends there
  const std::string staging_real = real_dir(staging);
  bool unrecognised = false;
  for (const std::string& line : pieces(text, "\r\n", kHslinkLogLines)) {
    std::vector<std::string> fields = pieces(line, " \t", kHslinkPathField);
    if (fields.size() < kHslinkPathField) continue;
    if (is_received_code(line[0])) {
      if (!take_received(fields[kHslinkPathField - 1], staging_real)) unrecognised = true;
    } else if (is_sent_code(line[0])) {
      take_sent(plan);
    } else {
      unrecognised = true;
    }
  }
  if (!unrecognised) return;
  if (plan.send && call.bytes_sent == 0) call.send_failed = 1;
  if (plan.receive && call.bytes_received == 0) call.receive_failed = 1;
}

void hslink_transfer() {
  const std::string log = hslink_log_name();
  HslinkPlan plan = hslink_plan(free_kb(networks.current_net_dir));
  // A received packet that could not be filed would lie under the reserved
  // name for ever: with no inbound name free nothing is taken in.
  if (plan.receive && !can_file_inbound(call.receive_path)) {
    network_log_write("  ! No free inbound packet name; receive refused\r\n");
    plan.receive = false;
    call.receive_failed = 1;
  }
  // Only our own packet goes, under a name it alone holds: a file found at
  // the temporary name is not ours to send, nor to delete once sent.
  if (plan.send &&
      (call.send_temp_path.empty() || dos_file_size(call.send_temp_path) >= 0 || dos_is_link(call.send_temp_path)))
    refuse_send(plan);
  if (!plan.send && !plan.receive) {
    con_puts("Nothing to send or receive; skipping transfer\n");
    return;
  }
  kept_in_staging = false;
  const std::string staging = hslink_staging_dir();
  if (!own_staging_folder(staging)) return refuse_transfer(plan, "the staging folder is not a folder");
  clear_directory("*.*", staging);
  if (!fresh_log(log)) {
    network_log_printf("  ! HS/Link log cannot be made new; not used: %s\r\n", shown(log).c_str());
    return refuse_transfer(plan, "no log for the program");
  }
  if (plan.send && dos_rename(call.send_path, call.send_temp_path) != 0) {
    refuse_send(plan);
    if (!plan.receive) {
      rmdir(host_path(staging).c_str());
      dos_unlink(log);
      return;
    }
  }
  const std::string command = hslink_command(plan);

  // The program's limits: the partner's packet as its header announced it,
  // and the time for both packets on this line; it is ended when it
  // outlives that by more than the grace.
  const int64_t both = announced_bytes(plan.send ? call.send_size : 0) + announced_bytes(call.receive_size);
  const double seconds = std::ceil(transfer_time_limit(both));
  SpawnLaunch launch;
  launch.environment = {
      "DSZLOG=" + log, std::string(kReceiveLimitVariable) + "=" + std::to_string(receive_byte_limit(call.receive_size)),
      std::string(kTimeLimitVariable) + "=" + std::to_string(static_cast<int64_t>(seconds))};
  launch.time_limit = seconds + kSpawnLimitGrace;
  launch.memory_needed = kHslinkMemoryK;
  con_printf("%s\n", command.c_str());
  exec_line_command(command.c_str(), launch);  // the line is its standard input and output

  std::vector<uint8_t> text;
  if (read_log(log, text)) apply_hslink_log(text, plan, staging);
  // The packet did not go: back among the outbound packets, never lost.
  std::string where;
  if (plan.send && call.bytes_sent == 0) put_back_outbound_packet(where);
  if (!kept_in_staging) {
    clear_directory("*.*", staging);
    rmdir(host_path(staging).c_str());
  }
  dos_unlink(log);
}

void move_received_file(const std::string& source, const std::string& target) { place_received(source, target); }

void clear_directory(const std::string& pattern, const std::string& directory) {
  // The folder is opened without following a link, and each entry is looked
  // at and removed relative to it: nothing outside the folder is touched.
  const int dir_fd = open(host_path(directory).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* d = fdopendir(dup(dir_fd));
  if (!d) {
    close(dir_fd);
    return;
  }
  std::vector<std::string> doomed;
  while (dirent* e = readdir(d)) {
    struct stat st;
    if (!dos_match(pattern, e->d_name) || fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode))
      continue;
    if (S_ISREG(st.st_mode))
      doomed.push_back(e->d_name);
    else
      network_log_printf("  ! Not a plain file, left alone: %s\r\n", shown(joined(directory, e->d_name)).c_str());
  }
  closedir(d);
  // Deleting needs only the folder's permission here: the file's own
  // attributes stand in no one's way.
  for (const std::string& name : doomed) unlinkat(dir_fd, name.c_str(), 0);
  close(dir_fd);
}
