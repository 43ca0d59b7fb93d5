// Starting an external program and waiting for it: the lookup order of the
// old spawn kit (".com", ".exe", the name as written; the current directory,
// then PATH) on fork/exec, with no shell involved. Used by the modem macros'
// EXEC and, through them, by the transfer programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The memory the chosen program needs, in kilobytes. Kept as a setting for
/// the callers; it has no effect here, where the child is its own process.
extern uint16_t spawn_memory_needed;

/// The file that `program` names after the lookup; empty when none.
std::string find_program(const std::string& program);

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
/// gives the program word alone) and waits. The child inherits the
/// environment and the current directory, and no descriptor beyond its
/// three standard ones. Returns the exit word, or -1 with errno set when the
/// child could not be started (not found, not executable, no process).
int16_t spawn_wait(const std::string& program, const std::vector<std::string>& arguments,
                   const SpawnStdio& stdio = {});
