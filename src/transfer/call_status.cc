#include "transfer/call_status.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "line/serial_port.h"
#include "netfiles/network_table.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/idle.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "transfer/hslink.h"
#include "transfer/status_window.h"

CallStatusWriter call_status;

namespace {

constexpr char kMagic[] = "relayer call status 1";
// Never two writes within this many seconds.
constexpr double kWriteEvery = 1.0;
// The rate is measured over about this many seconds of the transfer.
constexpr double kRateWindow = 10.0;
constexpr int kSampleCount = static_cast<int>(sizeof call_status.samples_time / sizeof call_status.samples_time[0]);
// The most bytes of a text value the file carries (a line's name may be long).
constexpr size_t kValueMax = 255;
// The most entries of the transfer program's folder that are looked at.
constexpr int kFolderEntriesMax = 16;

const char* const kStageWords[] = {"", "dialing", "login", "header", "sending", "receiving", "both-ways", "books"};
const char* const kProgressWords[] = {"counted", "file-size", "elapsed"};

// ---- The text ---------------------------------------------------------------

std::string escaped(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size() && i < kValueMax; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F || c == '%') {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unescaped(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// A decimal number, a '-' allowed before it.
bool number_of(const std::string& text, int64_t& out) {
  size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() - i > 18) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  out = text[0] == '-' ? -v : v;
  return true;
}

void put(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += '=';
  out += escaped(value);
  out += '\n';
}

void put(std::string& out, const char* key, int64_t value) { put(out, key, std::to_string(value)); }

void put_direction(std::string& out, const char* prefix, const TransferStatus& t) {
  if (t.file.empty()) return;
  const std::string p = prefix;
  put(out, (p + "file").c_str(), t.file);
  put(out, (p + "size").c_str(), t.size);
  put(out, (p + "bytes").c_str(), t.bytes);
  put(out, (p + "rate").c_str(), t.rate);
  put(out, (p + "left").c_str(), t.left);
  put(out, (p + "since").c_str(), t.since);
  put(out, (p + "progress").c_str(), progress_source_word(t.progress));
}

// One key of a direction ("send-size" with `t` the send direction); false
// when the value does not read.
bool take_direction(const std::string& key, const std::string& value, TransferStatus& t, bool& known) {
  known = true;
  int64_t n = 0;
  if (key == "file") {
    t.file = value;
    return !value.empty();
  }
  if (key == "progress") {
    for (int i = 0; i < 3; ++i)
      if (value == kProgressWords[i]) {
        t.progress = static_cast<ProgressSource>(i);
        return true;
      }
    return false;
  }
  int64_t* field = key == "size"    ? &t.size
                   : key == "bytes" ? &t.bytes
                   : key == "rate"  ? &t.rate
                   : key == "left"  ? &t.left
                   : key == "since" ? &t.since
                                    : nullptr;
  if (!field) {
    known = false;
    return true;
  }
  if (!number_of(value, n)) return false;
  *field = n;
  return true;
}

// ---- The process ---------------------------------------------------------------

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks
// since boot. False when there is no such process (or no /proc).
bool process_start_of(int64_t pid, uint64_t& start) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The name in parentheses may hold anything; the fields follow its last ')'.
  const char* p = strrchr(buf, ')');
  if (!p) return false;
  ++p;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
    if (!*p) return false;
  }
  while (*p == ' ') ++p;
  char* end = nullptr;
  start = strtoull(p, &end, 10);
  return end != p;
}

std::string boot_id() {
  const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  std::string id(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// ---- What the call is -------------------------------------------------------

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of("/\\:");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The far end's address when the line is a socket; "" otherwise.
std::string peer_text() {
  if (idle_line_fd < 0) return "";
  sockaddr_storage a = {};
  socklen_t len = sizeof a;
  if (getpeername(idle_line_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in->sin6_port));
  }
  return "";
}

// ---- Writing ------------------------------------------------------------------

void remove_at_exit() {
  if (!call_status.active || call_status.path.empty()) return;
  unlink(call_status.path.c_str());
  unlink((call_status.path + ".new").c_str());
}

void write_now() {
  CallStatusWriter& w = call_status;
  w.status.updated = static_cast<int64_t>(os_time());
  const std::string text = encode_call_status(w.status);
  const std::string fresh = w.path + ".new";
  // A file of its own, made here: whatever lies at the name (a killed run's,
  // or a link) is removed first, a link without being followed. rename()
  // then replaces the old text at once.
  unlink(fresh.c_str());
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok && rename(fresh.c_str(), w.path.c_str()) != 0) ok = false;
  if (!ok) {
    const int why = errno;
    unlink(fresh.c_str());
    if (!w.told) {
      w.told = true;
      con_printf("Cannot write %s (%s); the call's progress is not shown there.\n", w.path.c_str(), strerror(why));
    }
  }
  w.last_write = os_monotonic();
  w.pending = false;
}

