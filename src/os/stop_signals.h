// The line a run prints when SIGINT (Ctrl-C) or SIGTERM ends it: what the
// stop leaves behind and what becomes of it. The program keeps the words up
// to date as the call goes on (outside any handler); the handler only puts
// the terminal back, writes the words that are ready and lets the signal
// end the process as it would have (a shell sees 128 + the signal: 130 for
// SIGINT, 143 for SIGTERM).
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

/// The longest text kept for the line; a longer one is cut.
constexpr size_t kStopLineMax = 1024;

/// Two copies of the words: the handler writes the one `ready` names while
/// the program fills the other, then switches `ready` to it.
struct StopLine {
  char text[2][kStopLineMax] = {};
  volatile sig_atomic_t ready = -1;  // -1: nothing to say
};
extern StopLine stop_line;

/// The words after the signal's own ("Interrupted" for SIGINT, "Stopped by
/// SIGTERM"), as ": the packet ..." or " while sending: ..."; empty: the
/// handler says nothing.
/// Reads: stop_line.ready.
/// Sets: stop_line.
void set_stop_line(const std::string& rest);
/// The whole line the handler writes for `sig` with `rest`, line feed
/// included (without the line feed that first ends a line begun on the
/// console).
std::string stop_line_text(int sig, const std::string& rest);
/// Takes SIGINT and SIGTERM, unless whoever started the program ignores or
/// handles them (nohup, a host that keeps its runs going): the handler puts
/// the terminal back (console_restore), writes the line to console_out_fd
/// (not when the console is captured) and raises the signal again with its
/// default action.
void take_stop_signals();
