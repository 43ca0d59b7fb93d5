// The lab's Hayes modem: sits on the program's line (a pty master, a socket
// end, or a listening socket it takes one caller at a time from), answers AT
// commands, dials numbers from a small phone book and, on a CONNECT, joins
// the program to the far side of the lab. Used by relayer-lab's `modem`
// command, the dialer's tests and the whole-call tests.
//
//   ModemSettings s;
//   s.book = {{"555-9876", "CONNECT 14400/ARQ/V42BIS"}, {"555-1111", "BUSY"}, {"555-2222", ""}};
//   HayesModem modem;
//   modem_start(modem, pty_master, far_fd, s);  // the modem owns both from here
//   ... the program opens the pty slave and dials ...
//   modem_stop(modem);
//
// Commands, answers and the escape are the program's own Hayes command core
// (line/hayes_command.h): a line that starts with AT and ends with CR is
// answered CR LF "OK" CR LF, or "ERROR" for a command no modem knows. ATD,
// ATDT or ATDP and a number looks the number up exactly as dialed and answers
// CR LF <result> CR LF after `answer_delay`; an empty result never answers.
// Any byte but LF while the modem waits for the answer abandons the dial
// ("NO CARRIER").
// A result beginning with CONNECT joins the far side: the descriptor handed in
// (for the first call), else a connection to `far_connect`. When that fails,
// or the descriptor is used up and there is no `far_connect`, the answer is
// "NO CARRIER" instead; a modem given neither has nobody at the far end of its
// calls, and what the program sends there is dropped.
//
// Data mode ends the call (closes the far side, and drops carrier by closing
// the program's side) when:
//   - the program sends three 01h bytes with `escape_guard` seconds of
//     silence before and after them (the modem is then back in command mode
//     with the call up) and then ATH (or ATZ); ATO goes back on line
//     (answering CONNECT and the rate of the book's CONNECT line);
//   - the program's DTR falls: on a socket line that is the connection
//     closing; a pty has no modem lines, so there only the escape counts;
//   - the far side goes away: the program gets CR LF "NO CARRIER" CR LF first.
// With `ignore_hangup` neither ATH nor a falling DTR ends the call; on a
// listening line the next connection then finds the call still up.
// On a pty, dropping carrier closes the master: the pty is gone and the modem
// ends. On a listening socket it waits for the next caller.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ModemSettings {
  std::vector<std::pair<std::string, std::string>> book;  // number as dialed, result line
  std::string unknown_result = "NO CARRIER";              // for a number missing from the book
  bool echo = false;                                      // echo command-mode input (ATE0/ATE1 change it)
  bool ignore_hangup = false;                             // neither escape + ATH nor DTR ends a call
  double answer_delay = 0.5;                              // seconds from the dial command to its result
  double escape_guard = 1.0;                              // silence around the 01h bytes (S12); 0 = none needed
  std::string far_connect;                                // "tcp:HOST:PORT" connected at each CONNECT
};

struct ModemReport {
  std::vector<std::string> commands;  // every AT line received, as received
  int connects = 0;                   // calls joined
  int hangups = 0;                    // calls ended, by either side
  bool ended = false;                 // the modem has stopped
};

/// Runs the modem in the calling thread until its line is gone, or `stop_fd`
/// (-1: none) becomes readable. `line_fd` is a pty master, a connected socket
/// or a listening socket; `far_fd` is -1 or the far side for the first call.
/// Closes both before returning.
ModemReport modem_run(int line_fd, int far_fd, const ModemSettings& s, int stop_fd);

/// A modem in a thread of its own.
struct HayesModem {
  std::thread thread;
  int stop_pipe[2] = {-1, -1};
  std::mutex lock;
  std::condition_variable changed;
  ModemReport report;  // under `lock`
  ~HayesModem();
};

/// Starts the modem in its own thread; false (descriptors left to the caller)
/// when it already runs or no thread could be started.
bool modem_start(HayesModem& modem, int line_fd, int far_fd, const ModemSettings& s);
/// Stops the modem if it still runs and waits for it; the final report.
ModemReport modem_stop(HayesModem& modem);
/// The report so far.
ModemReport modem_report(HayesModem& modem);
/// Waits up to `timeout` seconds until the report has at least `commands` AT
/// lines, `connects` calls and `hangups` ends; true when it has.
bool modem_wait(HayesModem& modem, size_t commands, int connects, int hangups, double timeout);
