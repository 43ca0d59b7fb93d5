// The frames of fhslink's line protocol: their layout on the wire, building
// one, and finding whole, undamaged frames in a byte stream that may carry
// noise. Used by the transfer session and by the frame fuzz target.
//
// Every frame, numbers little-endian:
//
//   offset size  field
//        0    2  sync       A7h 5Ch
//        2    1  type       FRAME_OFFER 'O', FRAME_DATA 'D', FRAME_STATUS 'S'
//        3    2  length     payload bytes, 0 .. kMaxPayload
//        5    2  tsn        transmission number: +1 (mod 2^16) for every frame
//                           a side sends, whatever its type or content
//        7    4  offset     DATA: file offset of the payload; otherwise 0
//       11    4  ack        bytes of the partner's file received in order
//       15    2  hcheck     low 16 bits of the CRC-32 of bytes 0..14
//       17    n  payload
//     17+n    4  crc        CRC-32 of bytes 0 .. 16+n (header and payload)
//
// 21 bytes of framing per frame; data frames carry up to 8 KB, so a clean
// fast line loses well under 1 % to framing. Nothing is escaped: the line
// must be 8-bit clean.
//
// Resynchronisation: the reader looks for the two sync bytes, checks the
// header on its own (hcheck, a known type, a length within bounds) before it
// waits for a payload, and then checks the CRC-32 over the whole frame. On any
// failure it drops one byte and hunts for the next sync pair, so noise costs
// the damaged frame and no more: a frame that starts inside a damaged one is
// still found. The reader never holds more than one largest frame plus one
// read. A frame whose header checks out but whose CRC-32 fails is taken for
// a damaged real frame: its tsn counts as received (the header check makes
// that safe enough), so the loss is reported at once rather than when the
// next good frame comes.
//
// Payloads:
//   OFFER   kind (1: 0 nothing to send, 1 a file), size (4), CRC-32 of the
//           whole file (4), name length (1), name (no terminator). Each side
//           sends one at the start and repeats it until the partner's STATUS
//           shows that it was seen.
//   DATA    file bytes at `offset`.
//   STATUS  state of this side's receive (1: RX_*), flags (1: STATUS_FIN,
//           STATUS_POLL, STATUS_ABORT, STATUS_WIDE), highest tsn received (2), span end
//           (4), hole count (1, at most kMaxHoles), holes (start 4, end 4
//           each). A POLL is answered at once by a STATUS without POLL.
//
// Acknowledgements: every frame carries in `ack` the cumulative count of the
// partner's file bytes received in order, so while both files move the
// acknowledgements ride in the data frames of the other direction (a side
// with data of its own waits up to about a frame's time for one before it
// sends a STATUS instead). A side with nothing to send answers data with a
// STATUS at once. The line never reorders, so when the tsn of an arriving
// frame skips, or a frame arrives damaged, the frames in between were lost:
// the receiver at once sends a STATUS naming the highest tsn it has seen and
// the ranges still missing below `span end` (every byte from `ack` to `span
// end` outside the holes has arrived; with fewer than kMaxHoles holes the
// list is whole and nothing past `span end` has). The sender resends the
// missing pieces whose last transmission had that tsn or an older one, and
// only those (newer ones are still on their way). A timer covers losses that
// no later frame reveals. The receiver finally checks the CRC-32 of the whole
// file against the one offered before it gives the file its name.
//
// The end: a side is finished when the partner's STATUS reported its file
// stored (RX_DONE) or refused (RX_FAILED), and its own receive is RX_DONE or
// RX_FAILED. It then sets STATUS_FIN in every STATUS and repeats one each
// second. A finished side that sees the partner's FIN sends one last STATUS
// with FIN and ends, so both know the other has nothing more to send and has
// everything; a finished side that hears nothing more for a while ends too,
// as it has all it needs. A dead line (end of file, an error, or long
// silence) ends the run at once; what was not finished by then failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : uint8_t { FRAME_OFFER = 'O', FRAME_DATA = 'D', FRAME_STATUS = 'S' };

