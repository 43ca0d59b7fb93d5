#include "os/line_driver.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "os/console.h"
#include "os/idle.h"
#include "os/os_clock.h"

LineDriver line_driver;
volatile sig_atomic_t line_hangup_signalled = 0;

namespace {

void on_hangup_signal(int) { line_hangup_signalled = 1; }

LineDriver& ld = line_driver;

struct RegisteredKind {
  std::string prefix;
  const LineKindOps* ops;
};
std::vector<RegisteredKind>& registered_kinds() {
  static std::vector<RegisteredKind> kinds;
  return kinds;
}

bool is_registered() { return ld.kind == LINE_REGISTERED && ld.registered; }
size_t registered_unsent() { return is_registered() ? ld.ops->unsent(ld.registered) : 0; }
bool output_pending() { return ld.out_len > 0 || registered_unsent() > 0; }

// A registered line's descriptor can change (a hang-up, a new connection).
void refresh_registered_fd() {
  if (is_registered()) ld.in_fd = ld.out_fd = ld.ops->fd(ld.registered);
}

// How long opening a tcp: line may take.
constexpr double kConnectSeconds = 10.0;
// Output the line takes nothing of for this long is given up, so that a
// stalled line (flow control that never releases) cannot hold the program.
constexpr double kStallSeconds = 30.0;
// Function 02h waits this long for a byte that is not there yet.
constexpr double kReceiveWaitSeconds = 1.0;
// The status reads the modem lines, and while received bytes are buffered
// looks for more input or a hang-up, at most this often, so that taking a
// byte costs no system call.
constexpr double kRecheckSeconds = 0.02;
// A purge reads away what the kernel holds, but not for ever on a busy line.
constexpr int kPurgeReads = 64;

int poll_ms(double seconds) {
  double ms = std::ceil(seconds * 1000.0);
  if (ms < 1) return 1;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// Blocks until `fd` reports one of `events` or `seconds` pass; the events
// seen, 0 when the time ran out.
short wait_for(int fd, short events, double seconds) {
  const double end = os_monotonic() + seconds;
  for (;;) {
    double left = end - os_monotonic();
    if (left <= 0) return 0;
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, poll_ms(left));
    if (r > 0) return p.revents;
    if (r == 0) continue;  // poll rounds to whole milliseconds; the loop ends on the clock
    if (errno != EINTR) return POLLERR;
  }
}

void note(uint8_t function, uint16_t argument) {
  ld.sending = false;
  ld.calls[function & 0x1F]++;
  if (ld.record) ld.log.push_back({function, argument});
}

void sync_idle() {
  idle_line_fd = (ld.active && !ld.lent && !ld.input_ended) ? ld.in_fd : -1;
  idle_line_buffered = ld.in_head != ld.in_tail || !ld.backlog.empty();
}

std::string error_text(int err) { return strerror(err); }

bool parse_number(const char*& p, int& out) {
  if (*p < '0' || *p > '9') return false;
  long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > INT_MAX) return false;
  }
  out = static_cast<int>(v);
  return true;
}

void set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Sockets are read and written with per-call flags and keep the blocking mode
// their owner gave them; every other descriptor is non-blocking while the
// program has the line.
void take_own_modes() {
  if (!ld.in_socket) set_nonblocking(ld.in_fd, true);
  if (ld.out_fd != ld.in_fd && !ld.out_socket) set_nonblocking(ld.out_fd, true);
}

// The modes an external program or the host expects: the flags an inherited
// descriptor came with, blocking for the descriptors opened here.
void give_modes_back() {
  if (ld.own_fds) {
    if (!ld.in_socket) set_nonblocking(ld.in_fd, false);
    if (ld.out_fd != ld.in_fd && !ld.out_socket) set_nonblocking(ld.out_fd, false);
    return;
  }
  if (ld.saved_in_flags >= 0) fcntl(ld.in_fd, F_SETFL, ld.saved_in_flags);
  if (ld.out_fd != ld.in_fd && ld.saved_out_flags >= 0) fcntl(ld.out_fd, F_SETFL, ld.saved_out_flags);
}

