// The calls NET.LOG books, as the door reads them: the line of an answered
// call for the door's own log line (door_books_in_net_log, door.h), and the
// last calls and the traffic per partner of the status page. NET.LOG holds
// one line per call that reached a partner, newest first, and keeps only
// about 12 KB (some 170 calls):
//
//   12/31/26 01:12:42 Fr     1, S:   2k, R:   3k, 1200 cps      0.1 min  QUORnet
//
// date and local time, "To" (this system called) or "Fr" (it answered), the
// partner's node, the send and the receive field (kilobytes, or a word for
// what went wrong), the rate, the minutes, and the network's name when the
// system belongs to more than one.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

struct NetLogCall {
  time_t time = 0;       // the line's local date and time
  bool calling = false;  // "To"; "Fr" when false
  unsigned node = 0;
  long sent_k = 0, received_k = 0;
  std::string result;   // "ok", "bad-password", "noise", "no-connection", "send-failed",
                        // "receive-failed", "disk-full", "partner-full", two joined by '+'
  long cps = -1;        // -1: not in the line
  double minutes = -1;  // -1: not in the line
  std::string network;  // the name at the end of the line; empty when there is none
};

/// The call lines of `text` (NET.LOG's bytes), in the file's order (newest
/// first), at most `most`; lines that are not call lines are skipped.
std::vector<NetLogCall> net_log_calls(const std::string& text, size_t most = 1000);

/// One line; false when it is not a call line.
bool net_log_call(const std::string& line, NetLogCall& out);

/// Where the relayer of the system in `dir` (ending in '/') writes NET.LOG:
/// CONFIG.DAT's folder for the logs, taken from the system's folder when
/// relative; empty when CONFIG.DAT cannot be read.
/// Reads: dos_open_calls.
/// Sets: dos_open_calls.
std::string door_net_log_path(const std::string& dir);

/// NET.LOG is read this far from its top: more than the relayer keeps.
constexpr size_t kNetLogLook = 16384;

/// The top of NET.LOG (at most kNetLogLook bytes); false when it cannot be
/// opened now (missing, or another line is writing it), without waiting.
/// Reads: dos_open_calls.
/// Sets: dos_open_calls.
bool read_net_log(const std::string& path, std::string& text);
