#include "door/door.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "call/run_locks.h"
#include "door/door_addresses.h"
#include "door/html_text.h"
#include "door/net_log_calls.h"
#include "door/status_page.h"
#include "line/telnet_codec.h"
#include "link/logon_door.h"
#include "netfiles/config_records.h"
#include "netfiles/shared_file.h"
#include "os/dos_file.h"
#include "os/launcher.h"
#include "os/os_clock.h"

namespace {

// The descriptors the relayer is started with: the standard three (nothing
// to read; its console into the door), the line, and the instance's lock,
// which it holds with the door so that the instance stays taken as long as
// either of them lives. The relayer locks its instance itself; it takes the
// door's lock for its own when the environment names it (it checks that it
// is the instance's lock file), and would otherwise find its instance taken.
constexpr int kChildLineFd = 3;
constexpr int kChildLockFd = 4;
constexpr char kChildLockVariable[] = "RELAYER_LOCK_FD";

// Bounds. What a caller sends before it is identified is read in pieces of
// this size and never kept beyond the login core's small tail; the door's
// answers waiting for a caller that does not read are capped (a caller that
// reads nothing misses prompts, never makes the door hold more).
constexpr size_t kReadPiece = 4096;
constexpr size_t kLoginOutMax = 1024;
// Each direction of a telnet call waits in at most this much before the door
// stops reading its source: the caller is not read while the bytes for the
// relayer, or those for the caller (the relayer's, and the answers to the
// caller's own negotiation), are at the bound.
constexpr size_t kPumpMax = 16384;
// A console line of the relayer longer than this is cut; only the connected
// line and the refusal are looked at.
constexpr size_t kConsoleLineMax = 512;
// A kept console (--console-dir) holds at most this much of one call.
constexpr size_t kConsoleKeepMax = 1 << 20;
// After the grace time the calls get SIGTERM, and this long later SIGKILL.
constexpr double kKillAfter = 5;
// A finished relayer's line: what the door still has to pass on to a telnet
// caller goes out within this time or not at all.
constexpr double kFlushAfterEnd = 5;
// How often the book of addresses drops what it no longer needs.
constexpr double kPruneEvery = 60;

const char kBusyLine[] = "\r\nAll lines are busy. Call again later.\r\n";
const char kWrongPassword[] = "Wrong password.";
const char kNewLinkRefused[] = "New link refused: ";
const char kUnknownNode[] = "Unknown node @";

enum Phase { PHASE_LOGIN, PHASE_CALL };

struct Conn {
  int fd = -1;
  std::string peer;     // HOST:PORT, for the log
  std::string address;  // the key of the address book; empty when not counted there
  double start = 0;
  Phase phase = PHASE_LOGIN;
  LogonDoor logon;
  bool telnet = false;
  TelnetCodec tc;
  bool echo_cr = false;  // the last byte echoed was CR (its LF or NUL is not echoed)
  std::string out;       // to the caller: login answers, then (telnet) the relayer's bytes encoded
  uint64_t bytes_in = 0, bytes_out = 0;
  // The call.
  int instance = 0;
  int lock_fd = -1;
  pid_t pid = -1;
  int console_fd = -1;
  std::string console_line;
  int console_file = -1;  // --console-dir: where the console is kept
  std::string console_name;
  size_t console_kept = 0;
  int node = -1;
  bool refused = false;   // the relayer said the password was wrong
  bool new_link = false;  // and that it was a new link it refused
  bool unknown = false;   // or a node it does not list
  bool reaped = false;
  int status = 0;
  double reaped_at = 0;
  bool term_sent = false, kill_sent = false;
  double kill_at = 0;
  bool ended_by_door = false;  // the grace time or the call limit ended it
  // Telnet calls: the door's end of the relayer's line, and the bytes for it.
  int inner = -1;
  std::string to_relayer;
  bool caller_eof = false, inner_eof = false;
};

struct Door {
  DoorOptions o;
  std::string dir;  // ends in '/'
  std::string relayer;
  std::vector<std::string> base_env;
  int dir_fd = -1;
  std::vector<int> listen_fds;  // from --listen, or passed by systemd
  int sig_fd = -1;
  int log_fd = -1;
  int console_dir_fd = -1;
  bool log_to_stderr = true;
  std::list<std::unique_ptr<Conn>> conns;
  int open_conns = 0;     // of `conns`, those not yet closed
  std::set<int> busy;     // instances in a call of this door
  std::set<int> pending;  // instances whose last run left a journal: used first
  AddressBook addresses;
  double next_prune = 0;
  bool stopping = false;
  double grace_end = 0;
  double accept_pause = 0;     // out of descriptors or memory: accepting waits until then
  StatusPage* page = nullptr;  // --status
  std::vector<std::string> listen_names;
};

double now() { return os_monotonic(); }

// --- the log -------------------------------------------------------------------

bool open_log(Door& d) {
  if (d.o.log_file.empty()) return true;
  int fd = open(d.o.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd < 0) {
    fprintf(stderr, "relayer-door: cannot open the log %s: %s\n", d.o.log_file.c_str(), strerror(errno));
    return false;
  }
  if (d.log_fd >= 0) close(d.log_fd);
  d.log_fd = fd;
  return true;
}

void log_line(Door& d, const std::string& text) {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  const std::string line = std::string(stamp) + " " + text + "\n";
  if (d.log_fd >= 0) write_all_fd(d.log_fd, line.data(), line.size());
  if (d.log_to_stderr) write_all_fd(2, line.data(), line.size());
}

// The wire bytes each way: the door's own count, or on a plain call, where
// the relayer moves them itself, the kernel's count of the connection (the
// bytes received, and those the caller acknowledged; a closing may add one).
void wire_bytes(const Conn& c, uint64_t& in, uint64_t& out) {
  in = c.bytes_in;
  out = c.bytes_out;
  if (c.telnet || c.phase != PHASE_CALL) return;
  struct tcp_info ti = {};
  socklen_t len = sizeof ti;
  if (getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && len >= offsetof(tcp_info, tcpi_bytes_received) + 8) {
    in = ti.tcpi_bytes_received;
    out = ti.tcpi_bytes_acked;
  }
}

std::string end_text(const Conn& c, const std::string& end, const DoorCallBooks& books) {
  uint64_t in = 0, out = 0;
  wire_bytes(c, in, out);
  char text[640];
  snprintf(text, sizeof text,
           "peer=%s instance=%s end=%s result=%s node=%s sent=%s received=%s seconds=%.1f in=%llu out=%llu%s%s",
           c.peer.c_str(), c.instance ? std::to_string(c.instance).c_str() : "-", end.c_str(), books.result.c_str(),
           c.node >= 0 ? std::to_string(c.node).c_str() : "-",
           books.found ? (std::to_string(books.sent_k) + "k").c_str() : "-",
           books.found ? (std::to_string(books.received_k) + "k").c_str() : "-", now() - c.start,
           static_cast<unsigned long long>(in), static_cast<unsigned long long>(out),
           c.console_name.empty() ? "" : " console=", c.console_name.c_str());
  return text;
}

// What the status page keeps of a connection that is over: what its log
// line says.
DoorCallRecord record_of(const Conn& c, const std::string& end, const DoorCallBooks& books) {
  DoorCallRecord r;
  r.ended = static_cast<int64_t>(time(nullptr));
  r.started = r.ended - static_cast<int64_t>(now() - c.start);
  r.peer = c.peer;
  r.instance = c.instance;
  r.node = c.node;
  r.end = end;
  r.result = books.result;
  r.books = books.found;
  r.sent_k = books.sent_k;
  r.received_k = books.received_k;
  wire_bytes(c, r.in, r.out);
  r.ended_by_door = c.ended_by_door;
  r.identified = c.phase == PHASE_CALL || end == "busy";
  return r;
}

// --- connections ------------------------------------------------------------------

std::string name_of(const struct sockaddr_storage& ss, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "-";
  return ss.ss_family == AF_INET6 ? std::string("[") + host + "]:" + port : std::string(host) + ":" + port;
}

// Sends what `c.out` holds as far as the socket takes it now.
void flush_out(Conn& c) {
  while (!c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    c.bytes_out += static_cast<uint64_t>(n);
    c.out.erase(0, static_cast<size_t>(n));
  }
}

void queue_login_out(Conn& c, const std::string& bytes) {
  if (bytes.empty()) return;
  if (c.telnet) {
    std::vector<uint8_t> enc;
    telnet_encode(c.tc, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), enc);
    if (c.out.size() + enc.size() <= kLoginOutMax) c.out.append(enc.begin(), enc.end());
  } else if (c.out.size() + bytes.size() <= kLoginOutMax) {
    c.out += bytes;
  }
  flush_out(c);
}

