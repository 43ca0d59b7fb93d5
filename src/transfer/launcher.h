// Starting an external program and waiting for it: the lookup order of the
// old spawn kit (".com", ".exe", the name as written; the current directory,
// then PATH) on fork/exec, with no shell involved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The memory the chosen program needs, in kilobytes. Kept as a setting for
/// the callers; it has no effect here, where the child is its own process.
extern uint16_t spawn_memory_needed;

/// The file that `program` names after the lookup; empty when none.
std::string find_program(const std::string& program);
/// Runs `program` with `arguments` (the program word first) and waits. The
/// child's exit word (low byte its exit code), or -1 when it cannot start.
int16_t spawn_wait(const std::string& program, const std::vector<std::string>& arguments);
