// The sending half of an fhslink transfer: the file on offer, the pieces in
// flight with the transmission number of their last sending, cumulative and
// selective acknowledgement, loss detection, the retransmission timer, and a
// frame size that shrinks on a noisy line and grows back on a clean one.
// Used by the transfer session.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "fhslink/frame.h"

enum TxState : uint8_t { TX_OFFERING, TX_SENDING, TX_DONE, TX_FAILED };

constexpr uint32_t kMinFrame = 128;

/// One piece of the file as it was last sent in one frame.
struct Segment {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint16_t tsn = 0;    // of its last sending
  double sent_at = 0;  // time of its last sending
  uint32_t sends = 0;
  bool sacked = false;  // the receiver has it, beyond its in-order point
  bool lost = false;    // to be sent again
};

struct Outgoing {
  TxState state = TX_OFFERING;
  Offer offer;  // OFFER_NOTHING when there is no file
  int fd = -1;
  uint32_t acked = 0;            // bytes the partner has in order
  uint32_t next_new = 0;         // first byte never sent
  std::deque<Segment> segments;  // everything past `acked` that was sent, by offset
  uint32_t lost_count = 0;
  uint32_t line_rate = 0;  // bytes per second assumed for timers and sizes
  uint32_t max_frame = kMaxPayload;
  uint32_t frame_size = kMaxPayload;
  uint32_t window = kReceiveWindow;
  uint32_t clean_run = 0;  // segments acknowledged at their first sending
  bool shrunk = false;
  uint16_t shrink_tsn = 0;  // last tsn in use when the frame size last shrank
  uint16_t last_tsn = 0;
  bool have_rtt = false;
  double srtt = 0;
  double rttvar = 0;
  double backoff = 1;
  uint32_t resent = 0;  // frames sent again
};

/// Opens the file and reads its size and CRC-32 for the offer; false (and
/// nothing open) when it cannot be read or is larger than 2^31 - 1 bytes.
bool outgoing_open(Outgoing& tx, const std::string& host_path, const std::string& name);
void outgoing_close(Outgoing& tx);
/// Frame size, window and timer floor for a line of `line_rate` bytes per second.
void outgoing_size_for(Outgoing& tx, uint32_t line_rate);

/// The partner has `ack` bytes in order.
void outgoing_ack(Outgoing& tx, uint32_t ack, double now);
/// Applies the holes of a STATUS (after its `ack`): pieces it holds are not
/// sent again; pieces in a hole whose last sending was at or before its
/// highest tsn were lost and are.
void outgoing_holes(Outgoing& tx, const Status& st);
/// The next piece to send as tsn `tsn` (lost pieces first, then new data
/// within the window); false when there is none now.
bool outgoing_pick(Outgoing& tx, uint16_t tsn, double now, uint32_t& offset, uint32_t& length);
/// True when outgoing_pick would have a piece to send now.
bool outgoing_has_data(const Outgoing& tx);
/// The retransmission timer: the oldest piece in flight is taken as lost
/// when it has waited longer than the timeout.
void outgoing_timer(Outgoing& tx, double now);
/// When outgoing_timer next has something to do; a large value when nothing.
double outgoing_deadline(const Outgoing& tx);
/// A round-trip time measured on something sent once.
void outgoing_rtt_sample(Outgoing& tx, double seconds);
/// The current retransmission timeout in seconds.
double outgoing_timeout(const Outgoing& tx);

/// Serial-number order of 16-bit transmission numbers: a was sent before b.
inline bool tsn_before(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)) < 0; }
