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
// either of them lives.
constexpr int kChildLineFd = 3;
constexpr int kChildLockFd = 4;

// Bounds. What a caller sends before it is identified is read in pieces of
// this size and never kept beyond the login core's small tail; the door's
// answers waiting for a caller that does not read are capped (a caller that
// reads nothing misses prompts, never makes the door hold more).
constexpr size_t kReadPiece = 4096;
constexpr size_t kLoginOutMax = 1024;
// Each direction of a telnet call waits in at most this much before the door
// stops reading its source.
constexpr size_t kPumpMax = 16384;
// A console line of the relayer longer than this is cut; only the connected
// line is looked at.
constexpr size_t kConsoleLineMax = 512;
// After the grace time the calls get SIGTERM, and this long later SIGKILL.
constexpr double kKillAfter = 5;
// A finished relayer's line: what the door still has to pass on to a telnet
// caller goes out within this time or not at all.
constexpr double kFlushAfterEnd = 5;

const char kBusyLine[] = "\r\nAll lines are busy. Call again later.\r\n";

enum Phase { PHASE_LOGIN, PHASE_CALL };

struct Conn {
  int fd = -1;
  std::string peer;
  double start = 0;
  Phase phase = PHASE_LOGIN;
  LogonDoor logon;
  bool telnet = false;
  TelnetCodec tc;
  std::string out;  // to the caller: login answers, then (telnet) the relayer's bytes encoded
  uint64_t bytes_in = 0, bytes_out = 0;
  // The call.
  int instance = 0;
  int lock_fd = -1;
  pid_t pid = -1;
  int console_fd = -1;
  std::string console_line;
  int node = -1;
  bool reaped = false;
  int status = 0;
  double reaped_at = 0;
  bool term_sent = false, kill_sent = false;
  double kill_at = 0;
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
  int listen_fd = -1;
  int sig_fd = -1;
  int log_fd = -1;
  bool log_to_stderr = true;
  std::list<std::unique_ptr<Conn>> conns;
  std::set<int> busy;     // instances in a call of this door
  std::set<int> pending;  // instances whose last run left a journal: used first
  bool stopping = false;
  double grace_end = 0;
  double accept_pause = 0;  // out of descriptors or memory: accepting waits until then
};

double now() { return os_monotonic(); }

std::string ext_of(int instance) {
  char b[8];
  snprintf(b, sizeof b, "%03d", instance);
  return b;
}

// --- the log -------------------------------------------------------------------

void open_log(Door& d) {
  if (d.o.log_file.empty()) return;
  int fd = open(d.o.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd < 0) {
    fprintf(stderr, "relayer-door: cannot open the log %s: %s\n", d.o.log_file.c_str(), strerror(errno));
    return;
  }
  if (d.log_fd >= 0) close(d.log_fd);
  d.log_fd = fd;
}

