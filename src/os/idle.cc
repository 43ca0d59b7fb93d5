#include "os/idle.h"

#include <poll.h>

#include <cerrno>
#include <cstdint>

#include "os/line_driver.h"
#include "os/os_clock.h"
#include "os/terminal.h"

int idle_line_fd = -1;
bool idle_line_buffered = false;
IdleMemory idle_memory;
IdleWork idle_work;

bool idle_work_waiting() { return idle_work.run && (idle_work.due > 0 || idle_work.fd >= 0); }

double idle_work_cap(double left) {
  if (!idle_work.run || !(idle_work.due > 0)) return left;
  const double until = idle_work.due - os_monotonic();
  return until < left ? (until > 0 ? until : 0) : left;
}

void idle_work_check(bool fd_ready) {
  if (!idle_work.run) return;
  if (fd_ready || (idle_work.due > 0 && os_monotonic() >= idle_work.due)) idle_work.run(fd_ready);
}

namespace {

constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;
// How long a wait gives away when input is waiting that the caller may be
// about to take.
constexpr double kBufferedSeconds = 0.001;
// A device's carrier is a modem line, and a change of it wakes no poll()
// (the line is opened ignoring it, so that it stays usable without one): on
// such a line a wait blocks at most this long, so that the caller looks at
// the carrier again. Every other line ends in a way poll() sees.
constexpr double kCarrierLookSeconds = 0.05;
// A line that wakes poll() without data or an end is not watched again at
// once; the wait sleeps this long (at most) and returns.
constexpr double kQuietWakeSeconds = 0.05;

// True when input is buffered that the caller has taken from since the last
// wait (or that is new): it is about to take more, so the wait stays short.
bool caller_reads_buffered_input() {
  bool line = idle_line_buffered, keys = keyboard_buffered();
  bool line_new = line && !(idle_memory.line_buffered && idle_memory.line_taken == line_driver.taken);
  bool keys_new = keys && !(idle_memory.keys_buffered && idle_memory.keys_taken == keyboard_taken);
  idle_memory = {line, line_driver.taken, keys, keyboard_taken};
  return line_new || keys_new;
}

// What one round of a wait watches: the line (input, and room for pending
// output), the keyboard, idle_work's descriptor.
struct IdleWatch {
  struct pollfd fds[4];
  int n = 0, line_at = -1, key_at = -1, work_at = -1;
};

IdleWatch what_to_watch(bool keyboard_gone) {
  IdleWatch w;
  // Input already buffered (and ignored) is not waited for again.
  if (idle_line_fd >= 0 && !idle_line_buffered) {
    w.line_at = w.n;
    w.fds[w.n++] = {idle_line_fd, POLLIN | POLLRDHUP, 0};
  }
  int out = line_output_waiting_fd();
  if (out >= 0 && w.line_at >= 0 && out == idle_line_fd)
    w.fds[w.line_at].events |= POLLOUT;
  else if (out >= 0)
    w.fds[w.n++] = {out, POLLOUT, 0};
  if (keyboard_fd >= 0 && !keyboard_gone && !keyboard_buffered()) {
    w.key_at = w.n;
    w.fds[w.n++] = {keyboard_fd, POLLIN, 0};
  }
  if (idle_work.run && idle_work.fd >= 0) {
    w.work_at = w.n;
    w.fds[w.n++] = {idle_work.fd, POLLIN, 0};
  }
  return w;
}

// One round of a wait: how long it may block, and whether it looks at a
// carrier that wakes no poll().
struct IdleRound {
  double end = 0;          // when the whole wait is over
  double left = 0;         // this round's time, idle_work's due time taken off
  double caller_left = 0;  // the time before that
  bool look_at_carrier = false;
};

// A key or the line woke the wait; true when the wait is over.
bool woken_by_key_or_line(const IdleWatch& w, const IdleRound& round, bool& keyboard_gone) {
  if (w.key_at >= 0 && w.fds[w.key_at].revents) {
    // Keys are taken into the keyboard buffer at once, so that a key
    // nobody asks for does not keep every later wait from blocking. A
    // keyboard that has gone stays "readable" for ever: this wait no longer
    // watches it, so that it neither spins nor misses the line.
    if (!(w.fds[w.key_at].revents & kGone)) {
      keyboard_drain();
      return true;
    }
    keyboard_gone = true;
  }
  if (w.line_at >= 0 && (w.fds[w.line_at].revents & ~POLLOUT)) {
    line_fill();
    // Input, or the end of the line (the driver then stops watching it):
    // the caller looks at what came, or finds the carrier gone.
    if (idle_line_buffered || idle_line_fd < 0) return true;
    // Woke without data or an end: a short sleep, never a spin.
    const double left = round.end - os_monotonic();
    os_sleep(left < kQuietWakeSeconds ? left : kQuietWakeSeconds);
    return true;
  }
  return false;  // room for pending output: go on
}

// What poll() answered (`r`); true when the wait is over.
bool after_poll(const IdleWatch& w, int r, const IdleRound& round, bool& keyboard_gone) {
  if (w.work_at >= 0 && r > 0 && w.fds[w.work_at].revents) {
    idle_work_check(true);
    if (r == 1) return false;
  }
  if (r == 0 && round.look_at_carrier && round.left >= round.caller_left) return true;
  if (r == 0) return false;  // the clock decides when the time is up
  if (r < 0) {
    if (errno == EINTR) return false;
    os_sleep(round.left);
    return true;
  }
  return woken_by_key_or_line(w, round, keyboard_gone);
}

}  // namespace

void os_idle(double max_seconds) {
  if (!(max_seconds > 0)) return;
  IdleRound round;
  round.end = os_monotonic() + max_seconds;
  if (caller_reads_buffered_input()) {
    // Do not block on input that is already here, but do not let a caller
    // that ignores it spin either.
    line_push();
    os_sleep(max_seconds < kBufferedSeconds ? max_seconds : kBufferedSeconds);
    return;
  }
  bool keyboard_gone = false;
  const bool carrier_unseen = line_driver.modem_lines && idle_line_fd >= 0;
  for (;;) {
    line_push();
    idle_work_check(false);
    round.left = round.end - os_monotonic();
    if (round.left <= 0) return;
    round.look_at_carrier = carrier_unseen && round.left > kCarrierLookSeconds;
    if (round.look_at_carrier) round.left = kCarrierLookSeconds;
    round.caller_left = round.left;
    round.left = idle_work_cap(round.left);
    IdleWatch w = what_to_watch(keyboard_gone);
    if (w.n == 0) {
      os_sleep(round.left);
      if (round.left < round.caller_left) continue;  // idle_work was due
      return;
    }
    const int r = poll(w.fds, static_cast<nfds_t>(w.n), os_poll_ms(round.left));
    if (after_poll(w, r, round, keyboard_gone)) return;
  }
}
