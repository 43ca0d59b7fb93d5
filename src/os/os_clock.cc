/*
 * Wall-clock reads share one path that adds os_clock_offset to the real-time clock, so the seconds
 * since midnight and the epoch time shift together. Durations come from the monotonic clock, which
 * the offset leaves alone. The descriptor wait sets its deadline on that clock and polls in
 * bounded slices until it passes.
 */
#include "os/os_clock.h"

#include <poll.h>

#include <cerrno>
#include <cmath>

double os_clock_offset = 0.0;

namespace {
struct timespec realtime_with_offset() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (os_clock_offset != 0.0) {
    // Rounding down keeps the fraction from going negative: an offset of -0.25 gives whole -1 and
    // 750000000 ns, so one carry at most is needed below.
    double whole = std::floor(os_clock_offset);
    long ns = static_cast<long>((os_clock_offset - whole) * 1e9);
    ts.tv_sec += static_cast<time_t>(whole);
    ts.tv_nsec += ns;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_nsec -= 1000000000L;
      ts.tv_sec += 1;
    }
  }
  return ts;
}
}  // namespace

double os_seconds_since_midnight() {
  struct timespec ts = realtime_with_offset();
  struct tm lt;
  localtime_r(&ts.tv_sec, &lt);
  return lt.tm_hour * 3600.0 + lt.tm_min * 60.0 + lt.tm_sec + ts.tv_nsec / 1e9;
}

time_t os_time() { return realtime_with_offset().tv_sec; }

void os_sleep(double seconds) {
  if (!(seconds > 0)) return;
  struct timespec req;
  req.tv_sec = static_cast<time_t>(seconds);
  req.tv_nsec = static_cast<long>((seconds - static_cast<double>(req.tv_sec)) * 1e9);
  // nanosleep leaves the unslept time in req, so after a signal the loop sleeps only the rest.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

double os_monotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int os_poll_ms(double seconds) {
  const double ms = std::ceil(seconds * 1000.0);
  if (ms < 1) return 1;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

short os_wait_fd(int fd, short events, double seconds) {
  const double end = os_monotonic() + seconds;
  for (;;) {
    const double left = end - os_monotonic();
    if (left <= 0) return 0;
    struct pollfd p = {fd, events, 0};
    const int r = poll(&p, 1, os_poll_ms(left));
    if (r > 0) return p.revents;
    if (r == 0) continue;  // poll rounds to whole milliseconds; the loop ends on the clock
    if (errno != EINTR) return POLLERR;
  }
}