void write_all_fd(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

void log_line(Door& d, const std::string& text) {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  const std::string line = std::string(stamp) + " " + text + "\n";
  if (d.log_fd >= 0) write_all_fd(d.log_fd, line);
  if (d.log_to_stderr) write_all_fd(2, line);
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

std::string end_text(const Conn& c, const std::string& end) {
  uint64_t in = 0, out = 0;
  wire_bytes(c, in, out);
  char text[512];
  snprintf(text, sizeof text, "peer=%s instance=%s end=%s node=%s seconds=%.1f in=%llu out=%llu", c.peer.c_str(),
           c.instance ? std::to_string(c.instance).c_str() : "-", end.c_str(),
           c.node >= 0 ? std::to_string(c.node).c_str() : "-", now() - c.start, static_cast<unsigned long long>(in),
           static_cast<unsigned long long>(out));
  return text;
}

// --- connections ------------------------------------------------------------------

std::string peer_name(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "-";
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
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
  if (c.fd >= 0) close(c.fd);
  if (c.lock_fd >= 0) close(c.lock_fd);
  c.inner = c.console_fd = c.fd = c.lock_fd = -1;
  if (c.instance) d.busy.erase(c.instance);
}

// The connection is over: closed first, so that its line in the log means
// that nothing of it is left, then logged.
void end_conn(Door& d, Conn& c, const std::string& end) {
  const std::string text = end_text(c, end);
  close_conn(d, c);
  log_line(d, text);
}

void add_conn(Door& d, int fd) {
  // What the door and the relayer send goes at once, not held back for the
  // caller's acknowledgement of the bytes before (fails harmlessly off TCP).
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->peer = peer_name(fd);
  c->start = now();
  c->telnet = d.o.telnet;
  if (c->telnet) {
    std::vector<uint8_t> start = telnet_codec_start(c->tc, TELNET_SERVER);
    c->out.assign(start.begin(), start.end());
  }
  std::string reply;
  logon_start(c->logon, c->start, reply);
  queue_login_out(*c, reply);
  d.conns.push_back(std::move(c));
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
    const std::string name = "relayer-door." + ext_of(k) + ".lock";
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
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        int node = door_node_in_console(c.console_line);
        if (node >= 0) c.node = node;
        c.console_line.clear();
      } else if (c.console_line.size() < kConsoleLineMax) {
        c.console_line += buf[i];
      }
    }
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

void finish_call(Door& d, Conn& c) {
  if (c.console_fd >= 0) read_console(c);
  if (c.term_sent) {
    // A call ended by the door: nothing of its group may outlive it, so that
    // the instance's next run (its recovery) finds every file at rest.
    kill(-c.pid, SIGKILL);
    for (int i = 0; i < 100 && kill(-c.pid, 0) == 0; ++i) os_sleep(0.05);
  }
  const int instance = c.instance;
  end_conn(d, c, end_of(c.status));
  note_journal(d, instance);
}

// --- telnet calls ------------------------------------------------------------------------

void pump_from_caller(Conn& c) {
  uint8_t buf[kReadPiece];
  ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    c.caller_eof = true;
    if (c.inner >= 0) shutdown(c.inner, SHUT_WR);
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
  if (d.listen_fd >= 0) close(d.listen_fd);
  d.listen_fd = -1;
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

int open_listener(const std::string& where, std::string& shown) {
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
  if (fd < 0) {
    fprintf(stderr, "relayer-door: cannot listen on %s: %s\n", where.c_str(), strerror(errno));
    return -1;
  }
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char h[NI_MAXHOST], p[NI_MAXSERV];
  getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, h, sizeof h, p, sizeof p, NI_NUMERICHOST | NI_NUMERICSERV);
  shown = ss.ss_family == AF_INET6 ? std::string("[") + h + "]:" + p : std::string(h) + ":" + p;
  return fd;
}

// The descriptor 0 that inetd hands over is moved out of the way; 0, 1 and
// (when it is the connection too) 2 become /dev/null, so that nothing the
// door prints can reach the caller.
int take_inetd_connection(Door& d) {
  struct stat s0, s2;
  if (fstat(0, &s0) != 0 || !S_ISSOCK(s0.st_mode)) {
    fprintf(stderr, "relayer-door: --inetd: descriptor 0 is not a socket\n");
    return -1;
  }
  const bool err_is_line = fstat(2, &s2) == 0 && s2.st_dev == s0.st_dev && s2.st_ino == s0.st_ino;
  int fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return -1;
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    if (err_is_line) dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
  }
  d.log_to_stderr = !err_is_line;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

bool start_door(Door& d, const DoorOptions& o) {
  d.o = o;
  d.dir = o.system_dir;
  if (d.dir.empty() || d.dir.back() != '/') d.dir += '/';
  d.dir_fd = open(d.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.dir_fd < 0) {
    fprintf(stderr, "relayer-door: --system %s: %s\n", o.system_dir.c_str(), strerror(errno));
    return false;
  }
  d.relayer = o.relayer.empty() ? own_program_dir() + "relayer" : o.relayer;
  if (access(d.relayer.c_str(), X_OK) != 0) {
    fprintf(stderr, "relayer-door: no relayer at %s\n", d.relayer.c_str());
    return false;
  }
  // The relayer's environment: the PATH it looks for transfer programs on,
  // and from the door's own environment only the operator's time zone and
  // network choice. No BBS: the relayer hangs the line up at its end.
  d.base_env.push_back("PATH=" + o.path);
  for (const char* name : {"TZ", "QUOR_NET"})
    if (const char* v = getenv(name)) d.base_env.push_back(std::string(name) + "=" + v);
  for (int k = o.first_instance; k <= o.last_instance; ++k) note_journal(d, k);
  signal(SIGPIPE, SIG_IGN);
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  d.sig_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (d.sig_fd < 0) return false;
  if (o.inetd) {
    int fd = take_inetd_connection(d);
    if (fd < 0) return false;
    open_log(d);
    add_conn(d, fd);
    return true;
  }
  open_log(d);
  std::string shown;
  d.listen_fd = open_listener(o.listen, shown);
  if (d.listen_fd < 0) return false;
  printf("listening on %s\n", shown.c_str());
  fflush(stdout);
  return true;
}

void accept_all(Door& d) {
  while (d.listen_fd >= 0 && static_cast<int>(d.conns.size()) < d.o.max_connections) {
    int fd = accept4(d.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;  // that connection is gone
      // Out of descriptors or memory: the connection stays queued, and
      // polling for it again at once would spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) d.accept_pause = now() + 0.5;
      return;
    }
    add_conn(d, fd);
  }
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

int door_run(const DoorOptions& o) {
  Door d;
  if (!start_door(d, o)) return 1;
  std::vector<struct pollfd> fds;
  std::vector<std::pair<Conn*, int>> who;  // per poll entry: the connection and what it is (0 fd, 1 inner, 2 console)
  for (;;) {
    // Connections that are over leave the list.
    for (auto it = d.conns.begin(); it != d.conns.end();) {
      Conn& c = **it;
      if (c.fd >= 0 && c.phase == PHASE_CALL && call_done(c)) finish_call(d, c);
      if (c.fd < 0)
        it = d.conns.erase(it);
      else
        ++it;
    }
    if (d.stopping && d.conns.empty()) break;
    if (o.inetd && d.conns.empty()) break;
    const double t = now();
    double wake = t + 3600;
    for (auto& cp : d.conns) {
      Conn& c = *cp;
      if (c.phase == PHASE_LOGIN) {
        if (t - c.start >= o.login_timeout) {
          end_conn(d, c, "timeout");
          continue;
        }
        wake = std::min(wake, c.start + o.login_timeout);
      } else {
        if (c.reaped) wake = std::min(wake, c.reaped_at + kFlushAfterEnd);
        if (!c.reaped && !c.term_sent) wake = std::min(wake, c.start + o.call_limit);
        if (c.term_sent && !c.kill_sent) wake = std::min(wake, c.kill_at);
      }
    }
    end_calls(d);
    if (d.stopping) wake = std::min(wake, std::max(d.grace_end, t + 0.05));
    fds.clear();
    who.clear();
    fds.push_back({d.sig_fd, POLLIN, 0});
    who.emplace_back(nullptr, 0);
    const bool accepting =
        d.listen_fd >= 0 && static_cast<int>(d.conns.size()) < o.max_connections && t >= d.accept_pause;
    if (d.listen_fd >= 0 && t < d.accept_pause) wake = std::min(wake, d.accept_pause);
    if (accepting) {
      fds.push_back({d.listen_fd, POLLIN, 0});
      who.emplace_back(nullptr, 1);
    }
    for (auto& cp : d.conns) {
      Conn& c = *cp;
      if (c.fd < 0) continue;
      if (c.phase == PHASE_LOGIN) {
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        who.emplace_back(&c, 0);
        continue;
      }
      if (c.console_fd >= 0) {
        fds.push_back({c.console_fd, POLLIN, 0});
        who.emplace_back(&c, 2);
      }
      if (!c.telnet) continue;
      short ev = 0;
      if (!c.caller_eof && c.to_relayer.size() < kPumpMax) ev |= POLLIN;
      if (!c.caller_eof && !c.out.empty()) ev |= POLLOUT;
      if (ev) {
        fds.push_back({c.fd, ev, 0});
        who.emplace_back(&c, 0);
      }
      if (c.inner >= 0) {
        short iev = 0;
        if (!c.inner_eof && c.out.size() < kPumpMax) iev |= POLLIN;
        if (!c.to_relayer.empty() && !c.inner_eof) iev |= POLLOUT;
        if (iev) {
          fds.push_back({c.inner, iev, 0});
          who.emplace_back(&c, 1);
        }
      }
    }
    int ms = static_cast<int>(std::ceil(std::max(0.0, wake - now()) * 1000));
    int n = poll(fds.data(), fds.size(), ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Conn* c = who[i].first;
      const int what = who[i].second;
      if (!c) {
        if (what == 0) take_signals(d);
        if (what == 1) accept_all(d);
        continue;
      }
      if (c->fd < 0) continue;
      if (what == 2) {
        if (c->console_fd >= 0) read_console(*c);
      } else if (c->phase == PHASE_LOGIN) {
        if (fds[i].revents & POLLOUT) flush_out(*c);
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) login_input(d, *c);
      } else if (what == 0) {
        if (fds[i].revents & POLLOUT) flush_out(*c);
        if (fds[i].revents & POLLIN) {
          pump_from_caller(*c);
        } else if (fds[i].revents & (POLLHUP | POLLERR)) {
          c->caller_eof = true;  // gone while the door had bytes for it, or could take none
          if (c->inner >= 0) shutdown(c->inner, SHUT_WR);
        }
        if (c->caller_eof) c->out.clear();
        if (!c->to_relayer.empty() && c->inner >= 0) pump_to_relayer(*c);
        flush_out(*c);
      } else if (what == 1 && c->inner >= 0) {
        if (fds[i].revents & POLLOUT) pump_to_relayer(*c);
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) pump_from_relayer(*c);
        flush_out(*c);
      }
    }
  }
  for (auto& c : d.conns) close_conn(d, *c);
  if (d.listen_fd >= 0) close(d.listen_fd);
  if (d.log_fd >= 0) close(d.log_fd);
  close(d.sig_fd);
  close(d.dir_fd);
  return 0;
}
