// Blocking instead of spinning: a waiting loop gives the processor away here
// until the line or the keyboard has something, or the time is up. Pending
// line output keeps moving while the program waits.
#pragma once

#include <cstdint>

/// The line's input descriptor that a wait wakes up for (-1: none). Set by
/// the line driver.
extern int idle_line_fd;
/// Set by the line driver while it holds received bytes not yet taken, so a
/// wait does not block on a descriptor whose data is already buffered.
extern bool idle_line_buffered;

/// What the previous wait found buffered: a caller that takes nothing between
/// two waits is not reading that input, and is not woken early for it again.
struct IdleMemory {
  bool line_buffered = false;
  uint64_t line_taken = 0;
  bool keys_buffered = false;
  uint64_t keys_taken = 0;
};
extern IdleMemory idle_memory;

/// Work of a higher layer that waits for a time or a descriptor, done from
/// inside the waits so that it needs no wake-up of its own (the call's status
/// file, held back so that it is rewritten at most once a second, and the
/// watch of a file a transfer program is receiving). Every wait (os_idle,
/// the wait for a child) blocks no later than `due` (an os_monotonic() time;
/// 0: none) and wakes when `fd` (-1: none) is readable; it then calls `run`
/// (with whether `fd` was readable), which moves or clears them. Nothing is
/// set: the waits are as they were.
struct IdleWork {
  double due = 0;
  int fd = -1;
  void (*run)(bool fd_ready) = nullptr;
};
extern IdleWork idle_work;
/// Whether idle_work has anything to wait for.
/// Reads: the idle loop.
/// Sets: nothing.
bool idle_work_waiting();
/// `left` seconds, cut to the time until idle_work is due.
/// Reads: the idle loop.
/// Sets: nothing.
double idle_work_cap(double left);
/// Runs idle_work when it is due or `fd_ready`.
/// Reads: os_clock_offset, the console, the idle loop, the status file.
/// Sets: the console, the idle loop, the status file.
void idle_work_check(bool fd_ready);

/// Blocks in poll() on the line and the keyboard for at most `max_seconds`,
/// with no periodic wake-up. Returns early when a key or line input arrives
/// (line input is taken into the line driver's buffer) or the line ends; on
/// a device with modem lines also after a short time, so that the caller
/// looks at the carrier. Writes pending line output meanwhile. A line that
/// had ended before the wait is not waited for: the wait then lasts its time.
/// Reads: os_clock_offset, the console, the keyboard, the line, the idle loop, the status file.
/// Sets: the console, the line, the idle loop, the status file.
void os_idle(double max_seconds);