// What moving bytes through a terminal needs: no line editing, echo, signals,
// translations or output processing, and a read that returns what is there.
// XON/XOFF is left to the flow control call except when `clear_xon` is set.
void make_raw(struct termios& t, bool clear_xon) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY);
  if (clear_xon) t.c_iflag &= ~(IXON | IXOFF);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

// Sets up a terminal line. An adopted line keeps its speed, format and modem
// control as the host left them, and gets its modes back on release. A line
// the program opens itself ignores the carrier for the terminal's own
// purposes (so that commands reach a modem without carrier and a lost carrier
// does not make the descriptor useless) and keeps DTR up when it is closed.
void set_up_terminal(bool adopt) {
  struct termios t;
  if (tcgetattr(ld.in_fd, &t) != 0) return;
  if (adopt) {
    ld.saved_termios = t;
    ld.termios_saved = true;
  }
  make_raw(t, true);
  if (!adopt) {
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~HUPCL;
  }
  tcsetattr(ld.in_fd, TCSANOW, &t);
  int bits = 0;
  ld.modem_lines = ioctl(ld.in_fd, TIOCMGET, &bits) == 0;
}

void classify() {
  struct stat in_st, out_st;
  ld.in_socket = fstat(ld.in_fd, &in_st) == 0 && S_ISSOCK(in_st.st_mode);
  bool out_ok = fstat(ld.out_fd, &out_st) == 0;
  ld.out_socket = out_ok && S_ISSOCK(out_st.st_mode);
  ld.out_fifo = out_ok && S_ISFIFO(out_st.st_mode);
  ld.is_tty = isatty(ld.in_fd);
}

bool open_device(const std::string& path, bool adopt) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ld.open_error = line_device_error(path, errno);
    return false;
  }
  ld.in_fd = ld.out_fd = fd;
  ld.own_fds = true;
  classify();
  if (ld.is_tty) set_up_terminal(adopt);
  return true;
}

