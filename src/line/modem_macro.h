// Modem macro files (M<n>.NET): small scripts of statements that send text,
// wait for text, dial, change line settings or run a program, used instead of
// a plain dial for partners that need it.
#pragma once

#include <cstdint>
#include <string>

/// Runs the macro file at `path`; 1 when it succeeded (connected).
int run_modem_macro(const std::string& path);
/// Waits until `text` (or the success/failure text) arrives; 1 when found.
int wait_for_string(const char* text, double timeout);
/// Runs a command line split at every space; returns the exit code's low byte.
int exec_command(const char* command_line);