void idle_run(bool fd_ready);

// What the waits must do for the status file (idle.h): write a held-back
// change when its second is over, watch the receiving program's folder
// unless a wake-up came from it less than a second ago.
void schedule() {
  CallStatusWriter& w = call_status;
  const double now = os_monotonic();
  double due = 0;
  if (w.pending) due = w.last_write + kWriteEvery;
  int fd = -1;
  if (w.watch_fd >= 0) {
    if (now >= w.watch_quiet_until)
      fd = w.watch_fd;
    else if (due == 0 || w.watch_quiet_until < due)
      due = w.watch_quiet_until;
  }
  if (due == 0 && fd < 0) {
    if (idle_work.run == idle_run) idle_work = {};
    return;
  }
  idle_work.run = idle_run;
  idle_work.due = due;
  idle_work.fd = fd;
}

void request_write() {
  CallStatusWriter& w = call_status;
  if (!w.active) return;
  w.pending = true;
  if (os_monotonic() - w.last_write >= kWriteEvery) write_now();
  schedule();
}

// ---- Measuring ----------------------------------------------------------------

void meter_reset(int64_t bytes) {
  CallStatusWriter& w = call_status;
  w.meter_start = os_monotonic();
  w.meter_bytes = bytes;
  w.samples = 1;
  w.samples_time[0] = w.meter_start;
  w.samples_bytes[0] = bytes;
}

// Takes `bytes` (at most one sample a second) and puts the rate and the time
// left into `t`; true when a new sample was taken.
bool meter_take(int64_t bytes, TransferStatus& t) {
  CallStatusWriter& w = call_status;
  const double now = os_monotonic();
  if (w.samples == 0 || bytes < w.meter_bytes) meter_reset(bytes);
  w.meter_bytes = bytes;
  t.bytes = bytes;
  if (now - w.samples_time[w.samples - 1] < kWriteEvery) return false;
  if (w.samples == kSampleCount) {
    for (int i = 1; i < kSampleCount; ++i) {
      w.samples_time[i - 1] = w.samples_time[i];
      w.samples_bytes[i - 1] = w.samples_bytes[i];
    }
    --w.samples;
  }
  w.samples_time[w.samples] = now;
  w.samples_bytes[w.samples] = bytes;
  ++w.samples;
  int first = 0;
  while (first < w.samples - 2 && now - w.samples_time[first] > kRateWindow) ++first;
  const double span = now - w.samples_time[first];
  const int64_t moved = bytes - w.samples_bytes[first];
  t.rate = span > 0 ? static_cast<int64_t>(static_cast<double>(moved) / span) : -1;
  t.left = t.rate > 0 && t.size >= 0 ? (t.size > bytes ? (t.size - bytes + t.rate - 1) / t.rate : 0) : -1;
  return true;
}

int percent_of(int64_t bytes, int64_t size) {
  if (size <= 0 || bytes < 0) return -1;
  return bytes >= size ? 100 : static_cast<int>(bytes * 100 / size);
}

// ---- The watch of a file an external program receives ---------------------------

void watch_close() {
  CallStatusWriter& w = call_status;
  if (w.watch_fd >= 0) close(w.watch_fd);
  w.watch_fd = -1;
  w.watch_quiet_until = 0;
  w.watch_file.clear();
  w.watch_folder.clear();
  w.watch_prefix.clear();
  w.watch_inner.clear();
}

bool starts_with(const std::string& name, const std::string& prefix) {
  return !prefix.empty() && name.compare(0, prefix.size(), prefix) == 0;
}

void watch_inner_folder(const std::string& name) {
  CallStatusWriter& w = call_status;
  const std::string path = w.watch_folder + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (inotify_add_watch(w.watch_fd, path.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR) <
      0)
    return;
  w.watch_inner = path + "/";
}

