/*
 * Checks the clock, delays and tick waits by running them in real time. Midnight tests move the
 * shared os_clock_offset so the reset comes within moments, and time the wait with os_monotonic,
 * since time_now() drops there. The offset stays moved until set again.
 */
#include "os/timing.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "os/os_clock.h"

namespace {

// Puts the clock `seconds` before the next local midnight.
void before_midnight(double seconds) {
  // Cleared first, or an earlier shift would be counted into the time of day read next.
  os_clock_offset = 0;
  os_clock_offset = 86400.0 - os_seconds_since_midnight() - seconds;
}

TEST(Timing, ClockIsSecondsSinceMidnight) {
  before_midnight(100.0);
  EXPECT_NEAR(time_now(), 86300.0, 0.5);
  EXPECT_NEAR(tick_count(), 86300.0 / kTickSeconds, 10);
  os_clock_offset = 0;
  double a = time_now();
  os_sleep(0.01);
  EXPECT_GT(time_now(), a);
}

TEST(Timing, DelayOfZeroOrLessReturnsAtOnce) {
  double start = os_monotonic();
  delay_seconds(0);
  delay_seconds(-5);
  EXPECT_LT(os_monotonic() - start, 0.05);
}

TEST(Timing, DelayWaitsItsTime) {
  double start = os_monotonic();
  delay_seconds(0.2);
  EXPECT_GE(os_monotonic() - start, 0.2);
}

TEST(Timing, DelayAcrossMidnightEndsAtMidnight) {
  before_midnight(0.3);
  double start = os_monotonic();
  delay_seconds(3.0);
  double took = os_monotonic() - start;
  // The clock drops from about 86399.7 to 0; the absolute difference exceeds 3, ending the delay
  // after about 0.3 s.
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 2.0);
}

TEST(Timing, WaitTicksAcrossMidnightStillWaitsItsTicks) {
  before_midnight(0.3);
  double start = os_monotonic();
  wait_ticks(18);  // about one second, across the reset of the counter
  double took = os_monotonic() - start;
  // The first tick may be partly over at the start, hence 17, not 18.
  EXPECT_GE(took, 17 * kTickSeconds);
  EXPECT_LT(took, 3.0);
}

TEST(Timing, MultitaskerFromTheEnvironment) {
  struct {
    const char* os;
    uint16_t flags;
  } cases[] = {
      {nullptr, 0}, {"Windows_NT", 8}, {"Windows_NT4", 8}, {"windows_nt", 0}, {"Windows", 0}, {"OS2", 0},
  };
  for (const auto& c : cases) {
    if (c.os)
      setenv("OS", c.os, 1);
    else
      unsetenv("OS");
    // detect_multitasker never clears the flags, so an earlier 8 would remain.
    multitask_flags = 0;
    detect_multitasker();
    EXPECT_EQ(multitask_flags, c.flags) << (c.os ? c.os : "unset");
  }
}

// From 86399.5 to 10.0 is -86389.5; adding 86400 gives 10.5.
TEST(Timing, ElapsedSurvivesMidnightAndSmallStepsBack) {
  struct {
    double start, now, elapsed;
  } cases[] = {{100.0, 110.5, 10.5}, {86399.5, 10.0, 10.5}, {50.0, 49.5, 0.5}, {86000.0, 86399.0, 399.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(elapsed_seconds(c.start, c.now), c.elapsed) << c.start << " " << c.now;
}

}  // namespace