void close_conn(Door& d, Conn& c) {
  if (c.inner >= 0) close(c.inner);
  if (c.console_fd >= 0) close(c.console_fd);
  if (c.console_file >= 0) close(c.console_file);
  if (c.fd >= 0) {
    close(c.fd);
    --d.open_conns;
  }
  if (c.lock_fd >= 0) close(c.lock_fd);
  c.inner = c.console_fd = c.console_file = c.fd = c.lock_fd = -1;
  if (c.instance) d.busy.erase(c.instance);
  if (!c.address.empty()) address_left(d.addresses, c.address, now());
  c.address.clear();
}

// The connection is over: closed first, so that its line in the log means
// that nothing of it is left, then logged.
void end_conn(Door& d, Conn& c, const std::string& end, const DoorCallBooks& books = {}) {
  const std::string text = end_text(c, end, books);
  if (d.page) status_page_note(*d.page, record_of(c, end, books));
  close_conn(d, c);
  log_line(d, text);
}

// A connection that may not be served: closed at once, without a word.
void turn_away(Door& d, int fd, const std::string& peer, const char* why) {
  Conn c;
  c.fd = fd;
  c.peer = peer;
  c.start = now();
  ++d.open_conns;
  end_conn(d, c, why);
}

void add_conn(Door& d, int fd, const struct sockaddr_storage& ss, socklen_t len) {
  const std::string peer = name_of(ss, len);
  // A peer of no internet address (a socket a test or a super-server
  // passes) is not counted.
  const std::string key = len ? address_key(reinterpret_cast<const sockaddr*>(&ss), len) : "-";
  const std::string address = key == "-" ? "" : key;
  const AddressVerdict verdict = address.empty() ? ADDRESS_ADMITTED : address_admit(d.addresses, address, now());
  if (verdict != ADDRESS_ADMITTED) {
    turn_away(d, fd, peer, verdict == ADDRESS_PAUSED ? "paused" : "crowded");
    return;
  }
  // What the door and the relayer send goes at once, not held back for the
  // caller's acknowledgement of the bytes before (fails harmlessly off TCP).
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->peer = peer;
  c->address = address;
  c->start = now();
  c->telnet = d.o.telnet;
  ++d.open_conns;
  if (c->telnet) {
    std::vector<uint8_t> start = telnet_codec_start(c->tc, TELNET_SERVER);
    c->out.assign(start.begin(), start.end());
  }
  std::string reply;
  logon_start(c->logon, c->start, reply);
  queue_login_out(*c, reply);
  d.conns.push_back(std::move(c));
}

