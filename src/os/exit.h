// The one way out of the program: puts the terminal back and ends the process
// with an exit code for the host BBS.
#pragma once

[[noreturn]] void program_exit(int code);
