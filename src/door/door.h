// relayer-door: the answering service of a system that has no BBS in front of
// its lines. One process, one poll loop: it accepts connections (or takes the
// one inetd hands over), plays the logon front door on each, and hands each
// identified caller to a relayer of its own, started in the system's folder
// on a free instance number that a lock keeps for the whole call. One log
// line per connection; SIGTERM stops it gracefully, SIGHUP reopens the log.
#pragma once

#include <ctime>
#include <string>

#include "door/door_options.h"

/// Runs the door until SIGTERM (or, with --inetd, until its one call is
/// over). The process's exit code: 0, or 1 when it could not start.
/// Reads: call, config, dos_open_calls, instance_override, networks, os_clock_offset, status, the console,
/// the keyboard, the line.
/// Sets: instance_number, instance_ext, send_size, send_path, config, dos_open_calls, instance_override, networks,
/// the console, the line, the idle loop.
int door_run(const DoorOptions& o);

/// The node a relayer's console line names in "Connected to [net ]@N, ...";
/// -1 when the line is not that one.
int door_node_in_console(const std::string& line);

/// The COM port (1 = COM1) that instance `instance` of the system in `dir`
/// uses: its CONFIG.OVR record, or CONFIG.DAT's port when that record is
/// missing; 1 when CONFIG.DAT cannot be read.
/// Reads: dos_open_calls.
/// Sets: dos_open_calls.
unsigned door_instance_port(const std::string& dir, int instance);

/// What the relayer booked in NET.LOG for a call answered from `node`: the
/// kilobytes sent and received and the result ("ok", "bad-password",
/// "noise", "send-failed", "receive-failed", "disk-full", "partner-full",
/// two of them joined by '+'); "-" and not found when there is no such line
/// (the door then says "bad-password", "unknown-node" or "new-link-refused" when the
/// relayer's console did).
struct DoorCallBooks {
  bool found = false;
  long sent_k = 0, received_k = 0;
  std::string result = "-";
};
/// Finds that line in `text` (NET.LOG, newest line first): the first one
/// "Fr" `node` written at `since` (local time) or later.
DoorCallBooks door_books_in_net_log(const std::string& text, int node, time_t since);
