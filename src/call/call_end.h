// What the sysop reads on the console about a call: the line it runs on,
// named before the call begins, and one line at its end, on either side,
// that says what happened and, when something went wrong, what to do; and
// the line a run stopped by SIGINT or SIGTERM prints instead (what the stop
// left and what puts it right). Used by the call driver, and by the
// journal's writer for the stop line.
//
// The end line is chosen from the outcome the books keep (the call state
// the accounting reads, and a few facts of the driver's that the state
// does not hold) by one table of rows, the first row that applies winning,
// so that the console, NET.LOG and the network log always tell the same
// story.
#pragma once

#include <cstdint>
#include <string>

#include "call/recovery.h"
#include "state/call_state.h"

/// What the end line needs besides the call state.
struct CallEndFacts {
  bool not_called = false;          // calling side: no node or no phone number to call
  bool line_failed = false;         // the line could not be opened
  std::string line;                 // the line, as "QUOR_COM1=/dev/ttyS0"
  std::string line_error;           // why it could not be opened
  std::string outbound_at;          // where our unsent packet is, when not back under send_path
  bool outbound_stuck = false;      // it could not go back: left at outbound_at, its temporary name
  bool left_to_other_line = false;  // answer side: our packet for the caller is the other line's call's
  std::string callout;              // the CALLOUT.NET of the partner's network, for the words
};
/// The driver's facts of the running call (tests reset it).
extern CallEndFacts call_end;

/// The name of the table row that applies to the call ("delivered",
/// "refused", ...).
std::string end_of_call_outcome(const CallState& c, const CallEndFacts& f);
/// The end line for the call, without its line feed.
std::string end_of_call_line(const CallState& c, const CallEndFacts& f);
/// Prints the end line of the running call (call, call_end) and lets the
/// stop line go: after it nothing is left to say.
/// Reads: call, call_end, stop_line.ready, the console.
/// Sets: stop_line, the console.
void show_end_of_call();

/// What follows "Interrupted" (or "Stopped by SIGTERM") in the stop line,
/// for the journal `saved` as it is on disk, the run's instance (named by
/// QUOR_INSTANCE, or not: its journal is then the one of runs without it)
/// and its system folder `dir`.
std::string interrupted_rest(const RecoveryJournal& saved, int instance, bool instance_named, const std::string& dir);
/// The stop line for the journal on disk (recovery.saved), handed to the
/// signal handler.
/// Reads: instance_number, instance_ext, start_dir (the current folder while it is empty), recovery.saved,
/// stop_line.ready.
/// Sets: stop_line.
void update_stop_line();

/// The start line that names the line of `port_index` (0-based) and where
/// its name came from: "Line: tcp:127.0.0.1:2300 (QUOR_COM1)." or "Line:
/// /dev/ttyS0 (QUOR_COM1 unset: the default)."; on the answer side
/// `connected` (the connect description) follows.
std::string line_named(uint16_t port_index, const std::string& connected = "");
/// The answer side's word for a line that has no connect speed: "TCP"
/// (tcp:, and a descriptor that is a TCP socket), "telnet", "socket" (a
/// local one), "pipe", "file"; empty for a serial line, a terminal and
/// anything else, where the speed the host BBS answered at stands.
std::string line_kind_word(const std::string& value);
