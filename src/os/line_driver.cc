#include "os/line_driver.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "os/idle.h"
#include "os/os_clock.h"

LineDriver line_driver;
volatile sig_atomic_t line_hangup_signalled = 0;

namespace {

void on_hangup_signal(int) { line_hangup_signalled = 1; }

LineDriver& ld = line_driver;

std::vector<const LineKindOps*>& registered_kinds() {
  static std::vector<const LineKindOps*> kinds;
  return kinds;
}

size_t unsent() { return ld.ops && ld.line ? ld.ops->unsent(ld.line) : 0; }
bool output_pending() { return ld.out_len > 0 || unsent() > 0; }

// Output the line takes nothing of for this long is given up, so that a
// stalled line (flow control that never releases) cannot hold the program.
constexpr double kStallSeconds = 30.0;
// Function 02h waits this long for a byte that is not there yet.
constexpr double kReceiveWaitSeconds = 1.0;
// The status asks the kind for the modem lines, and while received bytes are
// buffered looks for more input or a hang-up, at most this often, so that
// taking a byte costs no system call.
constexpr double kRecheckSeconds = 0.02;
// A purge reads away what the kernel holds, but not for ever on a busy line.
constexpr int kPurgeReads = 64;

void note(uint8_t function, uint16_t argument) {
  ld.sending = false;
  ld.calls[function & 0x1F]++;
  if (ld.record) ld.log.push_back({function, argument});
}

void sync_idle() {
  idle_line_fd = (ld.active && !ld.lent && !ld.input_ended) ? ld.in_fd : -1;
  idle_line_buffered = ld.in_head != ld.in_tail || !ld.backlog.empty();
}

// The line's descriptors and ways, as its kind sees them now (they change
// with a hang-up, a new connection, an external program's turn).
void take_facts() {
  const LineFacts f = ld.ops->facts(ld.line);
  ld.in_fd = f.in_fd;
  ld.out_fd = f.out_fd;
  ld.is_tty = f.terminal;
  ld.modem_lines = f.modem_lines;
  ld.socket = f.socket;
  ld.own_fds = !f.borrowed;
  ld.early_input = f.early_input;
}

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

// The kind whose prefix is the longest that `name` starts with.
const LineKindOps* kind_for(const std::string& name) {
  const LineKindOps* best = nullptr;
  for (const LineKindOps* k : registered_kinds())
    if (name.compare(0, strlen(k->prefix), k->prefix) == 0 && (!best || strlen(k->prefix) > strlen(best->prefix)))
      best = k;
  return best;
}

bool open_line(uint16_t port, bool adopt) {
  forget_line();
  ld.port = port;
  ld.adopted = adopt;
  const std::string name = line_name(port);
  const LineKindOps* kind = kind_for(name);
  if (kind) {
    ld.ops = kind;
    ld.line = kind->open(name.c_str() + strlen(kind->prefix), adopt, ld.open_error);
  } else {
    ld.open_error = "no line kind takes \"" + name + "\"";
  }
  const bool ok = ld.line != nullptr;
  if (!ok) {
    std::string error = ld.open_error.empty() ? strerror(EINVAL) : ld.open_error;
    forget_line();
    ld.port = port;
    ld.open_failed = true;
    ld.open_error = error;
  } else {
    take_facts();
  }
  ld.active = ok;
  sync_idle();
  // What the kind took in while it opened (a negotiation's company) is not
  // announced by its descriptor.
  if (ok && ld.early_input) line_fill();
  return ok;
}

void release() {
  if (ld.active) {
    if (ld.lent) ld.ops->take_back(ld.line, ld.backlog);
    ld.lent = false;
    line_flush();
    ld.ops->close(ld.line);
  }
  forget_line();
  sync_idle();
}

// After an external program had the line.
void take_back() {
  ld.lent = false;
  ld.ops->take_back(ld.line, ld.backlog);
  take_facts();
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

void end_input() {
  ld.input_ended = true;
  sync_idle();
}

// Writes pending output until it is all out (or, with `room_only`, until the
// buffer has room), blocking in poll() meanwhile.
void drain_output(bool room_only) {
  double last_progress = os_monotonic();
  for (;;) {
    size_t before = ld.out_len + unsent();
    line_push();
    if (!output_pending() || (room_only && ld.out_len < kLineOutputSize) || ld.lent || ld.out_fd < 0) return;
    double now = os_monotonic();
    if (ld.out_len + unsent() < before) last_progress = now;
    double left = kStallSeconds - (now - last_progress);
    short seen = left > 0 ? os_wait_fd(ld.out_fd, POLLOUT, left) : 0;
    if (left <= 0 || (seen & (POLLERR | POLLHUP | POLLNVAL))) {
      line_push();
      ld.out_len = 0;  // nothing more will go: the output is given up
      return;
    }
  }
}

// Takes in what has arrived: at once when nothing is buffered, else now and
// then, so that a hang-up is noticed also while bytes the program has not
// taken are still waiting. True when the time to look at the line again had
// come (the modem lines are asked for then).
bool look_at_line() {
  double now = os_monotonic();
  bool due = ld.line_checked_at < 0 || now - ld.line_checked_at >= kRecheckSeconds;
  if (due || ld.in_head == ld.in_tail) line_fill();
  if (due) ld.line_checked_at = now;
  return due;
}

// The modem status byte: no carrier after a SIGHUP or once the line has
// ended; else what the kind says.
uint8_t modem_status(bool look) {
  if (line_hangup_signalled || ld.in_fd < 0 || ld.input_ended || ld.output_broken) return 0;
  return ld.ops->modem_status(ld.line, look);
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

void line_register_kind(const LineKindOps* kind) {
  for (const LineKindOps*& k : registered_kinds())
    if (strcmp(k->prefix, kind->prefix) == 0) {
      k = kind;
      return;
    }
  registered_kinds().push_back(kind);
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

std::string line_description(uint16_t port) { return line_variable(port) + "=" + line_name(port); }

void line_dtr(uint16_t port, uint8_t on) {
  note(0x06, on);
  if (!ready(port)) return;
  const LineDtrEffect effect = ld.ops->dtr(ld.line, on != 0, ld.input_ended);
  if (effect == LINE_DTR_HUNG_UP || effect == LINE_DTR_ENDED) {
    ld.in_head = ld.in_tail = 0;
    ld.backlog.clear();
  }
  if (effect == LINE_DTR_ENDED) ld.input_ended = ld.output_broken = true;
  if (effect == LINE_DTR_FRESH) ld.input_ended = ld.output_broken = false;
  take_facts();
  ld.line_checked_at = -1;
  sync_idle();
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
      os_wait_fd(ld.in_fd, POLLIN | POLLRDHUP, left);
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
  const bool look = look_at_line();
  uint16_t s = LINE_ALWAYS_SET | modem_status(look);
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
    const size_t unsent_before = unsent();
    ssize_t w = ld.ops->write(ld.line, ld.out_buf, ld.out_len);
    if (w > 0) {
      size_t n = static_cast<size_t>(w);
      memmove(ld.out_buf, ld.out_buf + n, ld.out_len - n);
      ld.out_len -= n;
      continue;
    }
    // A line that moved on only what it held goes on likewise.
    if (w == 0 && unsent() < unsent_before) continue;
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
  ssize_t r = ld.ops->read(ld.line, ld.in_buf + ld.in_tail, kLineInputSize - ld.in_tail);
  if (r > 0) {
    ld.in_tail += static_cast<size_t>(r);
    idle_line_buffered = true;
    return;
  }
  if (r == 0) end_input();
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
  const LineChildFds lent = ld.ops->lend(ld.line);
  fds.in_fd = lent.in_fd;
  fds.out_fd = lent.out_fd;
  ld.lent = fds.in_fd >= 0;
  sync_idle();
  return fds;
}

void line_exit() {
  if (ld.active) release();
}

bool line_is_socket() { return ld.active && ld.socket; }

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