constexpr uint8_t kSync0 = 0xA7;
constexpr uint8_t kSync1 = 0x5C;
constexpr size_t kHeaderBytes = 17;
constexpr size_t kCrcBytes = 4;
constexpr size_t kMaxPayload = 8192;
constexpr size_t kMaxFrameBytes = kHeaderBytes + kMaxPayload + kCrcBytes;
/// How far past its in-order point a receiver takes data.
constexpr uint32_t kReceiveWindow = 1u << 20;
/// The most bytes one reader_push may add.
constexpr size_t kMaxPush = 16384;

struct Frame {
  uint8_t type = 0;
  uint16_t tsn = 0;
  uint32_t offset = 0;
  uint32_t ack = 0;
  const uint8_t* payload = nullptr;  // inside the reader; valid until its next call
  size_t length = 0;
};

/// Appends one whole frame to `out`. `length` must be at most kMaxPayload.
void frame_append(std::vector<uint8_t>& out, uint8_t type, uint16_t tsn, uint32_t offset, uint32_t ack,
                  const uint8_t* payload, size_t length);

/// Finds frames in the bytes of a line.
struct FrameReader {
  std::vector<uint8_t> buffer;
  size_t start = 0;          // first byte not yet consumed
  uint64_t noise_bytes = 0;  // bytes skipped while hunting for a frame
  uint64_t bad_frames = 0;   // frame starts that failed a check
  // Frames whose header checked out but whose CRC-32 did not: a real frame
  // damaged on the way. Its tsn (from the checked header) says how far the
  // partner's sending has come.
  uint64_t damaged = 0;
  uint16_t damaged_tsn = 0;
};

/// Adds up to kMaxPush bytes (more are cut off). Take the frames out between
/// pushes: the buffer never grows past one largest frame plus one push, and
/// the oldest bytes give way when a caller does not.
void reader_push(FrameReader& r, const uint8_t* data, size_t n);
/// The next undamaged frame, if one is complete; false when more bytes are needed.
bool reader_next(FrameReader& r, Frame& f);

// --- payloads -----------------------------------------------------------

enum : uint8_t { OFFER_NOTHING = 0, OFFER_FILE = 1 };
constexpr size_t kMaxName = 255;

struct Offer {
  uint8_t kind = OFFER_NOTHING;
  uint32_t size = 0;
  uint32_t crc = 0;
  std::string name;
};

/// The receive states a STATUS reports.
enum : uint8_t { RX_WAITING = 0, RX_RECEIVING = 1, RX_DONE = 2, RX_FAILED = 3 };
/// STATUS flags: this side is finished; the partner is asked for a STATUS;
/// the file this side offered will not come after all.
/// STATUS_WIDE: this side keeps about ten seconds of line in flight, so
/// acknowledgements and loss reports to it may wait a while for a data frame
/// to ride in or for others to join them. Older programs set no such flag
/// and ignore it; to them both go out soon, as they keep less in flight.
enum : uint8_t { STATUS_FIN = 1, STATUS_POLL = 2, STATUS_ABORT = 4, STATUS_WIDE = 8 };
constexpr size_t kMaxHoles = 16;

struct Hole {
  uint32_t start = 0;
  uint32_t end = 0;
};

struct Status {
  uint8_t rx_state = RX_WAITING;
  uint8_t flags = 0;
  uint16_t highest_tsn = 0;
  uint32_t span_end = 0;
  std::vector<Hole> holes;  // at most kMaxHoles, each start < end
};

std::vector<uint8_t> encode_offer(const Offer& o);
/// False for a payload that is not a well-formed offer.
bool decode_offer(const uint8_t* p, size_t n, Offer& o);
std::vector<uint8_t> encode_status(const Status& s);
/// False for a payload that is not a well-formed status.
bool decode_status(const uint8_t* p, size_t n, Status& s);
