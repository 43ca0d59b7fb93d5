// One fhslink run as a protocol engine with no line of its own: it takes the
// bytes that arrive, says which frames go out next, keeps the timers, writes
// the log lines and tells when the run is over. The line loop drives it over
// standard input and output; tests drive it over sockets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fhslink/frame.h"
#include "fhslink/incoming.h"
#include "fhslink/outgoing.h"

/// Silence that ends an unfinished run as a dead line, and a finished one
/// that waits for the partner to say it is finished too.
constexpr double kSilenceSeconds = 45.0;
constexpr double kLingerSeconds = 10.0;
/// Something goes out at least this often, so the partner never mistakes a
/// quiet moment for a dead line.
constexpr double kKeepaliveSeconds = 2.0;
/// How long a report of the partner's losses may wait to be joined by
/// others while this side's own data keeps the line busy.
constexpr double kReportDelay = 1.0;

struct SessionConfig {
  std::string send_path;       // the file to send as given; empty: nothing
  std::string send_name;       // the name announced for it; empty: its base name
  std::string receive_dir;     // the receive folder as given
  std::string log_path;        // DSZLOG; empty: no log
  uint32_t line_bps = 0;       // the connection speed, 0 when unknown
  int64_t receive_limit = -1;  // most bytes the partner's file may have; -1 none
  double time_limit = 0;       // seconds the whole run may last; 0 none
};

struct Session {
  SessionConfig cfg;
  Outgoing tx;
  Incoming rx;
  FrameReader reader;
  bool send_unreadable = false;  // there was a file to send but it could not be read
  bool send_abandoned = false;   // the file on offer stopped being readable
  uint16_t next_tsn = 0;
  bool heard = false;     // some frame from the partner arrived
  uint16_t peer_tsn = 0;  // the highest tsn from the partner
  bool peer_finished = false;
  bool partner_wide = false;  // the partner set STATUS_WIDE
  bool offer_due = false;
  bool status_due = false;
  bool ack_due = false;
  double ack_due_at = 0;  // a STATUS carries the acknowledgement from then on
  bool poll_due = false;
  bool report_due = false;  // a loss of the partner's waits to be reported
  double report_due_at = 0;
  bool tail_poll_due = false;  // the last new data went out; a POLL follows it
  bool rx_reported = false;    // the received file's outcome was logged
  bool over = false;           // the last STATUS went out: nothing more to say
  bool line_lost = false;
  std::string lost_reason;
  uint32_t largest_received = 0;  // payload of the largest data frame taken in
  uint32_t offer_sends = 0;
  uint16_t offer_tsn = 0;  // of the latest offer sent
  double offer_sent_at = 0;
  double offer_interval = 2.0;
  double next_offer_at = 0;
  double next_poll_at = 0;
  double next_fin_at = 0;
  double started = 0;
  double tx_started = 0;
  double rx_started = 0;
  double last_heard = 0;
  double last_sent = 0;
};

/// Opens the file to send and prepares both halves.
void session_begin(Session& s, const SessionConfig& cfg, double now);
/// Bytes from the line.
void session_input(Session& s, const uint8_t* data, size_t n, double now);
/// Appends the frames due now to `out`: control frames first, then data up
/// to about `budget` bytes (none for 0).
void session_produce(Session& s, std::vector<uint8_t>& out, size_t budget, double now);
/// Runs the timers.
void session_tick(Session& s, double now);
/// The time at which session_tick next has something to do.
double session_deadline(const Session& s);
/// Both halves have their outcome.
bool session_finished(const Session& s);
/// The line is gone (end of file, error, hang-up).
void session_lose_line(Session& s, const std::string& reason);
/// Ends the run: whatever is unfinished fails (partial file removed, E in
/// the log). Returns the exit code: 0 when everything moved, else 1.
int session_end(Session& s, double now);
