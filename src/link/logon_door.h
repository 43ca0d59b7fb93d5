// The BBS's logon front door as a caller meets it before the answering
// program takes the line: the "NN:" prompt shown when the caller nudges or
// ends a line (after an optional UNIX "login:" prompt), and the recognition
// of the network identification string. It does no input or output and keeps
// a fixed, small amount of state, whatever a caller sends; the lab's front
// door and relayer-door move the bytes and keep the time.
//
//   LogonDoor d;  logon_start(d, now, reply);        // reply: what to send first
//   if (logon_take(d, bytes, n, now, reply) == LOGON_IDENTIFIED) hand the line over;
#pragma once

#include <cstddef>
#include <string>

enum LogonStep { LOGON_WAITING, LOGON_IDENTIFIED };

struct LogonDoor {
  // Settings.
  bool unix_login = false;  // ask "login:" first, until the caller answers it
  double prompt_after = 0;  // seconds from the start before a nudge gets its first "NN:"
  // State.
  double start = 0;
  bool asked_unix = false;
  bool unix_answered = false;
  bool nudged = false;  // a nudge or a line end came since the last prompt
  bool identified = false;
  int prompts = 0;   // "NN:" prompts shown
  std::string tail;  // the last bytes received, as many as a match can straddle
};

/// The UNIX prompt and the logon prompt as they go on the line.
constexpr char kLogonUnixPrompt[] = "\r\nlogin: ";
constexpr char kLogonPromptLine[] = "\r\nNN:";

/// Starts the door at `now` (seconds, any steady clock); appends to `reply`
/// what goes to the caller first (the UNIX prompt, when asked for).
void logon_start(LogonDoor& d, double now, std::string& reply);

/// Takes `n` bytes the caller sent (none: the clock moved on) and appends the
/// door's answers to `reply`. LOGON_IDENTIFIED once the identification string
/// has come; bytes after it in the same piece are not the door's.
LogonStep logon_take(LogonDoor& d, const char* bytes, size_t n, double now, std::string& reply);
