#include "support/line/hayes_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>

#include "line/hayes_command.h"
#include "os/os_clock.h"
#include "support/os/line_pump.h"
#include "support/os/process.h"

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();
// What either side may have waiting before the modem stops reading from the
// other (it then waits for room rather than losing bytes).
constexpr size_t kRoom = 64 * 1024;
// Dropping carrier on a pty closes the master, which throws away what the
// program has not read yet: the last result line is given at least the first
// time to reach the slave (the pty moves it there a moment later) and at most
// the second for the program to take it, well inside the 0.3 s that a
// program waits after its ATH before it looks at the carrier.
constexpr double kPtyTransit = 0.02;
constexpr double kPtyDrain = 0.2;
// On a socket the last line is written before the close; a program that does
// not read is given up on after this.
constexpr double kSocketDrain = 1.0;
constexpr double kClosePoll = 0.01;

struct Modem {
  const ModemSettings* s = nullptr;
  HayesModem* shared = nullptr;
  ModemReport report;
  int listen_fd = -1;  // a listening line, -1 for a single line
  int line = -1;       // the program's side
  int slave = -1;      // our hold on a pty's slave, -1 off a pty
  int far = -1;        // the far side of the call that is up
  int spare_far = -1;  // the far side handed in, not used yet
  bool far_given = false;
  bool in_call = false;
  HayesModemState core;  // commands, answers and the escape
  double answer_at = kNever;
  std::string result;
  std::string to_line, to_far, held;  // held: from the far side during command mode
  bool closing = false;
  double close_from = 0, close_by = 0;
  bool done = false;
};

void publish(Modem& m) {
  if (!m.shared) return;
  std::lock_guard<std::mutex> g(m.shared->lock);
  m.shared->report = m.report;
  m.shared->changed.notify_all();
}