// A TCP connection handed in sends what it is given at once: with Nagle's
// rule the rest of a burst, or an answer behind a byte not yet acknowledged,
// would wait a round trip and the far side's delayed acknowledgement. It is
// left so when the line is lent to an external program or given back, which
// want the same. Anything but a TCP socket is left alone.
void no_delay(int fd) {
  int protocol = 0;
  socklen_t len = sizeof protocol;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool open_fds(const std::string& numbers, bool adopt) {
  int r, w;
  if (!parse_fd_pair(numbers.c_str(), r, w)) {
    ld.open_error = "not a descriptor number (fd:N or fd:R,W)";
    return false;
  }
  ld.saved_in_flags = fcntl(r, F_GETFL);
  ld.saved_out_flags = fcntl(w, F_GETFL);
  if (ld.saved_in_flags < 0 || ld.saved_out_flags < 0) {
    ld.open_error = error_text(errno);
    return false;
  }
  ld.in_fd = r;
  ld.out_fd = w;
  classify();
  no_delay(r);
  if (w != r) no_delay(w);
  take_own_modes();
  if (ld.is_tty) set_up_terminal(adopt);
  // Operator text must never reach the partner, whatever the console was
  // pointed at before the line was known.
  if (console_out_fd != 2 && (console_out_fd == ld.out_fd || console_out_fd == ld.in_fd)) console_out_fd = 2;
  return true;
}

int connect_with_timeout(const struct addrinfo* a, double seconds, int& error) {
  int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    int err = errno;
    if (err == EINPROGRESS) {
      if (wait_for(fd, POLLOUT, seconds) & POLLOUT) {
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      } else {
        err = ETIMEDOUT;
      }
    }
    if (err != 0) {
      error = err;
      close(fd);
      return -1;
    }
  }
  set_nonblocking(fd, false);  // per-call flags from here on; blocking for an external program
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Connects to `tcp_target` ("HOST:PORT", HOST may be an [IPv6] address).
bool connect_tcp() {
  int err = 0;
  const int fd = line_tcp_connect(ld.tcp_target, kConnectSeconds, err, ld.open_error);
  if (fd < 0) return false;
  ld.in_fd = ld.out_fd = fd;
  ld.own_fds = true;
  ld.input_ended = ld.output_broken = false;
  classify();
  return true;
}

// Starts afresh with no line, keeping the settings and the call records.
void forget_line() {
  bool accept_extended = ld.accept_extended, record = ld.record;
  uint64_t taken = ld.taken;
  uint32_t calls[0x20];
  memcpy(calls, ld.calls, sizeof calls);
  std::vector<LineDriverCall> log = std::move(ld.log);
  ld = LineDriver{};
  ld.accept_extended = accept_extended;
  ld.record = record;
  ld.taken = taken;
  memcpy(ld.calls, calls, sizeof calls);
  ld.log = std::move(log);
}

const RegisteredKind* registered_kind_for(const std::string& name) {
  for (const RegisteredKind& k : registered_kinds())
    if (name.compare(0, k.prefix.size(), k.prefix) == 0) return &k;
  return nullptr;
}

bool open_registered(const RegisteredKind& k, const std::string& rest) {
  ld.kind = LINE_REGISTERED;
  ld.ops = k.ops;
  ld.registered = k.ops->open(rest.c_str(), ld.open_error);
  if (!ld.registered) return false;
  ld.own_fds = true;  // released through the kind
  refresh_registered_fd();
  return true;
}

bool open_line(uint16_t port, bool adopt) {
  forget_line();
  ld.port = port;
  ld.adopted = adopt;
  std::string name = line_name(port);
  bool ok;
  if (const RegisteredKind* k = registered_kind_for(name)) {
    ok = open_registered(*k, name.substr(k->prefix.size()));
  } else if (name.rfind("tcp:", 0) == 0) {
    ld.kind = LINE_TCP;
    ld.tcp_target = name.substr(4);
    ok = connect_tcp();
  } else if (name.rfind("fd:", 0) == 0) {
    ld.kind = LINE_FD;
    ok = open_fds(name.substr(3), adopt);
  } else {
    ld.kind = LINE_DEVICE;
    ok = open_device(name, adopt);
  }
  if (!ok) {
    std::string error = ld.open_error.empty() ? error_text(EINVAL) : ld.open_error;
    forget_line();
    ld.port = port;
    ld.open_failed = true;
    ld.open_error = error;
  }
  ld.active = ok;
  sync_idle();
  // What a registered kind took in while it opened (a negotiation's
  // company) is not announced by its descriptor.
  if (ok && is_registered()) line_fill();
  return ok;
}

void close_fds() {
  if (ld.in_fd >= 0) close(ld.in_fd);
  if (ld.out_fd >= 0 && ld.out_fd != ld.in_fd) close(ld.out_fd);
  ld.in_fd = ld.out_fd = -1;
}

void release() {
  if (ld.active && is_registered()) {
    if (ld.lent) ld.ops->take_back(ld.registered, ld.backlog);
    line_flush();
    ld.ops->close(ld.registered);
  } else if (ld.active) {
    if (!ld.lent) line_flush();
    if (ld.termios_saved && ld.in_fd >= 0) tcsetattr(ld.in_fd, TCSANOW, &ld.saved_termios);
    if (ld.in_fd >= 0) give_modes_back();
    if (ld.own_fds) close_fds();
  }
  forget_line();
  sync_idle();
}

// After an external program had the line.
void take_back() {
  ld.lent = false;
  if (is_registered()) {
    ld.ops->take_back(ld.registered, ld.backlog);
    refresh_registered_fd();
    ld.line_checked_at = -1;
    sync_idle();
    return;
  }
  if (ld.in_fd >= 0) take_own_modes();
  struct termios t;
  if (ld.is_tty && tcgetattr(ld.in_fd, &t) == 0) {
    make_raw(t, false);
    tcsetattr(ld.in_fd, TCSANOW, &t);
  }
  ld.line_checked_at = -1;
  sync_idle();
}

// The line for `port`, taken up at its first use when nothing initialised it
// (the answer side, where the host BBS opened the line).
bool take_up(uint16_t port) {
  if (ld.active && ld.port == port) {
    if (ld.lent) take_back();
    return true;
  }
  if (ld.active) release();
  if (ld.open_failed && ld.port == port) return false;
  return open_line(port, true);
}

inline bool ready(uint16_t port) { return (ld.active && !ld.lent && ld.port == port) || take_up(port); }

ssize_t read_some(uint8_t* p, size_t n) {
  if (is_registered()) return ld.ops->read(ld.registered, p, n);
  for (;;) {
    ssize_t r = ld.in_socket ? recv(ld.in_fd, p, n, MSG_DONTWAIT) : read(ld.in_fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// A pipe whose reader is gone raises SIGPIPE on write; the line reports that
// as a broken line instead of ending the program.
ssize_t write_fifo(const uint8_t* p, size_t n) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t r = write(ld.out_fd, p, n);
  int err = errno;
  if (r < 0 && err == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_only, nullptr, &zero);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

ssize_t write_some(const uint8_t* p, size_t n) {
  if (is_registered()) return ld.ops->write(ld.registered, p, n);
  for (;;) {
    ssize_t r;
    if (ld.out_socket)
      r = send(ld.out_fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    else if (ld.out_fifo)
      r = write_fifo(p, n);
    else
      r = write(ld.out_fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

void end_input() {
  ld.input_ended = true;
  sync_idle();
}

bool tty_hung_up() {
  struct pollfd p = {ld.in_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// Writes pending output until it is all out (or, with `room_only`, until the
// buffer has room), blocking in poll() meanwhile.
void drain_output(bool room_only) {
  double last_progress = os_monotonic();
  for (;;) {
    size_t before = ld.out_len + registered_unsent();
    line_push();
    if (!output_pending() || (room_only && ld.out_len < kLineOutputSize) || ld.lent || ld.out_fd < 0) return;
    double now = os_monotonic();
    if (ld.out_len + registered_unsent() < before) last_progress = now;
    double left = kStallSeconds - (now - last_progress);
    short seen = left > 0 ? wait_for(ld.out_fd, POLLOUT, left) : 0;
    if (left <= 0 || (seen & (POLLERR | POLLHUP | POLLNVAL))) {
      line_push();
      ld.out_len = 0;  // nothing more will go: the output is given up
      return;
    }
  }
}

void read_modem_lines() {
  int bits = 0;
  ld.modem_bits = 0;
  if (ioctl(ld.in_fd, TIOCMGET, &bits) == 0)
    ld.modem_bits = static_cast<uint8_t>(((bits & TIOCM_CD) ? LINE_CARRIER : 0) | ((bits & TIOCM_RI) ? LINE_RING : 0) |
                                         ((bits & TIOCM_DSR) ? LINE_DSR : 0) | ((bits & TIOCM_CTS) ? LINE_CTS : 0));
}

// Takes in what has arrived: at once when nothing is buffered, else now and
// then, so that a hang-up is noticed also while bytes the program has not
// taken are still waiting. The modem lines are read now and then.
void look_at_line() {
  double now = os_monotonic();
  bool due = ld.line_checked_at < 0 || now - ld.line_checked_at >= kRecheckSeconds;
  if (due || ld.in_head == ld.in_tail) line_fill();
  if (!due) return;
  ld.line_checked_at = now;
  if (ld.modem_lines && ld.in_fd >= 0) read_modem_lines();
}

// Carrier: none after a SIGHUP; else the modem's DCD on a device with modem
// lines, what a registered kind says, elsewhere a line that has not ended.
uint8_t modem_status() {
  if (line_hangup_signalled || ld.in_fd < 0 || ld.input_ended || ld.output_broken) return 0;
  if (is_registered()) return ld.ops->carrier(ld.registered) ? static_cast<uint8_t>(LINE_CARRIER) : 0;
  return ld.modem_lines ? ld.modem_bits : static_cast<uint8_t>(LINE_CARRIER);
}

bool speed_for_extended_code(uint8_t code, speed_t& speed) {
  switch (code) {
    case 0x00:
      speed = B110;
      return true;
    case 0x01:
      speed = B150;
      return true;
    case 0x02:
      speed = B300;
      return true;
    case 0x03:
      speed = B600;
      return true;
    case 0x04:
      speed = B1200;
      return true;
    case 0x05:
      speed = B2400;
      return true;
    case 0x06:
      speed = B4800;
      return true;
    case 0x07:
      speed = B9600;
      return true;
    case 0x08:
      speed = B19200;
      return true;
    case 0x81:
      speed = B38400;
      return true;
    case 0x82:
      speed = B57600;
      return true;
    case 0x84:
      speed = B115200;
      return true;
    default:
      return false;  // 28800 and 76800 have no terminal speed here
  }
}

// `parity` 0 none, 1 odd, 2 even; `word_length` 0-3 for 5-8 data bits.
void apply_format(bool set_speed, speed_t speed, int parity, bool two_stop, int word_length) {
  static const tcflag_t kSizes[4] = {CS5, CS6, CS7, CS8};
  line_push();  // bytes queued before the change belong to the old settings
  struct termios t;
  if (tcgetattr(ld.in_fd, &t) != 0) return;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
  t.c_cflag |= kSizes[word_length & 3] | CREAD;
  if (parity) t.c_cflag |= PARENB | (parity == 1 ? PARODD : 0);
  if (two_stop) t.c_cflag |= CSTOPB;
  if (set_speed) {
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
  }
  tcsetattr(ld.in_fd, TCSANOW, &t);
  ld.requested = t;
}

uint16_t initialise(uint8_t function, uint16_t port) {
  note(function, 0);
  if (function == 0x1C && !ld.accept_extended) return 0;
  if (ld.active && ld.port == port) {
    if (ld.lent) take_back();
    return kDriverSignature;
  }
  if (ld.active) release();
  return open_line(port, false) ? kDriverSignature : 0;
}

void deinitialise(uint8_t function, uint16_t port) {
  note(function, 0);
  if (ld.port != port) return;
  release();
}

void tcp_dtr(uint8_t on) {
  if (!on) {
    if (ld.in_fd < 0) return;
    line_flush();
    shutdown(ld.in_fd, SHUT_RDWR);
    close_fds();
    ld.in_head = ld.in_tail = 0;
    ld.dtr_dropped = true;
    sync_idle();
    return;
  }
  if (!ld.dtr_dropped) return;
  ld.dtr_dropped = false;
  connect_tcp();
  sync_idle();
}

}  // namespace

uint16_t line_init(uint16_t port) { return initialise(0x04, port); }
uint16_t line_init_extended(uint16_t port) { return initialise(0x1C, port); }
void line_deinit(uint16_t port) { deinitialise(0x05, port); }
void line_deinit_extended(uint16_t port) { deinitialise(0x1D, port); }

void line_set_format(uint16_t port, uint8_t code) {
  static const speed_t kSpeeds[8] = {B19200, B38400, B300, B600, B1200, B2400, B4800, B9600};
  note(0x00, code);
  if (!ready(port) || !ld.is_tty) return;
  int parity_bits = (code >> 3) & 3;
  apply_format(true, kSpeeds[code >> 5], parity_bits == 1 ? 1 : parity_bits == 3 ? 2 : 0, (code >> 2) & 1, code & 3);
}

void line_control(uint16_t port, uint8_t send_break, uint8_t parity, uint8_t stop_bits, uint8_t word_length,
                  uint8_t speed_code) {
  // The program never asks for a break; `send_break` is taken as 0.
  note(0x1E, speed_code);
  if (!ready(port) || !ld.is_tty) return;
  speed_t speed = B0;
  bool known = speed_for_extended_code(speed_code, speed);
  apply_format(known, speed, parity == 1 ? 1 : parity == 2 ? 2 : 0, stop_bits & 1, word_length & 3);
}

void line_flow_control(uint16_t port, uint8_t mode) {
  note(0x0F, mode);
  if (!ready(port) || !ld.is_tty) return;
  struct termios t;
  if (tcgetattr(ld.in_fd, &t) != 0) return;
  t.c_cflag = (mode & FLOW_RTS_CTS) ? (t.c_cflag | CRTSCTS) : (t.c_cflag & ~CRTSCTS);
  t.c_iflag = (mode & FLOW_XON_SEND) ? (t.c_iflag | IXON) : (t.c_iflag & ~IXON);
  t.c_iflag = (mode & FLOW_XON_RECEIVE) ? (t.c_iflag | IXOFF) : (t.c_iflag & ~IXOFF);
  tcsetattr(ld.in_fd, TCSANOW, &t);
}

namespace {

void registered_dtr(uint8_t on) {
  if (!on) {
    line_flush();
    ld.in_head = ld.in_tail = 0;
    ld.backlog.clear();
  }
  ld.ops->dtr(ld.registered, on != 0);
  refresh_registered_fd();
  if (on) ld.input_ended = ld.output_broken = false;
  ld.line_checked_at = -1;
  sync_idle();
}

}  // namespace

void line_register_kind(const char* prefix, const LineKindOps* ops) {
  for (RegisteredKind& k : registered_kinds())
    if (k.prefix == prefix) {
      k.ops = ops;
      return;
    }
  registered_kinds().push_back({prefix, ops});
}

int line_tcp_connect(const std::string& target, double seconds, int& error, std::string& text) {
  error = EINVAL;
  text = "not an address HOST:PORT";
  size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 == target.size()) return -1;
  std::string host = target.substr(0, colon), service = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  const int looked_up = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (looked_up != 0) {
    error = looked_up == EAI_SYSTEM ? errno : EHOSTUNREACH;
    text = looked_up == EAI_SYSTEM ? error_text(errno) : gai_strerror(looked_up);
    return -1;
  }
  int fd = -1;
  for (const struct addrinfo* a = found; a && fd < 0; a = a->ai_next) fd = connect_with_timeout(a, seconds, error);
  freeaddrinfo(found);
  if (fd < 0) {
    text = error_text(error);
    return -1;
  }
  error = 0;
  text.clear();
  return fd;
}

std::string line_variable(uint16_t port) { return "QUOR_COM" + std::to_string(port + 1u); }

std::string line_name(uint16_t port) {
  const char* value = getenv(line_variable(port).c_str());
  return value ? value : "/dev/ttyS" + std::to_string(port);
}

bool parse_fd_pair(const char* p, int& r, int& w) {
  if (!parse_number(p, r)) return false;
  if (*p == 0) {
    w = r;
    return true;
  }
  if (*p++ != ',' || !parse_number(p, w)) return false;
  return *p == 0;
}

std::string line_device_error(const std::string& path, int err) {
  // "word:..." that names no file is most likely a line kind mistyped.
  const size_t colon = path.find(':');
  if (err == ENOENT && colon != std::string::npos && colon > 0 && path.find('/') > colon)
    return "no such line kind \"" + path.substr(0, colon + 1) + "\" and no such file";
  return error_text(err);
}

std::string line_description(uint16_t port) { return line_variable(port) + "=" + line_name(port); }

void line_dtr(uint16_t port, uint8_t on) {
  note(0x06, on);
  if (!ready(port)) return;
  if (is_registered()) {
    registered_dtr(on);
    return;
  }
  if (ld.kind == LINE_TCP) {
    tcp_dtr(on);
    return;
  }
  if (ld.modem_lines) {
    if (!on) line_flush();
    int bit = TIOCM_DTR;
    ioctl(ld.in_fd, on ? TIOCMBIS : TIOCMBIC, &bit);
    ld.line_checked_at = -1;
    return;
  }
  // An inherited socket is a connection like tcp: dropping DTR hangs it up.
  // It cannot be called again, so raising DTR does nothing; neither does
  // anything on a pipe or a pseudo-terminal, which have no modem lines.
  if (!on && ld.in_socket && !ld.input_ended) {
    line_flush();
    shutdown(ld.in_fd, SHUT_RDWR);
    if (ld.out_fd != ld.in_fd && ld.out_socket) shutdown(ld.out_fd, SHUT_RDWR);
    ld.in_head = ld.in_tail = 0;
    ld.output_broken = true;
    end_input();
  }
}

void line_transmit(uint16_t port, uint8_t c) {
  ld.calls[0x01]++;
  if (!ready(port) || ld.out_fd < 0 || ld.output_broken) return;
  if (ld.out_len == kLineOutputSize) drain_output(true);
  if (ld.out_len < kLineOutputSize) ld.out_buf[ld.out_len++] = c;
  if (!ld.sending) {
    ld.sending = true;
    line_push();
  }
}

void line_transmit_bytes(uint16_t port, const uint8_t* data, size_t n) {
  ld.calls[0x01] += static_cast<uint32_t>(n);
  if (!ready(port) || ld.out_fd < 0 || ld.output_broken) return;
  while (n > 0) {
    if (ld.out_len == kLineOutputSize) drain_output(true);
    size_t k = std::min(n, kLineOutputSize - ld.out_len);
    memcpy(ld.out_buf + ld.out_len, data, k);
    ld.out_len += k;
    data += k;
    n -= k;
  }
  if (!ld.sending) {
    ld.sending = true;
    line_push();
  }
}

size_t line_take_buffered(uint16_t port, uint8_t* out, size_t max) {
  if (!ready(port)) return 0;
  size_t n = std::min(max, ld.in_tail - ld.in_head);
  memcpy(out, ld.in_buf + ld.in_head, n);
  ld.in_head += n;
  ld.taken += n;
  ld.calls[0x02] += static_cast<uint32_t>(n);
  ld.sending = false;
  if (ld.in_head == ld.in_tail) idle_line_buffered = !ld.backlog.empty();
  return n;
}

uint8_t line_receive(uint16_t port) {
  ld.calls[0x02]++;
  ld.sending = false;
  if (!ready(port)) return 0;
  if (ld.in_head == ld.in_tail) {
    line_push();
    line_fill();
    const double end = os_monotonic() + kReceiveWaitSeconds;
    while (ld.in_head == ld.in_tail && ld.in_fd >= 0 && !ld.input_ended) {
      double left = end - os_monotonic();
      if (left <= 0) break;
      wait_for(ld.in_fd, POLLIN | POLLRDHUP, left);
      line_fill();
    }
    if (ld.in_head == ld.in_tail) return 0;
  }
  uint8_t c = ld.in_buf[ld.in_head++];
  ld.taken++;
  if (ld.in_head == ld.in_tail) idle_line_buffered = !ld.backlog.empty();
  return c;
}

uint16_t line_status(uint16_t port) {
  ld.calls[0x03]++;
  ld.sending = false;
  if (!ready(port)) return LINE_ALWAYS_SET;
  if (ld.out_len) line_push();
  look_at_line();
  uint16_t s = LINE_ALWAYS_SET | modem_status();
  if (ld.in_head != ld.in_tail) s |= LINE_DATA_READY;
  if (ld.out_len < kLineOutputSize) s |= LINE_OUTPUT_ROOM;
  if (!output_pending()) s |= LINE_OUTPUT_EMPTY;
  return s;
}

void line_purge_input(uint16_t port) {
  note(0x0A, 0);
  if (!ready(port)) return;
  ld.taken += ld.in_tail - ld.in_head + ld.backlog.size();
  ld.in_head = ld.in_tail = 0;
  ld.backlog.clear();
  if (ld.in_fd >= 0 && !ld.input_ended) {
    if (ld.is_tty) {
      tcflush(ld.in_fd, TCIFLUSH);
    } else {
      for (int i = 0; i < kPurgeReads; ++i) {
        line_fill();
        if (ld.in_head == ld.in_tail) break;
        ld.in_head = ld.in_tail = 0;
      }
    }
  }
  sync_idle();
}

void line_push() {
  while (output_pending() && !ld.lent && ld.out_fd >= 0) {
    const size_t unsent_before = registered_unsent();
    ssize_t w = write_some(ld.out_buf, ld.out_len);
    if (w > 0) {
      size_t n = static_cast<size_t>(w);
      memmove(ld.out_buf, ld.out_buf + n, ld.out_len - n);
      ld.out_len -= n;
      continue;
    }
    // A registered line that moved on only what it held goes on likewise.
    if (w == 0 && registered_unsent() < unsent_before) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ld.output_broken = true;  // EPIPE, ECONNRESET, EIO: the far end is gone
      ld.out_len = 0;
    }
    return;
  }
}

void line_flush() {
  ld.sending = false;  // the next byte starts a burst of its own
  if (ld.out_len) drain_output(false);
}

int line_output_waiting_fd() { return (output_pending() && !ld.lent) ? ld.out_fd : -1; }

void line_fill() {
  if (!ld.active || ld.lent || ld.in_fd < 0 || ld.input_ended) return;
  if (ld.in_head == ld.in_tail) {
    ld.in_head = ld.in_tail = 0;
  } else if (ld.in_tail == kLineInputSize) {
    if (ld.in_head == 0) return;  // full: the caller takes bytes first
    memmove(ld.in_buf, ld.in_buf + ld.in_head, ld.in_tail - ld.in_head);
    ld.in_tail -= ld.in_head;
    ld.in_head = 0;
  }
  if (!ld.backlog.empty()) {
    // Given back after an external program: it came before anything still to be read.
    const size_t k = std::min(ld.backlog.size(), kLineInputSize - ld.in_tail);
    memcpy(ld.in_buf + ld.in_tail, ld.backlog.data(), k);
    ld.backlog.erase(ld.backlog.begin(), ld.backlog.begin() + static_cast<ptrdiff_t>(k));
    ld.in_tail += k;
    idle_line_buffered = true;
    return;
  }
  ssize_t r = read_some(ld.in_buf + ld.in_tail, kLineInputSize - ld.in_tail);
  if (r > 0) {
    ld.in_tail += static_cast<size_t>(r);
    idle_line_buffered = true;
    return;
  }
  // A terminal reads 0 bytes also when its modes let a read return empty;
  // only a hang-up ends it.
  if (r == 0 && (!ld.is_tty || tty_hung_up())) end_input();
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) end_input();  // EIO (hang-up), ECONNRESET
}

LineChildFds line_hand_to_child(uint16_t port) {
  LineChildFds fds;
  if (!ready(port) || ld.in_fd < 0) return fds;
  line_flush();
  fds.dropped = ld.in_tail - ld.in_head + ld.backlog.size();
  ld.taken += fds.dropped;
  ld.in_head = ld.in_tail = 0;
  ld.backlog.clear();
  if (is_registered()) {
    const LineChildFds lent = ld.ops->lend(ld.registered);
    fds.in_fd = lent.in_fd;
    fds.out_fd = lent.out_fd;
    ld.lent = fds.in_fd >= 0;
    sync_idle();
    return fds;
  }
  give_modes_back();
  ld.lent = true;
  sync_idle();
  fds.in_fd = ld.in_fd;
  fds.out_fd = ld.out_fd;
  return fds;
}

void line_exit() {
  if (ld.active) release();
}

bool line_is_socket() { return ld.active && (ld.kind == LINE_TCP || (ld.kind == LINE_FD && ld.in_socket)); }

bool line_names_stdio(const char* value) {
  int r, w;
  if (!value || strncmp(value, "fd:", 3) != 0 || !parse_fd_pair(value + 3, r, w)) return false;
  return r == 0 || r == 1 || w == 0 || w == 1;
}

void line_take_hangup_signal() {
  struct sigaction old;
  if (sigaction(SIGHUP, nullptr, &old) != 0 || (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)) return;
  struct sigaction sa = {};
  sa.sa_handler = on_hangup_signal;
  sigemptyset(&sa.sa_mask);
  // Restarted calls: the waits poll with a timeout and look at the carrier
  // again; nothing else is to be cut short by the signal.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
}