// A socket the door was handed (inetd, systemd): its peer's address.
void add_handed_conn(Door& d, int fd) {
  struct sockaddr_storage ss = {};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) len = 0;
  add_conn(d, fd, ss, len);
}

// --- instances ----------------------------------------------------------------------

// Takes a free instance: one whose last run left a journal first, so that
// its recovery runs at once, else the lowest. A lock on a file of the
// system's folder keeps it from every other door on the same system.
int claim_instance(Door& d, int& lock_fd) {
  std::vector<int> order;
  for (int k : d.pending)
    if (!d.busy.count(k)) order.push_back(k);
  for (int k = d.o.first_instance; k <= d.o.last_instance; ++k)
    if (!d.busy.count(k) && !d.pending.count(k)) order.push_back(k);
  for (int k : order) {
    const std::string name = instance_lock_name(k);
    int fd = openat(d.dir_fd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock_fd = fd;
      return k;
    }
    close(fd);
  }
  return 0;
}

void note_journal(Door& d, int instance) {
  struct stat st;
  const std::string journal = "recovery." + ext_of(instance);
  if (fstatat(d.dir_fd, journal.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    d.pending.insert(instance);
  else
    d.pending.erase(instance);
}

// --- the relayer's console -------------------------------------------------------------

// With --console-dir: the file that keeps this call's console, named by the
// time and the instance ("20261231-011242-001.txt", "-2" and on when that
// name is taken).
void open_console_file(Door& d, Conn& c) {
  if (d.console_dir_fd < 0) return;
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = std::string(stamp) + "-" + ext_of(c.instance);
  for (int k = 1; k < 100; ++k) {
    const std::string name = base + (k > 1 ? "-" + std::to_string(k) : "") + ".txt";
    int fd =
        openat(d.console_dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd >= 0) {
      c.console_file = fd;
      c.console_name = name;
      return;
    }
    if (errno != EEXIST) break;
  }
  c.console_name = "-";  // wanted, but it could not be made
}

void keep_console(Conn& c, const char* p, size_t n) {
  if (c.console_file < 0) return;
  if (c.console_kept + n > kConsoleKeepMax) {
    static const char kCut[] = "\n[relayer-door: the rest of this console is not kept]\n";
    write_all_fd(c.console_file, kCut, sizeof kCut - 1);
    close(c.console_file);
    c.console_file = -1;
    return;
  }
  write_all_fd(c.console_file, p, n);
  c.console_kept += n;
}

void read_console(Conn& c) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(c.console_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        close(c.console_fd);
        c.console_fd = -1;
      }
      return;
    }
    keep_console(c, buf, static_cast<size_t>(n));
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        int node = door_node_in_console(c.console_line);
        if (node >= 0) c.node = node;
        if (c.console_line.find(kWrongPassword) != std::string::npos) c.refused = true;
        if (c.console_line.find(kNewLinkRefused) != std::string::npos) c.new_link = true;
        if (c.console_line.find(kUnknownNode) != std::string::npos) c.unknown = true;
        c.console_line.clear();
      } else if (c.console_line.size() < kConsoleLineMax) {
        c.console_line += buf[i];
      }
    }
  }
}

// --- the relayer -----------------------------------------------------------------------

// Starts the relayer for `c` on `line_fd`. Everything the child gets is
// fixed here: the program, no arguments, the environment of the door's
// choosing, the descriptors above; nothing the caller sent reaches it.
bool start_relayer(Door& d, Conn& c, int line_fd) {
  int console[2];
  if (pipe2(console, O_CLOEXEC) != 0) return false;
  const unsigned port = door_instance_port(d.dir, c.instance);
  std::vector<std::string> env = d.base_env;
  env.push_back("QUOR_INSTANCE=" + std::to_string(c.instance));
  env.push_back("QUOR_COM" + std::to_string(port) + "=fd:" + std::to_string(kChildLineFd));
  env.push_back(std::string(kChildLockVariable) + "=" + std::to_string(kChildLockFd));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = d.relayer;
  char* argv[] = {prog.data(), nullptr};
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on. Every signal at its
    // default and none blocked, whatever the door was started with.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) signal(sig, SIG_DFL);
    setsid();
    if (fchdir(d.dir_fd) != 0) _exit(127);
    // Copied above the targets first, so that no placing overwrites a source.
    int src[5] = {null_fd, console[1], console[1], line_fd, c.lock_fd};
    for (int& fd : src) fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    for (int target = 0; target < 5; ++target)
      if (src[target] < 0 || dup2(src[target], target) < 0) _exit(127);
    // The line is blocking, whatever the door's socket was: a transfer
    // program the relayer lends it to reads and writes it so.
    const int line_flags = fcntl(kChildLineFd, F_GETFL);
    if (line_flags < 0 || fcntl(kChildLineFd, F_SETFL, line_flags & ~O_NONBLOCK) != 0) _exit(127);
    close_range(5, ~0U, 0);
    execve(prog.c_str(), argv, envp.data());
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  close(console[1]);
  if (pid < 0) {
    close(console[0]);
    return false;
  }
  fcntl(console[0], F_SETFL, O_NONBLOCK);
  c.pid = pid;
  c.console_fd = console[0];
  open_console_file(d, c);
  return true;
}

