// The three ways the program opens a shared file beside other lines of a
// multi-line BBS: the plain read (deny-write, no retry), sh_open (waits for a
// busy file) and excl_open (deny-all, retries), and the guards that keep a
// closed handle (-1) from being used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/dos_file.h"

/// Read-only, deny-write, binary, no retry: files read once.
/// Reads: dos_open_calls.
/// Sets: dos_open_calls.
int plain_open(const std::string& path);
/// Opens for the caller's access with the sharing mode derived from it; waits
/// (about 100 attempts) while another process holds the file.
/// Reads: dos_open_calls, os_clock_offset, the line.
/// Sets: dos_open_calls, the line.
int sh_open(const std::string& path, unsigned access);
/// Read-write, deny-all, binary, plus `extra` (0, DOS_CREAT, DOS_CREAT|DOS_TRUNC).
/// Reads: dos_open_calls, os_clock_offset, the line.
/// Sets: dos_open_calls, the line.
int excl_open(const std::string& path, unsigned extra);
/// Closes unless -1; always returns -1 for the caller's handle variable.
int close_guard(int handle);
/// Read on an open handle; on -1 a line goes to the network log.
/// Reads: network_log_path, dos_open_calls, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, the console, the line.
int read_guard(int handle, void* buffer, unsigned count);

/// How many times excl_open retries a busy file, and the pause between tries.
constexpr int kExclRetries = 500;
constexpr double kExclRetryPause = 0.001;
