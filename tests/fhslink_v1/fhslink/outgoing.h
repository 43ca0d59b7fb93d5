// The sending half of an fhslink transfer: the file on offer, the pieces in
// flight with the transmission number of their last sending, cumulative and
// selective acknowledgement, loss detection, the retransmission timer, and a
// frame size chosen from the byte error rate measured on the line and from
// the line's speed. Used by the transfer session.
//
// Frame size: a frame of payload L costs L + h bytes on the wire (h = 21)
// and arrives whole with probability (1-p)^(L+h) at byte error rate p, so
// the share of the line that carries file bytes is L/(L+h) * (1-p)^(L+h).
// That is largest where L^2 + hL = h / -ln(1-p), near sqrt(h/p); the size
// is held within kMinFrame and kMaxPayload, and to about kFrameSeconds of
// line time, so that the other direction's reports never wait long behind
// one frame while a slow clean line still spends under 1 % on framing.
// p is measured from the fate of the frames sent: the last kMemoryLosses
// lost frames (or all within the last kErrorMemory bytes, if more) over the
// wire bytes whose fate became known since the loss before them (since the
// start while there were fewer), the clean bytes after the last loss
// included. A loss thus moves the size to the best one for the rate it
// shows, with no halving and no count of clean frames to wait for: one loss
// after a megabyte clean says about one error in a megabyte, the size grows
// again with every clean frame after it, and a line that turns noisy is
// measured afresh within kMemoryLosses losses.
// To that comes what a line not yet seen may have: k errors in the clean
// bytes B seen so far, p = k / B, so that on a clean line the size grows as
// sqrt(h B / k) and never more than doubles from one frame that arrived
// whole to the next. k is smaller on slower lines (kPriorErrors at 115200
// bit/s and above, in proportion below): there a frame of a few kilobytes
// is soon worth its risk, as a clean line's framing weighs as much as a
// fast one's and fewer bytes are ever seen; on a fast line a first loss in
// a frame grown too soon would cost more than the framing saved. A clean
// stretch that the measured rate makes very unlikely (kClearRuns mean gaps
// between losses) means the line has cleared: the losses are forgotten and
// the size doubles again frame by frame.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fhslink/frame.h"

enum TxState : uint8_t { TX_OFFERING, TX_SENDING, TX_DONE, TX_FAILED };

constexpr uint32_t kMinFrame = 128;
/// Header and CRC-32: the wire bytes of a frame beyond its payload.
constexpr uint32_t kFrameOverhead = uint32_t(kHeaderBytes + kCrcBytes);
/// The size of the first data frame, before anything is known of the line.
constexpr uint32_t kFirstFrame = 256;
/// The most line time one frame takes.
constexpr double kFrameSeconds = 8.0;
/// The measured error rate is taken over this many losses at the least...
constexpr size_t kMemoryLosses = 16;
/// ... and over this many wire bytes at the least.
constexpr double kErrorMemory = 65536;
/// The errors assumed in the clean bytes seen, on a line of 115200 bit/s or
/// more; slower lines assume fewer in proportion to their speed.
constexpr double kPriorErrors = 1.0 / 8;
/// A clean stretch this many mean gaps long means the line has cleared.
constexpr double kClearRuns = 8;
/// Seconds of line time that may be in flight, unacknowledged.
constexpr uint32_t kWindowSeconds = 10;
/// Bytes of the file read at once for new frames.
constexpr uint32_t kReadAhead = 65536;

/// The payload size that carries the most file bytes per wire byte at byte
/// error rate `p` (0: a clean line), held within kMinFrame and `largest`.
uint32_t best_frame_size(double p, uint32_t largest);
/// The largest frame for a line of `line_rate` bytes per second.
uint32_t frame_limit_for(uint32_t line_rate);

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
  // The measured error rate: wire bytes of frames whose fate is known, the
  // count of them at each of the latest losses and where the count began;
  // clean bytes since the last loss; the largest frame that arrived whole
  // since then.
  double known_bytes = 0;
  std::deque<double> loss_at;  // the last kMemoryLosses + 1 and all within kErrorMemory
  double window_start = 0;
  double clean_run = 0;
  double clean_total = 0;  // clean wire bytes since the start, for the errors assumed
  double prior = kPriorErrors;
  double gap_at_loss = 0;  // mean wire bytes between losses, as measured at the last one
  uint32_t largest_clean = 0;
  uint16_t last_tsn = 0;
  bool have_rtt = false;
  double srtt = 0;
  double rttvar = 0;
  double backoff = 1;
  uint32_t resent = 0;  // frames sent again
  // Data may follow the offer before the partner has answered it: the line
  // keeps order, so a partner that took the offer takes the data too.
  bool early = false;
  // The file read ahead for new frames.
  std::vector<uint8_t> cache;
  uint32_t cache_at = 0;
};

/// Opens the file and reads its size and CRC-32 for the offer; false (and
/// nothing open) when it cannot be read or is larger than 2^31 - 1 bytes.
bool outgoing_open(Outgoing& tx, const std::string& host_path, const std::string& name);
void outgoing_close(Outgoing& tx);
/// Frame size, window and timer floor for a line of `line_rate` bytes per second.
void outgoing_size_for(Outgoing& tx, uint32_t line_rate);

/// The measured byte error rate; 0 while no loss is remembered.
double outgoing_error_rate(const Outgoing& tx);
/// The rate the frame size is chosen for: the measured one and what the
/// clean bytes seen so far leave possible.
double outgoing_assumed_rate(const Outgoing& tx);
/// Reads `length` bytes of the file at `offset` into `out`; false when the
/// file no longer gives them.
bool outgoing_read(Outgoing& tx, uint32_t offset, uint32_t length, uint8_t* out);

/// The line proved faster than assumed: `line_rate` bytes per second from
/// now on, for frame sizes, window and timers; the window never shrinks.
void outgoing_line_rate(Outgoing& tx, uint32_t line_rate);

/// Holds frames to about a second of line at `line_rate` (at least
/// 2 * kMinFrame), for a partner that cannot wait longer for an answer.
void outgoing_frame_cap(Outgoing& tx, uint32_t line_rate);

/// The partner has `ack` bytes in order.
void outgoing_ack(Outgoing& tx, uint32_t ack, double now);
/// Applies the holes of a STATUS (after its `ack`): pieces it holds are not
/// sent again; pieces in a hole whose last sending was at or before its
/// highest tsn were lost and are.
void outgoing_holes(Outgoing& tx, const Status& st);
/// The next piece to send as tsn `tsn` (lost pieces first, then new data
/// within the window); false when there is none now.
bool outgoing_pick(Outgoing& tx, uint16_t tsn, double now, uint32_t& offset, uint32_t& length);
/// Sending, or offering with data allowed to follow the offer at once.
bool outgoing_may_send(const Outgoing& tx);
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