// The identified caller gets an instance and a relayer, or the busy line.
void hand_over(Door& d, Conn& c) {
  c.instance = claim_instance(d, c.lock_fd);
  if (!c.instance) {
    c.out.clear();
    queue_login_out(c, kBusyLine);
    end_conn(d, c, "busy");
    return;
  }
  d.busy.insert(c.instance);
  c.phase = PHASE_CALL;
  int line_fd = c.fd;
  if (c.telnet) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      end_conn(d, c, "error");
      return;
    }
    c.inner = sv[0];
    fcntl(c.inner, F_SETFL, O_NONBLOCK);
    line_fd = sv[1];
  } else {
    c.out.clear();  // login answers not yet sent are dropped: the line is the relayer's now
  }
  bool started = start_relayer(d, c, line_fd);
  if (c.telnet) close(line_fd);
  if (!started) {
    end_conn(d, c, "error");
  }
}

std::string end_of(int status) {
  if (WIFEXITED(status)) return "exit:" + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal:" + std::to_string(WTERMSIG(status));
  return "ended";
}

bool call_done(const Conn& c) {
  if (!c.reaped) return false;
  if (!c.telnet) return true;
  return (c.inner_eof && c.out.empty()) || c.caller_eof || now() - c.reaped_at > kFlushAfterEnd;
}

// What the relayer booked for the call in NET.LOG, when it named its partner.
DoorCallBooks books_of_call(const Door& d, const Conn& c, time_t started) {
  DoorCallBooks books;
  if (c.node >= 0) {
    const std::string path = door_net_log_path(d.dir);
    std::string text;
    bool read = read_net_log(path, text);
    for (int tries = 0; !read && !path.empty() && errno == EACCES && tries < 20; ++tries) {
      os_sleep(0.01);  // another line is writing it
      read = read_net_log(path, text);
    }
    if (read) books = door_books_in_net_log(text, c.node, started);
  }
  if (!books.found && c.refused)
    books.result = c.new_link ? "new-link-refused" : c.unknown ? "unknown-node" : "bad-password";
  return books;
}

void finish_call(Door& d, Conn& c) {
  if (c.console_fd >= 0) read_console(c);
  if (c.term_sent) {
    // A call ended by the door: nothing of its group may outlive it, so that
    // the instance's next run (its recovery) finds every file at rest.
    kill(-c.pid, SIGKILL);
    for (int i = 0; i < 100 && kill(-c.pid, 0) == 0; ++i) os_sleep(0.05);
  }
  const time_t started = time(nullptr) - static_cast<time_t>(now() - c.start) - 1;
  const DoorCallBooks books = books_of_call(d, c, started);
  // A caller the relayer accepted is identified; one it never named, or
  // whose password it refused, failed, unless the door itself ended the call.
  if (c.node >= 0 && !c.refused)
    address_identified(d.addresses, c.address);
  else if (!c.ended_by_door)
    address_failed(d.addresses, c.address, now());
  const int instance = c.instance;
  end_conn(d, c, end_of(c.status), books);
  note_journal(d, instance);
}

// --- telnet calls ------------------------------------------------------------------------

void caller_gone(Conn& c) {
  c.caller_eof = true;
  if (c.inner >= 0) shutdown(c.inner, SHUT_WR);
}

void pump_from_caller(Conn& c) {
  uint8_t buf[kReadPiece];
  ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    caller_gone(c);
    return;
  }
  c.bytes_in += static_cast<uint64_t>(n);
  std::vector<uint8_t> data, reply;
  telnet_decode(c.tc, buf, static_cast<size_t>(n), data, reply);
  c.to_relayer.append(data.begin(), data.end());
  c.out.append(reply.begin(), reply.end());
}

void pump_from_relayer(Conn& c) {
  uint8_t buf[kReadPiece];
  ssize_t n = read(c.inner, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    c.inner_eof = true;
    return;
  }
  std::vector<uint8_t> enc;
  telnet_encode(c.tc, buf, static_cast<size_t>(n), enc);
  c.out.append(enc.begin(), enc.end());
}

void pump_to_relayer(Conn& c) {
  while (!c.to_relayer.empty()) {
    ssize_t n = send(c.inner, c.to_relayer.data(), c.to_relayer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      c.to_relayer.clear();
      c.inner_eof = true;
      return;
    }
    c.to_relayer.erase(0, static_cast<size_t>(n));
  }
}

// --- login -----------------------------------------------------------------------------------

// What a person at a telnet terminal typed, as it is shown back: printable
// text, a line end for CR, a rub-out for a backspace; nothing else.
std::string echo_of(Conn& c, const std::string& typed) {
  std::string shown;
  for (char ch : typed) {
    const unsigned char b = static_cast<unsigned char>(ch);
    const bool after_cr = c.echo_cr;
    c.echo_cr = b == '\r';
    if (b == '\r') {
      shown += "\r\n";
    } else if ((b == '\n' || b == 0) && after_cr) {
      continue;  // the rest of the line end
    } else if (b == 8 || b == 127) {
      shown += "\b \b";
    } else if (b >= 32 && b < 127) {
      shown += ch;
    }
  }
  return shown;
}