void prepare_fd(int fd) {
  if (fd < 0) return;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void say(Modem& m, const std::string& text) {
  if (m.line >= 0) m.to_line += text;
}

void close_line(Modem& m) {
  lab_close_end(m.line);
  m.line = -1;
  if (m.slave >= 0) {
    close(m.slave);
    m.slave = -1;
    m.done = true;  // the pty went with its master
  }
  // A single line that is gone leaves nothing to do, unless a call that
  // ignored the hang-up is still up: that stays until the modem is stopped.
  if (m.listen_fd < 0 && !m.in_call) m.done = true;
  m.closing = false;
  m.to_line.clear();
  m.core.mode = HAYES_COMMAND;
  m.core.hunt = 0;
  m.core.command.clear();
}

// Carrier drops: the line is closed once the last result line is out.
void drop_carrier(Modem& m) {
  double now = os_monotonic();
  m.closing = true;
  m.close_from = now + (m.slave >= 0 ? kPtyTransit : 0);
  m.close_by = now + (m.slave >= 0 ? kPtyDrain : kSocketDrain);
}

void end_call(Modem& m) {
  if (m.far >= 0) lab_write_some(m.far, m.to_far);  // what it can still take
  lab_close_end(m.far);
  m.far = -1;
  m.in_call = false;
  m.to_far.clear();
  m.held.clear();
  m.core.mode = HAYES_COMMAND;
  m.core.escape_count = 0;
  m.report.hangups++;
  publish(m);
}

bool open_far(Modem& m) {
  if (m.spare_far >= 0) {
    m.far = m.spare_far;
    m.spare_far = -1;
    return true;
  }
  if (m.s->far_connect.rfind("tcp:", 0) == 0) {
    std::string detail;
    m.far = lab_endpoint(m.s->far_connect, &detail);
    prepare_fd(m.far);
    return m.far >= 0;
  }
  return !m.far_given;  // given no far side at all: a call with nobody there
}

// A CONNECT line's rate ("CONNECT 14400/ARQ" gives 14400), for the answer
// to ATO; 0 when it names none.
uint32_t rate_of(const std::string& result) {
  uint32_t rate = 0;
  for (size_t i = 8; i < result.size() && isdigit(static_cast<unsigned char>(result[i])) && rate < 1000000; ++i)
    rate = rate * 10 + static_cast<uint32_t>(result[i] - '0');
  return rate;
}

void answer_dial(Modem& m, double now) {
  m.answer_at = kNever;
  HayesOutput out;
  if (m.result.rfind("CONNECT", 0) != 0) {
    hayes_answer(m.core, 3, m.result, false, &out);
    m.to_line += out.to_program;
    return;
  }
  if (!open_far(m)) {
    hayes_answer(m.core, 3, "NO CARRIER", false, &out);
    m.to_line += out.to_program;
    return;
  }
  if (rate_of(m.result) > 0) m.core.connect_rate = rate_of(m.result);
  hayes_answer(m.core, 1, m.result, true, &out);
  m.to_line += out.to_program;
  m.in_call = true;
  m.report.connects++;
  publish(m);
}

// A dial: the number looked up as dialed; an empty result never answers.
void dial(Modem& m, const std::string& number, double now) {
  m.result = m.s->unknown_result;
  for (const auto& entry : m.s->book)
    if (entry.first == number) {
      m.result = entry.second;
      break;
    }
  m.answer_at = m.result.empty() ? kNever : now + m.s->answer_delay;
}

// What the shared command core made of the program's bytes or of a timer.
void take_output(Modem& m, const HayesOutput& out, HayesMode before, double now) {
  if (m.line >= 0) m.to_line += out.to_program;
  if (m.far >= 0) m.to_far += out.to_far;
  for (const std::string& c : out.commands) m.report.commands.push_back(c);
  if (!out.commands.empty()) publish(m);
  for (const HayesAction& a : out.actions) {
    if (a.kind == HAYES_DIAL) {
      dial(m, a.number, now);
    } else if (a.kind == HAYES_ABORT_DIAL) {
      m.answer_at = kNever;
    } else if (m.s->ignore_hangup) {
      m.core.mode = HAYES_ESCAPED;  // the call stays up
    } else {
      end_call(m);
      drop_carrier(m);
      return;
    }
  }
  if (before == HAYES_ESCAPED && m.core.mode == HAYES_ONLINE) {
    m.to_line += m.held;  // ATO: what came meanwhile
    m.held.clear();
  }
}

void line_bytes(Modem& m, const char* p, size_t n, double now) {
  if (m.closing || m.line < 0) return;
  HayesOutput out;
  const HayesMode before = m.core.mode;
  hayes_from_program(m.core, reinterpret_cast<const uint8_t*>(p), n, now, &out);
  take_output(m, out, before, now);
}

// The program's side closed or failed. On a socket line that is DTR falling.
void line_lost(Modem& m) {
  if (m.in_call && !m.s->ignore_hangup) end_call(m);
  if (m.core.mode == HAYES_DIALING) m.answer_at = kNever;
  close_line(m);
}

void far_lost(Modem& m) {
  HayesOutput out;
  hayes_far_closed(m.core, &out);
  say(m, out.to_program);
  end_call(m);
  drop_carrier(m);
}

bool want_line_input(const Modem& m) {
  if (m.line < 0 || m.closing) return false;
  return m.core.mode != HAYES_ONLINE || m.far < 0 || m.to_far.size() < kRoom;
}

bool want_far_input(const Modem& m) {
  if (m.far < 0 || m.line < 0 || m.closing) return false;
  if (m.core.mode == HAYES_ONLINE) return m.to_line.size() < kRoom;
  return m.core.mode == HAYES_ESCAPED && m.held.size() < kRoom;
}

void flush(Modem& m) {
  if (m.line >= 0 && !lab_write_some(m.line, m.to_line)) line_lost(m);
  if (m.far >= 0 && !lab_write_some(m.far, m.to_far)) far_lost(m);
}

bool pty_drained(const Modem& m) {
  int waiting = 0;
  return m.slave < 0 || ioctl(m.slave, FIONREAD, &waiting) != 0 || waiting == 0;
}

void run_timers(Modem& m, double now) {
  if (m.core.mode == HAYES_DIALING && now >= m.answer_at) answer_dial(m, now);
  HayesOutput out;
  hayes_timer(m.core, now, &out);
  take_output(m, out, m.core.mode, now);
  flush(m);
  if (m.closing && ((now >= m.close_from && m.to_line.empty() && pty_drained(m)) || now >= m.close_by)) close_line(m);
}

double next_timer(const Modem& m) {
  double t = kNever;
  if (m.core.mode == HAYES_DIALING) t = m.answer_at;
  if (hayes_next_timer(m.core) < 1e299) t = std::min(t, hayes_next_timer(m.core));
  if (m.closing) t = std::min(t, os_monotonic() + kClosePoll);
  return t;
}

// Reads what `fd` has; false at its end or on an error.
bool read_some(int fd, std::string* out) {
  char buf[16384];
  ssize_t r = read(fd, buf, sizeof buf);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (r == 0) return false;
  out->assign(buf, static_cast<size_t>(r));
  return true;
}

void accept_line(Modem& m, double now) {
  int fd = accept4(m.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  m.line = fd;
  m.core.mode = m.in_call ? HAYES_ONLINE : HAYES_COMMAND;
  m.core.hunt = 0;
  m.core.escape_count = 0;
  m.core.last_byte = now;
}

// One wait for the line, the far side and the timers, and what came of it.
void step(Modem& m, int stop_fd) {
  struct pollfd p[3];
  int n = 0, line_slot = -1, far_slot = -1, stop_slot = -1;
  if (m.line < 0) {
    if (m.listen_fd >= 0) {
      line_slot = n;
      p[n++] = {m.listen_fd, POLLIN, 0};
    }
  } else {
    short ev = static_cast<short>((want_line_input(m) ? POLLIN : 0) | (m.to_line.empty() ? 0 : POLLOUT));
    if (ev) {
      line_slot = n;
      p[n++] = {m.line, ev, 0};
    }
  }
  if (m.far >= 0) {
    short ev = static_cast<short>((want_far_input(m) ? POLLIN : 0) | (m.to_far.empty() ? 0 : POLLOUT));
    if (ev) {
      far_slot = n;
      p[n++] = {m.far, ev, 0};
    }
  }
  if (stop_fd >= 0) {
    stop_slot = n;
    p[n++] = {stop_fd, POLLIN, 0};
  }
  double wake = next_timer(m);
  struct timespec ts;
  struct timespec* tsp = nullptr;
  if (wake != kNever) {
    double left = std::max(0.0, wake - os_monotonic());
    ts.tv_sec = static_cast<time_t>(left);
    ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
    tsp = &ts;
  }
  if (ppoll(p, static_cast<nfds_t>(n), tsp, nullptr) <= 0) return;
  double now = os_monotonic();
  if (stop_slot >= 0 && p[stop_slot].revents) {
    m.done = true;
    return;
  }
  if (line_slot >= 0 && p[line_slot].revents) {
    if (m.line < 0) {
      accept_line(m, now);
    } else if (p[line_slot].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::string bytes;
      if (!read_some(m.line, &bytes))
        line_lost(m);
      else
        line_bytes(m, bytes.data(), bytes.size(), now);
    }
  }
  if (far_slot >= 0 && m.far >= 0 && (p[far_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
    std::string bytes;
    if (!read_some(m.far, &bytes))
      far_lost(m);
    else
      (m.core.mode == HAYES_ONLINE ? m.to_line : m.held) += bytes;
  }
}

ModemReport run_modem(int line_fd, int far_fd, const ModemSettings& s, int stop_fd, HayesModem* shared) {
  Modem m;
  m.s = &s;
  m.shared = shared;
  m.core.reset_echo = s.echo;
  hayes_reset(m.core);
  m.core.s[12] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, s.escape_guard * 50 + 0.5)));
  m.spare_far = far_fd;
  m.far_given = far_fd >= 0 || !s.far_connect.empty();
  prepare_fd(far_fd);
  int listening = 0;
  socklen_t len = sizeof listening;
  if (getsockopt(line_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) {
    m.listen_fd = line_fd;
  } else {
    m.line = line_fd;
    m.slave = lab_hold_pty_slave(line_fd);
  }
  prepare_fd(line_fd);
  while (!m.done) {
    run_timers(m, os_monotonic());
    if (m.done) break;
    step(m, stop_fd);
  }
  lab_close_end(m.far);
  lab_close_end(m.spare_far);
  lab_close_end(m.line);
  if (m.slave >= 0) close(m.slave);
  if (m.listen_fd >= 0) close(m.listen_fd);
  m.report.ended = true;
  publish(m);
  return m.report;
}

}  // namespace

ModemReport modem_run(int line_fd, int far_fd, const ModemSettings& s, int stop_fd) {
  return run_modem(line_fd, far_fd, s, stop_fd, nullptr);
}

HayesModem::~HayesModem() { modem_stop(*this); }

bool modem_start(HayesModem& modem, int line_fd, int far_fd, const ModemSettings& s) {
  if (modem.thread.joinable()) return false;
  if (pipe2(modem.stop_pipe, O_CLOEXEC) != 0) return false;
  {
    std::lock_guard<std::mutex> g(modem.lock);
    modem.report = {};
  }
  modem.thread =
      std::thread([&modem, line_fd, far_fd, s] { run_modem(line_fd, far_fd, s, modem.stop_pipe[0], &modem); });
  return true;
}

ModemReport modem_stop(HayesModem& modem) {
  stop_worker(modem.thread, modem.stop_pipe);
  return modem_report(modem);
}

ModemReport modem_report(HayesModem& modem) {
  std::lock_guard<std::mutex> g(modem.lock);
  return modem.report;
}

bool modem_wait(HayesModem& modem, size_t commands, int connects, int hangups, double timeout) {
  std::unique_lock<std::mutex> g(modem.lock);
  return modem.changed.wait_for(g, std::chrono::duration<double>(timeout), [&] {
    const ModemReport& r = modem.report;
    return r.commands.size() >= commands && r.connects >= connects && r.hangups >= hangups;
  });
}