// The size the received file has grown to: the file itself, else the
// largest plain file in the program's folder; links are not followed.
int64_t watch_measure() {
  CallStatusWriter& w = call_status;
  struct stat st;
  if (!w.watch_file.empty() && lstat(w.watch_file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return static_cast<int64_t>(st.st_size);
  if (w.watch_inner.empty()) return -1;
  DIR* d = opendir(w.watch_inner.c_str());
  if (!d) return -1;
  int64_t largest = -1;
  int seen = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
    if (++seen > kFolderEntriesMax) break;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        static_cast<int64_t>(st.st_size) > largest)
      largest = static_cast<int64_t>(st.st_size);
  }
  closedir(d);
  return largest;
}

// Watches `folder` for the file `file` (may be empty) and for a folder
// whose name begins with `prefix`, where the program writes it.
void watch_open(const std::string& folder, const std::string& file, const std::string& prefix) {
  CallStatusWriter& w = call_status;
  watch_close();
  w.watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.watch_fd < 0) return;
  w.watch_folder = folder;
  w.watch_file = file;
  w.watch_prefix = prefix;
  if (inotify_add_watch(w.watch_fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    watch_close();
    return;
  }
  // A folder of exactly that name may be there already, left by an earlier
  // run, and serve again (the bidirectional program's staging folder); the
  // folders the DSZ-type wrapper makes have a name of their own each time.
  watch_inner_folder(prefix);
}