void login_input(Door& d, Conn& c) {
  uint8_t buf[kReadPiece];
  ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    end_conn(d, c, "gone");
    return;
  }
  c.bytes_in += static_cast<uint64_t>(n);
  std::string data;
  if (c.telnet) {
    std::vector<uint8_t> plain, reply;
    telnet_decode(c.tc, buf, static_cast<size_t>(n), plain, reply);
    if (c.out.size() + reply.size() <= kLoginOutMax) c.out.append(reply.begin(), reply.end());
    data.assign(plain.begin(), plain.end());
  } else {
    data.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  // A telnet terminal that let the door echo shows what its person types; a
  // calling relayer refuses the echo and sees nothing of its own bytes.
  if (c.telnet && c.tc.echo_out) queue_login_out(c, echo_of(c, data));
  std::string reply;
  LogonStep step = logon_take(c.logon, data.data(), data.size(), now(), reply);
  if (step == LOGON_IDENTIFIED) {
    flush_out(c);
    hand_over(d, c);
    return;
  }
  queue_login_out(c, reply);
}

// --- signals and children ------------------------------------------------------------------------

void begin_stop(Door& d) {
  if (d.stopping) {
    d.grace_end = now();  // a second request: end the calls now
    return;
  }
  d.stopping = true;
  d.grace_end = now() + d.o.grace;
  sd_notify(0, "STOPPING=1");
  for (int fd : d.listen_fds) close(fd);
  d.listen_fds.clear();
  for (auto& c : d.conns)
    if (c->phase == PHASE_LOGIN && c->fd >= 0) {
      end_conn(d, *c, "stopped");
    }
  log_line(d, "stopping: " + std::to_string(d.busy.size()) + " calls running, grace " +
                  std::to_string(static_cast<int>(d.o.grace)) + " s");
}

void reap(Door& d) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    for (auto& c : d.conns)
      if (c->pid == pid && !c->reaped) {
        c->reaped = true;
        c->status = status;
        c->reaped_at = now();
      }
  }
}

void take_signals(Door& d) {
  struct signalfd_siginfo si;
  while (read(d.sig_fd, &si, sizeof si) == sizeof si) {
    if (si.ssi_signo == SIGCHLD) reap(d);
    if (si.ssi_signo == SIGHUP) open_log(d);
    if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) begin_stop(d);
  }
}

// Ends a call: SIGTERM to its process group, SIGKILL later.
void end_call(Conn& c, double t) {
  if (c.phase != PHASE_CALL || c.reaped || c.fd < 0) return;
  c.ended_by_door = true;
  if (!c.term_sent) {
    kill(-c.pid, SIGTERM);
    c.term_sent = true;
    c.kill_at = t + kKillAfter;
  } else if (!c.kill_sent && t >= c.kill_at) {
    kill(-c.pid, SIGKILL);
    c.kill_sent = true;
  }
}

// After the grace time every call ends; before it, those past the call limit.
void end_calls(Door& d) {
  const double t = now();
  const bool all = d.stopping && t >= d.grace_end;
  for (auto& c : d.conns)
    if (all || c->term_sent || t - c->start >= d.o.call_limit) end_call(*c, t);
}

// --- start-up ------------------------------------------------------------------------------------

std::string socket_name(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "-";
  return name_of(ss, len);
}

int open_listener(const std::string& where) {
  std::string host, port;
  split_host_port(where, host, port);
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host == "*" ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    fprintf(stderr, "relayer-door: %s: no such address\n", where.c_str());
    return -1;
  }
  int fd = -1;
  for (struct addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) fprintf(stderr, "relayer-door: cannot listen on %s: %s\n", where.c_str(), strerror(errno));
  return fd;
}

// Descriptors 0, 1 and 2 that are the connection `fd` (inetd hands it over
// as all three, a systemd unit with StandardInput=socket as 0 and maybe 1 and
// 2) become /dev/null, so that nothing the door prints can reach the caller.
void keep_stdio_off(Door& d, int fd) {
  struct stat line, s;
  if (fstat(fd, &line) != 0) return;
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int k = 0; k < 3 && null_fd >= 0; ++k) {
    if (fstat(k, &s) != 0 || s.st_dev != line.st_dev || s.st_ino != line.st_ino) continue;
    dup2(null_fd, k);  // dup2 clears close-on-exec on k
    if (k == 2) d.log_to_stderr = false;
  }
  if (null_fd >= 0) close(null_fd);
}

// The descriptor 0 that inetd hands over is moved out of the way.
int take_inetd_connection(Door& d) {
  struct stat s0;
  if (fstat(0, &s0) != 0 || !S_ISSOCK(s0.st_mode)) {
    fprintf(stderr, "relayer-door: --inetd: descriptor 0 is not a socket\n");
    return -1;
  }
  int fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return -1;
  keep_stdio_off(d, fd);
  return fd;
}

