// Running an external program from a call: a command line split into words,
// started by the os launcher (os/launcher.h) either on the console (the
// macros' EXEC) or with the line lent to it as its standard input and output
// (the transfer programs), and the serial port opened again after it. How
// the child is bounded (its environment, time, file sizes) is the caller's
// SpawnLaunch.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "os/launcher.h"

/// The most words a command line may have (the program word included).
constexpr size_t kCommandWordsMax = 29;

/// The words of a command line, cut at every space.
std::vector<std::string> command_words(const std::string& command_line);

/// Runs a command line split at every space (two spaces give an empty word)
/// as `launch` says, with the console as its standard input, output and
/// error, then opens the serial port again. Returns the exit code's low
/// byte; 255 when the program could not be started or the line has more
/// than kCommandWordsMax words.
/// Reads: calling_out, hardware_flow, instance_override, os_clock_offset, port, the console, the keyboard, the line,
/// the idle loop, the status file.
/// Sets: port, the console, the keyboard, the line, the idle loop, the status file.
int exec_command(const char* command_line, const SpawnLaunch& launch);
/// The same for a transfer program: the line is its standard input and
/// output, the console its standard error.
/// Reads: calling_out, hardware_flow, instance_override, os_clock_offset, port, the console, the keyboard, the line,
/// the idle loop, the status file.
/// Sets: port, the console, the keyboard, the line, the idle loop, the status file.
int exec_line_command(const char* command_line, const SpawnLaunch& launch);
