#include "os/timing.h"

#include <cmath>
#include <cstring>

#include "os/idle.h"
#include "os/line_driver.h"
#include "os/os_clock.h"

extern char** environ;

uint16_t multitask_flags = 0;

namespace {

constexpr double kSecondsPerDay = 86400.0;

}  // namespace

void timer_init() {
  // The timer chip's counting mode has no counterpart here: the clock below
  // already has sub-millisecond grain.
}

double time_now() { return os_seconds_since_midnight(); }

uint32_t tick_count() { return static_cast<uint32_t>(time_now() / kTickSeconds); }

void delay_seconds(double seconds) {
  // Bytes queued for the line go out before the pause, not after it.
  if (seconds > 0) line_flush();
  double start = time_now();
  for (;;) {
    double now = time_now();
    double elapsed = std::fabs(now - start);
    if (elapsed >= seconds) return;
    // One sleep to the end, or to midnight, where the clock drops and the
    // delay ends; the loop only runs again after an early wake.
    double left = seconds - elapsed, to_midnight = kSecondsPerDay - now + kPastDeadlineSeconds;
    os_sleep(to_midnight > 0 && to_midnight < left ? to_midnight : left);
  }
}

void wait_ticks(int32_t ticks) {
  if (ticks > 0) line_flush();
  uint32_t last = tick_count();
  uint64_t passed = 0;
  const uint64_t wanted = ticks > 0 ? static_cast<uint64_t>(ticks) : 0;
  while (passed < wanted) {
    // Sleeps until the counter should show the last tick of the wait (also
    // past midnight, where the counting below takes the reset into account).
    double left = static_cast<double>(wanted - passed);
    double until = (static_cast<double>(last) + left) * kTickSeconds - time_now();
    if (until > left * kTickSeconds) until = left * kTickSeconds;
    os_sleep((until > 0 ? until : 0) + kPastDeadlineSeconds);
    uint32_t now = tick_count();
    // At midnight the counter starts again from 0: count the ticks up to the
    // reset and from it, so the wait still ends after `ticks` ticks.
    if (now >= last)
      passed += now - last;
    else
      passed += (kTicksPerDay > last ? kTicksPerDay - last : 0) + now;
    last = now;
  }
}

void detect_multitasker() {
  // The DOS probes (DOS version, INT 2Fh, DESQview) have no counterpart on
  // Linux and leave their bits 0; the environment test stays.
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, "OS=Windows_NT", 13) == 0) multitask_flags = 8;
}

double elapsed_seconds(double start, double now) {
  double d = now - start;
  if (d < -43200.0) d += 86400.0;
  return std::fabs(d);
}

double seconds_since(double start) { return elapsed_seconds(start, time_now()); }

double seconds_left(double start, double period) { return period - seconds_since(start); }

void wait_for_input(double seconds) { os_idle((seconds > 0 ? seconds : 0) + kPastDeadlineSeconds); }

void release_timeslice() {
  line_push();
  os_sleep(kTimesliceSeconds);
}