// The sockets systemd passed (socket activation): listening ones stand for
// --listen; one connection (a socket unit with Accept=yes) is served as with
// --inetd. False with one line said when they are neither.
bool take_systemd_sockets(Door& d, int& connection) {
  connection = -1;
  const int n = sd_listen_fds(1);  // 1: the relayers do not see LISTEN_FDS
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; ++fd) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (d.o.inetd) {
      close(fd);  // the connection is descriptor 0
      continue;
    }
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) > 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);  // accept_all takes what is queued
      d.listen_fds.push_back(fd);
    } else if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 0) > 0 && connection < 0) {
      connection = fd;
    } else {
      fprintf(stderr, "relayer-door: descriptor %d from systemd is no stream socket\n", fd);
      return false;
    }
  }
  if (connection >= 0 && !d.listen_fds.empty()) {
    fprintf(stderr, "relayer-door: systemd passed a connection and listening sockets: give one kind\n");
    return false;
  }
  return true;
}

// The system's folder (with its CONFIG.DAT: the relayer would end every call
// at once without its configuration), the relayer to run and the folder for
// the consoles; false with a message when one is missing.
bool open_system(Door& d, const DoorOptions& o) {
  d.dir = o.system_dir;
  if (d.dir.empty() || d.dir.back() != '/') d.dir += '/';
  d.dir_fd = open(d.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.dir_fd < 0) {
    fprintf(stderr, "relayer-door: --system %s: %s\n", o.system_dir.c_str(), strerror(errno));
    return false;
  }
  const int config = plain_open(d.dir + "CONFIG.DAT");
  if (config < 0) {
    fprintf(stderr, "relayer-door: --system %s: no CONFIG.DAT there (%s)\n", o.system_dir.c_str(), strerror(errno));
    return false;
  }
  dos_close(config);
  d.relayer = o.relayer.empty() ? own_program_dir() + "relayer" : o.relayer;
  if (access(d.relayer.c_str(), X_OK) != 0) {
    fprintf(stderr, "relayer-door: no relayer at %s\n", d.relayer.c_str());
    return false;
  }
  if (!o.console_dir.empty()) {
    d.console_dir_fd = open(o.console_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.console_dir_fd < 0) {
      fprintf(stderr, "relayer-door: --console-dir %s: %s\n", o.console_dir.c_str(), strerror(errno));
      return false;
    }
  }
  return true;
}

// The relayer's environment: the PATH it looks for transfer programs on,
// from the door's own environment only the operator's time zone and network
// choice, and whether a caller may agree a new link. No BBS: the relayer
// hangs the line up at its end.
void relayer_environment(Door& d, const DoorOptions& o) {
  d.base_env.push_back("PATH=" + (o.path.empty() ? door_default_path() : o.path));
  for (const char* name : {"TZ", "QUOR_NET"})
    if (const char* v = getenv(name)) d.base_env.push_back(std::string(name) + "=" + v);
  d.base_env.push_back(std::string("QUOR_NEW_LINKS=") + (o.new_links ? "agree" : "refuse"));
}

// The children's ends and the stop signals come through one descriptor; a
// caller gone is a failed write, not the door's end.
bool take_door_signals(Door& d) {
  signal(SIGPIPE, SIG_IGN);
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  d.sig_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  return d.sig_fd >= 0;
}

// One connection, from inetd (standard input) or from systemd (`passed`):
// the door serves it and ends; no status page then.
bool take_one_connection(Door& d, const DoorOptions& o, int passed) {
  if (!o.status.empty()) {
    fprintf(stderr, "relayer-door: --status: systemd passed one connection, and the door ends after it\n");
    return false;
  }
  int fd = o.inetd ? take_inetd_connection(d) : passed;
  if (fd < 0) return false;
  if (!o.inetd) keep_stdio_off(d, fd);
  // The relayer gets the connection blocking (start_relayer); the door's
  // own reads and writes carry their flags.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  add_handed_conn(d, fd);
  return true;
}

// The listening sockets (systemd's, or the one of --listen), each named on
// standard output.
bool open_listeners(Door& d, const DoorOptions& o) {
  if (d.listen_fds.empty()) {
    int fd = open_listener(o.listen);
    if (fd < 0) return false;
    d.listen_fds.push_back(fd);
  }
  for (int fd : d.listen_fds) {
    d.listen_names.push_back(socket_name(fd));
    printf("listening on %s\n", d.listen_names.back().c_str());
  }
  return true;
}

bool open_status_page(Door& d, const DoorOptions& o) {
  std::string error;
  d.page = status_page_open({o.status, o.status_public, d.dir}, error);
  if (!d.page) {
    fprintf(stderr, "relayer-door: %s\n", error.c_str());
    return false;
  }
  printf("status page on http://%s/\n", status_page_address(*d.page).c_str());
  return true;
}

bool start_door(Door& d, const DoorOptions& o) {
  d.o = o;
  if (!open_system(d, o) || !open_log(d)) return false;
  d.addresses.limits = {o.per_address, o.address_failures, o.address_pause};
  relayer_environment(d, o);
  for (int k = o.first_instance; k <= o.last_instance; ++k) note_journal(d, k);
  if (!take_door_signals(d)) return false;
  int passed = -1;
  if (!take_systemd_sockets(d, passed)) return false;
  if (o.inetd || passed >= 0) {
    if (!take_one_connection(d, o, passed)) return false;
    sd_notify(0, "READY=1");
    return true;
  }
  if (!open_listeners(d, o)) return false;
  if (!o.status.empty() && !open_status_page(d, o)) return false;
  fflush(stdout);
  sd_notify(0, "READY=1");
  return true;
}

