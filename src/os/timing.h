// The program's one clock and its waits: seconds since midnight with
// sub-millisecond grain, BIOS-style ticks, delays, and giving up the processor
// while there is nothing to do. Used by every wait loop of the program.
#pragma once

#include <cstdint>

/// Bits: 1 DESQview, 2 Windows enhanced mode, 4 OS/2; 8 alone = Windows NT.
extern uint16_t multitask_flags;

/// BIOS ticks in one day (the counter's reset value at midnight).
constexpr uint32_t kTicksPerDay = 0x1800B0;
/// One tick in seconds (65536 timer clocks).
constexpr double kTickSeconds = 65536.0 / 1193182.0;

void timer_init();
/// Seconds since local midnight.
/// Reads: os_clock_offset.
/// Sets: nothing.
double time_now();
/// time_now() counted in ticks of about 1/18.2 s.
/// Reads: os_clock_offset.
/// Sets: nothing.
uint32_t tick_count();
/// Waits until `seconds` have passed (0 or less returns at once). A delay that
/// spans midnight ends at midnight, as the clock drops there.
/// Reads: os_clock_offset, the line.
/// Sets: the line.
void delay_seconds(double seconds);
/// Waits until the tick count has advanced by `ticks`, also across midnight.
/// Reads: os_clock_offset, the line.
/// Sets: the line.
void wait_ticks(int32_t ticks);
/// Sets `multitask_flags` from the environment.
/// Reads: nothing.
/// Sets: multitask_flags.
void detect_multitasker();
/// Seconds from `start` to `now` (both time_now() values) for waits that may
/// run over midnight, where the clock starts again at 0: a step back of more
/// than half a day is midnight and gets the day added; a small step back (the
/// system clock set back a little) counts as its absolute value.
double elapsed_seconds(double start, double now);
/// elapsed_seconds(start, time_now()).
/// Reads: os_clock_offset.
/// Sets: nothing.
double seconds_since(double start);
/// Seconds until `period` has passed since `start` (a time_now() value);
/// 0 or less once it has.
/// Reads: os_clock_offset.
/// Sets: nothing.
double seconds_left(double start, double period);
/// The wait of a loop that looks for input and has deadlines of its own:
/// blocks until the line or the keyboard has input, the line ends, or
/// `seconds` (the time to the loop's next deadline) have passed, with no
/// periodic wake-up. On a device whose carrier only shows in its modem lines
/// the block ends now and then so that the caller looks at the carrier.
/// Reads: os_clock_offset, the console, the keyboard, the line, the idle loop, the status file.
/// Sets: the console, the line, the idle loop, the status file.
void wait_for_input(double seconds);
/// How far past the caller's deadline wait_for_input blocks, so that a loop
/// that checks "more than N seconds have passed" finds it true when woken.
constexpr double kPastDeadlineSeconds = 0.001;
/// Gives the processor away for a moment without waiting for anything, for
/// the retries of a file another process holds locked. Pending line output
/// keeps moving.
/// Reads: the line.
/// Sets: the line.
void release_timeslice();
/// The length of release_timeslice.
constexpr double kTimesliceSeconds = 0.005;
