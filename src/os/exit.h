// The one way out of the program: puts the terminal back and ends the process
// with an exit code for the host BBS.
#pragma once

/// Reads: the console, the keyboard, the line.
/// Sets: the console, the line, the idle loop.
[[noreturn]] void program_exit(int code);