bool below_max(const Door& d) { return d.open_conns < d.o.max_connections; }

void accept_all(Door& d, int listen_fd) {
  while (below_max(d)) {
    struct sockaddr_storage ss = {};
    socklen_t len = sizeof ss;
    // Blocking, as the relayer gets it: the door's own reads and writes on
    // it never wait.
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;  // that connection is gone
      // Out of descriptors or memory: the connection stays queued, and
      // polling for it again at once would spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) d.accept_pause = now() + 0.5;
      return;
    }
    add_conn(d, fd, ss, len);
  }
}

// --- the loop ------------------------------------------------------------------------------------

// Connections that are over leave the list, finished calls first.
void sweep(Door& d) {
  for (auto it = d.conns.begin(); it != d.conns.end();) {
    Conn& c = **it;
    if (c.fd >= 0 && c.phase == PHASE_CALL && call_done(c)) finish_call(d, c);
    if (c.fd < 0)
      it = d.conns.erase(it);
    else
      ++it;
  }
}

// Closes the connections whose login time is up and ends the calls past
// their time; returns when the loop must look again at the latest.
double keep_time(Door& d) {
  const double t = now();
  double wake = t + 3600;
  for (auto& cp : d.conns) {
    Conn& c = *cp;
    if (c.fd < 0) continue;
    if (c.phase == PHASE_LOGIN) {
      if (t - c.start >= d.o.login_timeout) {
        address_failed(d.addresses, c.address, t);
        end_conn(d, c, "timeout");
        continue;
      }
      wake = std::min(wake, c.start + d.o.login_timeout);
    } else {
      if (c.reaped) wake = std::min(wake, c.reaped_at + kFlushAfterEnd);
      if (!c.reaped && !c.term_sent) wake = std::min(wake, c.start + d.o.call_limit);
      if (c.term_sent && !c.kill_sent) wake = std::min(wake, c.kill_at);
    }
  }
  end_calls(d);
  if (d.stopping) wake = std::min(wake, std::max(d.grace_end, t + 0.05));
  if (!d.listen_fds.empty() && t < d.accept_pause) wake = std::min(wake, d.accept_pause);
  if (t >= d.next_prune) {
    address_prune(d.addresses, t);
    d.next_prune = t + kPruneEvery;
  }
  return wake;
}

// What each poll entry stands for: the connection (null: the door's own) and
// which of its descriptors.
enum Watch { WATCH_SIGNALS, WATCH_LISTENER, WATCH_CALLER, WATCH_INNER, WATCH_CONSOLE, WATCH_STATUS };
struct Watched {
  Conn* conn;
  Watch what;
};

void watch_conns(Door& d, std::vector<struct pollfd>& fds, std::vector<Watched>& who) {
  for (auto& cp : d.conns) {
    Conn& c = *cp;
    if (c.fd < 0) continue;
    if (c.phase == PHASE_LOGIN) {
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      who.push_back({&c, WATCH_CALLER});
      continue;
    }
    if (c.console_fd >= 0) {
      fds.push_back({c.console_fd, POLLIN, 0});
      who.push_back({&c, WATCH_CONSOLE});
    }
    if (!c.telnet) continue;
    short ev = 0;
    if (!c.caller_eof && c.to_relayer.size() < kPumpMax && c.out.size() < kPumpMax) ev |= POLLIN;
    if (!c.caller_eof && !c.out.empty()) ev |= POLLOUT;
    if (ev) {
      fds.push_back({c.fd, ev, 0});
      who.push_back({&c, WATCH_CALLER});
    }
    if (c.inner >= 0) {
      short iev = 0;
      if (!c.inner_eof && c.out.size() < kPumpMax) iev |= POLLIN;
      if (!c.to_relayer.empty() && !c.inner_eof) iev |= POLLOUT;
      if (iev) {
        fds.push_back({c.inner, iev, 0});
        who.push_back({&c, WATCH_INNER});
      }
    }
  }
}

void serve(Door& d, Conn& c, Watch what, short revents) {
  if (c.fd < 0) return;
  if (what == WATCH_CONSOLE) {
    if (c.console_fd >= 0) read_console(c);
  } else if (c.phase == PHASE_LOGIN) {
    if (revents & POLLOUT) flush_out(c);
    if (revents & (POLLIN | POLLHUP | POLLERR)) login_input(d, c);
  } else if (what == WATCH_CALLER) {
    if (revents & POLLOUT) flush_out(c);
    if (revents & POLLIN)
      pump_from_caller(c);
    else if (revents & (POLLHUP | POLLERR))
      caller_gone(c);  // gone while the door had bytes for it, or could take none
    if (c.caller_eof) c.out.clear();
    if (!c.to_relayer.empty() && c.inner >= 0) pump_to_relayer(c);
    flush_out(c);
  } else if (what == WATCH_INNER && c.inner >= 0) {
    if (revents & POLLOUT) pump_to_relayer(c);
    if (revents & (POLLIN | POLLHUP | POLLERR)) pump_from_relayer(c);
    flush_out(c);
  }
}

