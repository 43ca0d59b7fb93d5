// Starting an external program and waiting for it: the lookup order of the
// old spawn kit (".com", ".exe", the name as written; the current directory,
// then PATH) on fork/exec, with no shell involved, and the bounds a transfer
// program is held to (time, file size, the limits in its environment). Used by
// the modem macros' EXEC and, through them, by the transfer programs, and by
// the DSZ-type wrapper to run lrzsz.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

/// How one child is launched: the bounds a transfer program is held to. The
/// default bounds nothing (the macros' EXEC runs so).
struct SpawnLaunch {
  /// "NAME=VALUE" entries added to the child's environment (replacing a
  /// variable of that name); the program's own environment is not changed.
  std::vector<std::string> environment;
  /// Seconds the child may run before it is ended (0: no limit).
  double time_limit = 0;
  /// The memory the program needs, in kilobytes. Kept for the callers; it has
  /// no effect here, where the child is its own process.
  uint16_t memory_needed = 0;
  /// The most bytes any file the child writes may hold (its RLIMIT_FSIZE; a
  /// write past it ends the child by SIGXFSZ, and no core file is written);
  /// below 0: no limit.
  int64_t file_size_limit = -1;
};

/// Seconds a child that is ended has after SIGTERM before SIGKILL comes.
constexpr double kSpawnTermSeconds = 3.0;
/// Seconds a transfer program is given past the time limit handed to it,
/// so that it ends itself (and tidies up) before it is ended.
constexpr double kSpawnLimitGrace = 15.0;

/// The file that `program` names after the lookup; empty when none.
std::string find_program(const std::string& program);
/// The folder of the running program, ending in '/' ("./" when unknown): the
/// programs that go with it are found beside it.
std::string own_program_dir();

/// The standard descriptors a child gets in place of the program's own
/// standard input, output and error; -1 leaves the program's own.
struct SpawnStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

/// How a child ended, in the form of a DOS exit word: the exit code in the
/// low byte and 0 in the high byte for a normal end. A child ended by a
/// signal reads as 1 in the high byte for SIGINT (Ctrl-C), 2 for any other
/// signal, with 128 plus the signal number in the low byte, so that its low
/// byte is never the 0 of success.
int16_t exit_word(int wait_status);

/// Runs `program` with `arguments` (the program word first; an empty list
/// gives the program word alone) as `launch` says, and waits. The child inherits the
/// environment and the current directory, and no descriptor beyond its
/// three standard ones; a standard input or output given in `stdio` is
/// blocking for it, whatever mode it came in (the mode is shared: the
/// program finds the descriptor blocking after the child too). Returns the exit word, or -1 with errno set when the
/// child could not be started (not found, not executable, no process).
/// Reads: os_clock_offset, the console, the idle loop, the status file.
/// Sets: the console, the idle loop, the status file.
int16_t spawn_wait(const std::string& program, const std::vector<std::string>& arguments, const SpawnStdio& stdio = {},
                   const SpawnLaunch& launch = {});

/// The first half of spawn_wait: starts the child as `launch` says (its
/// time limit is left to the caller, for spawn_finish) and returns its
/// process id, or -1 with errno set as spawn_wait.
/// Reads: os_clock_offset, the console, the idle loop, the status file.
/// Sets: the console, the idle loop, the status file.
pid_t spawn_start(const std::string& program, const std::vector<std::string>& arguments, const SpawnStdio& stdio,
                  const SpawnLaunch& launch);
/// The same with no bounds.
/// Reads: os_clock_offset, the console, the idle loop, the status file.
/// Sets: the console, the idle loop, the status file.
pid_t spawn_start(const std::string& program, const std::vector<std::string>& arguments, const SpawnStdio& stdio = {});
/// The second half: waits for `pid` to end, at most `seconds` (0: as long as
/// it takes; the wait sleeps in the kernel, it does not poll), and then ends
/// it with spawn_end. Returns the exit word.
/// Reads: os_clock_offset, the console, the idle loop, the status file.
/// Sets: the console, the idle loop, the status file.
int16_t spawn_finish(pid_t pid, double seconds);
/// Ends `pid` now: SIGTERM, and SIGKILL when it is still there after
/// kSpawnTermSeconds. The exit word reads as ended by the signal that was
/// sent last, whatever the child did on its way out: a child that was
/// stopped never counts as a success.
/// Reads: os_clock_offset, the console, the idle loop, the status file.
/// Sets: the console, the idle loop, the status file.
int16_t spawn_end(pid_t pid);
