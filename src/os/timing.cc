#include "os/timing.h"

#include <cmath>
#include <cstring>

#include "os/idle.h"
#include "os/line_driver.h"
#include "os/os_clock.h"

extern char** environ;

uint16_t multitask_flags = 0;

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
    double elapsed = std::fabs(time_now() - start);
    if (elapsed >= seconds) return;
    double left = seconds - elapsed;
    os_sleep(left < 0.05 ? left : 0.05);
  }
}

void wait_ticks(int32_t ticks) {
  if (ticks > 0) line_flush();
  uint32_t last = tick_count();
  uint64_t passed = 0;
  while (passed < static_cast<uint64_t>(ticks > 0 ? ticks : 0)) {
    os_sleep(kTickSeconds / 4);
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

void release_timeslice() { os_idle(kTimesliceSeconds); }
