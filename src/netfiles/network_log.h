// The detailed log of this call (NETLnnn.LOG in the current network's
// directory): appended to during and after the call by the accounting and by
// the file guards, and filed with the received packet.
#pragma once

#include <string>

/// "NETL003.LOG": the name of instance `instance`'s network log in each
/// network's folder.
std::string network_log_name(int instance);
/// Appends `text`; opens the log on the first write (a write whose open
/// fails is dropped, and the next one tries again; a link at the log's name
/// is not followed, and the console says so once). A text the disk has no
/// room for is dropped whole. nullptr syncs and closes it.
/// Reads: network_log_path, dos_open_calls, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, the console, the line.
void network_log_write(const char* text);
/// Closes the log and forgets that the console was told of a link at its
/// name: the log as at the program's start (tests run many calls in one
/// process).
/// Reads: network_log_path, dos_open_calls, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, the console, the line.
void network_log_reset();
/// Start-up: the zero bytes a power cut left in the log at `path` are
/// removed (the disk keeps a file's new length before the text written into
/// its last block, and the log is synced only when it closes), the rest
/// rewritten whole as a book is; their count, 0 when there were none or the
/// log cannot be opened.
/// Reads: network_log_path, dos_open_calls, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, the console, the line.
long network_log_drop_zeros(const std::string& path);
/// network_log_write of a printf-style text (reads and sets what it does).
/// Reads: network_log_path, dos_open_calls, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, the console, the line.
void network_log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
