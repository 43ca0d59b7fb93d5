// The wall clock and plain sleeping, as the rest of the program sees them.
// Stands where the BIOS time of day and DOS date/time services stood.
#pragma once

#include <cstdint>
#include <ctime>

/// Seconds added to the real clock before it is read; tests set it to put the
/// process just before midnight. 0 in the program.
extern double os_clock_offset;

/// Seconds since local midnight, with sub-millisecond grain.
/// Reads: os_clock_offset.
/// Sets: nothing.
double os_seconds_since_midnight();
/// Seconds since 1 January 1970 (the library clock).
/// Reads: os_clock_offset.
/// Sets: nothing.
time_t os_time();
/// Sleeps for `seconds` (nothing for 0 or less).
void os_sleep(double seconds);
/// Monotonic seconds, for measuring how long something took.
double os_monotonic();
/// `seconds` as a poll() timeout: whole milliseconds rounded up, at least 1
/// and at most a minute (a longer wait polls again on the clock).
int os_poll_ms(double seconds);
/// Blocks in poll() until `fd` reports one of `events` or `seconds` pass:
/// the events seen, 0 when the time ran out, POLLERR when poll() fails.
short os_wait_fd(int fd, short events, double seconds);