// Reads away what the watch saw; a folder of the program's that appeared is
// watched too.
void watch_drain() {
  CallStatusWriter& w = call_status;
  alignas(inotify_event) char buf[4096];
  for (int rounds = 0; rounds < 64; ++rounds) {
    const ssize_t n = read(w.watch_fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // The newest such folder is the program's of this run.
      if (e->len > 0 && (e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) &&
          starts_with(e->name, w.watch_prefix))
        watch_inner_folder(e->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

void receive_grew() {
  CallStatusWriter& w = call_status;
  const int64_t size = watch_measure();
  if (size < 0 || size == w.status.receive.bytes) return;
  meter_take(size, w.status.receive);
  w.pending = true;
}

void idle_run(bool fd_ready) {
  CallStatusWriter& w = call_status;
  const double now = os_monotonic();
  if (fd_ready && w.watch_fd >= 0) {
    watch_drain();
    receive_grew();
    // The next look at the folder comes a second later at the soonest,
    // however busy it is.
    w.watch_quiet_until = now + kWriteEvery;
  }
  if (w.pending && now - w.last_write >= kWriteEvery) write_now();
  schedule();
}

void set_direction(TransferStatus& t, const std::string& path, int64_t size, ProgressSource source) {
  t = {};
  t.file = base_name(path);
  t.size = size;
  t.bytes = source == PROGRESS_ELAPSED ? -1 : 0;
  t.since = static_cast<int64_t>(os_time());
  t.progress = source;
}

void status_begins() {
  CallStatusWriter& w = call_status;
  CallStatus& s = w.status;
  s = {};
  s.pid = getpid();
  process_start_of(s.pid, s.process_start);
  s.boot = boot_id();
  s.instance = call.instance_number;
  s.ext = call.instance_ext;
  s.started = call.call_time;
  char here[PATH_MAX];
  w.path = (getcwd(here, sizeof here) ? std::string(here) + "/" : std::string()) + call_status_file_name();
  static bool registered = false;
  if (!registered) registered = atexit(remove_at_exit) == 0;
  w.active = true;
}

}  // namespace

const char* call_stage_word(CallStage stage) {
  return stage >= STAGE_NONE && stage <= STAGE_BOOKS ? kStageWords[stage] : "";
}

CallStage call_stage_of(const std::string& word) {
  for (int i = STAGE_DIALING; i <= STAGE_BOOKS; ++i)
    if (word == kStageWords[i]) return static_cast<CallStage>(i);
  return STAGE_NONE;
}

const char* progress_source_word(ProgressSource source) {
  return source >= PROGRESS_COUNTED && source <= PROGRESS_ELAPSED ? kProgressWords[source] : "";
}

std::string call_status_file_name() { return kCallStatusPrefix + call.instance_ext; }

std::string encode_call_status(const CallStatus& s) {
  std::string out = std::string(kMagic) + "\n";
  put(out, "pid", s.pid);
  put(out, "process-start", static_cast<int64_t>(s.process_start));
  put(out, "boot", s.boot);
  put(out, "instance", s.instance);
  put(out, "ext", s.ext);
  put(out, "side", s.calling ? "calling" : "answer");
  put(out, "node", s.node);
  put(out, "network", s.network);
  put(out, "phone", s.phone);
  put(out, "line", s.line);
  put(out, "peer", s.peer);
  put(out, "connection", s.connection);
  put(out, "started", s.started);
  put(out, "stage", call_stage_word(s.stage));
  put(out, "stage-since", s.stage_since);
  put(out, "method", s.method);
  put(out, "program", s.program);
  put_direction(out, "send-", s.send);
  put_direction(out, "receive-", s.receive);
  put(out, "updated", s.updated);
  return out;
}

namespace {

// The fields a status text must have.
struct StatusSeen {
  bool pid = false, stage = false, updated = false;
};

bool is_number_key(const std::string& key) {
  return key == "pid" || key == "process-start" || key == "instance" || key == "node" || key == "started" ||
         key == "stage-since" || key == "updated";
}

// A field whose value is a number; false when it is out of its range.
bool take_number_field(const std::string& key, int64_t n, CallStatus& s, StatusSeen& seen) {
  if (key == "pid") {
    s.pid = n;
    seen.pid = n > 0;
  } else if (key == "process-start") {
    s.process_start = static_cast<uint64_t>(n);
  } else if (key == "instance") {
    s.instance = static_cast<int>(n);
  } else if (key == "node") {
    if (n < 0 || n > 65535) return false;
    s.node = static_cast<uint16_t>(n);
  } else if (key == "started") {
    s.started = n;
  } else if (key == "stage-since") {
    s.stage_since = n;
  } else if (key == "updated") {
    s.updated = n;
    seen.updated = true;
  }
  return true;
}

// A field whose value is text; false when the value is not one the key
// takes. Other keys are a later version's: passed over.
bool take_text_field(const std::string& key, const std::string& value, CallStatus& s, StatusSeen& seen) {
  std::string* text = key == "boot"         ? &s.boot
                      : key == "ext"        ? &s.ext
                      : key == "network"    ? &s.network
                      : key == "phone"      ? &s.phone
                      : key == "line"       ? &s.line
                      : key == "peer"       ? &s.peer
                      : key == "connection" ? &s.connection
                      : key == "method"     ? &s.method
                      : key == "program"    ? &s.program
                                            : nullptr;
  if (text) {
    *text = value;
  } else if (key == "side") {
    if (value != "calling" && value != "answer") return false;
    s.calling = value == "calling";
  } else if (key == "stage") {
    s.stage = call_stage_of(value);
    if (s.stage == STAGE_NONE) return false;
    seen.stage = true;
  } else if (key.compare(0, 5, "send-") == 0 || key.compare(0, 8, "receive-") == 0) {
    const bool send = key[0] == 's';
    bool known = false;
    if (!take_direction(key.substr(send ? 5 : 8), value, send ? s.send : s.receive, known)) return false;
  }
  return true;
}

// One line, key=value with the value escaped; false when it is not one.
bool take_status_line(const std::string& line, CallStatus& s, StatusSeen& seen) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  const std::string key = line.substr(0, eq);
  std::string value;
  if (!unescaped(line.substr(eq + 1), value)) return false;
  if (!is_number_key(key)) return take_text_field(key, value, s, seen);
  int64_t n = 0;
  return number_of(value, n) && take_number_field(key, n, s, seen);
}

}  // namespace

bool decode_call_status(const std::string& text, CallStatus& out) {
  if (text.size() > kCallStatusMax) return false;
  const std::string magic = std::string(kMagic) + "\n";
  if (text.compare(0, magic.size(), magic) != 0) return false;
  CallStatus s;
  StatusSeen seen;
  size_t at = magic.size();
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // a text ends with its line's end
    if (!take_status_line(text.substr(at, end - at), s, seen)) return false;
    at = end + 1;
  }
  if (!seen.pid || !seen.stage || !seen.updated) return false;
  out = s;
  return true;
}

bool call_status_live(const CallStatus& s) {
  if (s.pid <= 0 || s.pid > INT_MAX) return false;
  uint64_t start = 0;
  if (!process_start_of(s.pid, start)) {
    // Without /proc only the id can tell.
    if (access("/proc/self/stat", F_OK) == 0) return false;
    return kill(static_cast<pid_t>(s.pid), 0) == 0 || errno == EPERM;
  }
  if (start != s.process_start) return false;
  const std::string boot = boot_id();
  return boot.empty() || s.boot.empty() || boot == s.boot;
}

std::string rate_text(int64_t r) {
  char text[16];
  if (r < 0) return "";
  if (r < 1000)
    snprintf(text, sizeof text, "%lldB/s", static_cast<long long>(r));
  else if (r < 10 * 1024)
    snprintf(text, sizeof text, "%.1fk/s", static_cast<double>(r) / 1024);
  else if (r < 1000 * 1024)
    snprintf(text, sizeof text, "%lldk/s", static_cast<long long>(r / 1024));
  else if (r < 10 * 1024 * 1024)
    snprintf(text, sizeof text, "%.1fM/s", static_cast<double>(r) / (1024 * 1024));
  else
    snprintf(text, sizeof text, "%lldM/s", std::min<long long>(r / (1024 * 1024), 999));
  return text;
}

void status_stage(CallStage stage) {
  CallStatusWriter& w = call_status;
  if (!w.active) status_begins();
  watch_close();
  CallStatus& s = w.status;
  s.stage = stage;
  s.stage_since = static_cast<int64_t>(os_time());
  s.calling = call.calling_out != 0;
  s.node = call.partner_node;
  // The answering side's placeholder until the caller's header names it.
  s.network = call.partner_net_name.find_first_not_of('?') == std::string::npos ? "" : call.partner_net_name;
  s.phone = s.calling ? call.phone_number : "";
  s.line = line_name(port.com_port_index);  // what the driver opened, as the end line names it
  s.peer = peer_text();
  s.connection = call.connect_description;
  s.method.clear();
  s.program.clear();
  s.send = {};
  s.receive = {};
  const bool external = (call.protocol_flags & PROTO_EXTERNAL) != 0;
  if (stage == STAGE_SENDING || stage == STAGE_RECEIVING) {
    s.method = external ? "dsz" : "ymodem";
    if (external) s.program = base_name(call.external_program);
  }
  if (stage == STAGE_SENDING)
    set_direction(s.send, call.send_path, call.send_size, external ? PROGRESS_ELAPSED : PROGRESS_COUNTED);
  if (stage == STAGE_RECEIVING) {
    set_direction(s.receive, call.receive_path, announced_bytes(call.receive_size),
                  external ? PROGRESS_FILE_SIZE : PROGRESS_COUNTED);
    if (external) {
      const std::string target = host_path(call.receive_path);
      const size_t slash = target.find_last_of('/');
      const std::string folder = slash == std::string::npos ? "./" : target.substr(0, slash + 1);
      // The DSZ-type wrapper lets rz write into ".rz-<name>-XXXXXX" beside the target.
      watch_open(folder, target, ".rz-" + target.substr(slash + 1) + "-");
    }
  }
  if (stage == STAGE_BOTH_WAYS) {
    s.method = "fhslink";
    s.program = kHslinkProgramName;
    // The directions the run takes, as the bidirectional transfer decides
    // them (a receive it refuses for want of room still shows here).
    const bool send = call.send_size != 0 && (call.partner_capacity == -1 || call.partner_capacity >= call.send_size) &&
                      (call.calling_out || call.pickup_requested);
    const bool receive = announced_bytes(call.receive_size) != 0 && (!call.calling_out || call.pickup_requested);
    if (send) set_direction(s.send, call.send_path, call.send_size, PROGRESS_ELAPSED);
    if (receive) set_direction(s.receive, call.receive_path, call.receive_size, PROGRESS_FILE_SIZE);
    const std::string staging = host_path(hslink_staging_dir());
    const size_t slash = staging.find_last_of('/');
    if (!s.receive.file.empty() && slash != std::string::npos)
      watch_open(staging.substr(0, slash + 1), "", staging.substr(slash + 1));
  }
  meter_reset(0);
  request_write();
}

void transfer_progress(int64_t bytes, int64_t size) {
  CallStatusWriter& w = call_status;
  TransferStatus scratch;
  TransferStatus& t = !w.active ? scratch : w.status.stage == STAGE_RECEIVING ? w.status.receive : w.status.send;
  if (size > 0 && bytes > size) bytes = size;  // the last block's padding
  const int64_t before = t.bytes;
  if (!w.active) {
    scratch.size = size;
  } else if (size > 0 && t.size != size) {
    t.size = size;  // the receiver's block 0 gives the size the header only announced
  }
  const bool sampled = meter_take(bytes, t);
  if (sampled && t.rate >= 0) status_window_progress(percent_of(bytes, t.size), t.rate, t.left);
  if (w.active && (sampled || bytes != before)) request_write();
}

void status_call_ends() {
  CallStatusWriter& w = call_status;
  watch_close();
  if (idle_work.run == idle_run) idle_work = {};
  if (w.active) {
    unlink(w.path.c_str());
    unlink((w.path + ".new").c_str());
  }
  w.active = false;
  w.pending = false;
}