// The door now, for its status page.
DoorView door_view(const Door& d) {
  DoorView v;
  const int64_t wall = static_cast<int64_t>(time(nullptr));
  for (const auto& cp : d.conns) {
    const Conn& c = *cp;
    if (c.fd < 0 || c.phase != PHASE_CALL) continue;
    v.calls.push_back({c.instance, c.peer, wall - static_cast<int64_t>(now() - c.start), c.node, c.telnet, c.pid});
  }
  v.journals = d.pending;
  v.first_instance = d.o.first_instance;
  v.last_instance = d.o.last_instance;
  v.connections = d.open_conns;
  v.stopping = d.stopping;
  v.listening = d.listen_names;
  return v;
}

}  // namespace

int door_node_in_console(const std::string& line) {
  static const char kLead[] = "Connected to ";
  size_t at = line.find(kLead);
  if (at == std::string::npos) return -1;
  size_t sign = line.find('@', at);
  size_t comma = line.find(',', at);
  if (sign == std::string::npos || (comma != std::string::npos && comma < sign)) return -1;
  long v = 0;
  size_t i = sign + 1;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && v <= 65535; ++i) v = v * 10 + (line[i] - '0');
  if (i == sign + 1 || v > 65535) return -1;
  return static_cast<int>(v);
}

unsigned door_instance_port(const std::string& dir, int instance) {
  std::string d = dir;
  if (!d.empty() && d.back() != '/') d += '/';
  uint8_t port = 1;
  int h = plain_open(d + "CONFIG.DAT");
  if (h < 0) return 1;
  uint8_t b[kConfigSize] = {};
  dos_read(h, b, kConfigSize);
  dos_close(h);
  port = b[CFG_COM_PORT];
  h = plain_open(d + "CONFIG.OVR");
  if (h >= 0) {
    const long need = static_cast<long>(instance) * static_cast<long>(kOverrideSize);
    if (dos_length(h) >= need) {
      uint8_t r[kOverrideSize] = {};
      dos_seek(h, need - static_cast<long>(kOverrideSize), SEEK_SET);
      dos_read(h, r, kOverrideSize);
      port = r[OVR_COM_PORT];
    }
    dos_close(h);
  }
  // The relayer's line of port p is QUOR_COM<p>, counted as a 16-bit index
  // from 0, so port 0 is the one after 65535.
  return static_cast<unsigned>(static_cast<uint16_t>(port - 1u)) + 1u;
}

// What the door waits on this time round: the signals, the listeners while
// a caller may come, the status page and the connections. The time the
// status page wants to run (`wake` without one).
double watch_all(Door& d, double wake, std::vector<struct pollfd>& fds, std::vector<Watched>& who) {
  fds.clear();
  who.clear();
  fds.push_back({d.sig_fd, POLLIN, 0});
  who.push_back({nullptr, WATCH_SIGNALS});
  if (below_max(d) && now() >= d.accept_pause)
    for (int fd : d.listen_fds) {
      fds.push_back({fd, POLLIN, 0});
      who.push_back({nullptr, WATCH_LISTENER});
    }
  // The status page's library: one descriptor, and a time of its own.
  double page_wake = wake;
  if (d.page) {
    fds.push_back({status_page_fd(*d.page), POLLIN, 0});
    who.push_back({nullptr, WATCH_STATUS});
    page_wake = status_page_wake(*d.page);
  }
  watch_conns(d, fds, who);
  return page_wake;
}

// Serves what the wait found ready; true when the status page has something
// to do.
bool serve_ready(Door& d, const std::vector<struct pollfd>& fds, const std::vector<Watched>& who) {
  bool page_due = false;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    if (who[i].what == WATCH_STATUS)
      page_due = true;
    else if (who[i].what == WATCH_SIGNALS)
      take_signals(d);
    else if (who[i].what == WATCH_LISTENER) {
      // Not when a signal in this same pass closed the listeners.
      if (std::find(d.listen_fds.begin(), d.listen_fds.end(), fds[i].fd) != d.listen_fds.end())
        accept_all(d, fds[i].fd);
    } else
      serve(d, *who[i].conn, who[i].what, fds[i].revents);
  }
  return page_due;
}

void close_door(Door& d) {
  status_page_close(d.page);
  for (auto& c : d.conns) close_conn(d, *c);
  for (int fd : d.listen_fds) close(fd);
  if (d.log_fd >= 0) close(d.log_fd);
  if (d.console_dir_fd >= 0) close(d.console_dir_fd);
  close(d.sig_fd);
  close(d.dir_fd);
}

int door_run(const DoorOptions& o) {
  Door d;
  if (!start_door(d, o)) return 1;
  const bool one_connection = d.listen_fds.empty();  // --inetd, or a connection from systemd
  std::vector<struct pollfd> fds;
  std::vector<Watched> who;
  for (;;) {
    sweep(d);
    if (d.stopping && d.conns.empty()) break;
    if (one_connection && d.conns.empty()) break;
    const double wake = keep_time(d);
    // What keep_time closed leaves at once, so that its slot is free for the
    // next caller now, not at the next wake-up.
    sweep(d);
    const double page_wake = watch_all(d, wake, fds, who);
    int ms = static_cast<int>(std::ceil(std::max(0.0, std::min(wake, page_wake) - now()) * 1000));
    int n = poll(fds.data(), fds.size(), ms);
    if (n < 0 && errno != EINTR) break;
    bool page_due = d.page && now() >= page_wake;
    if (n > 0 && serve_ready(d, fds, who)) page_due = true;
    if (page_due) status_page_run(*d.page, door_view(d));
  }
  close_door(d);
  return 0;
}
