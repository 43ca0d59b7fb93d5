#include "transfer/ymodem_send.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "line/block_layer.h"
#include "line/serial_port.h"
#include "netfiles/config_records.h"
#include "os/dos_file.h"
#include "os/os_clock.h"
#include "os/timing.h"
#include "state/call_state.h"
#include "transfer/call_status.h"
#include "transfer/status_window.h"
#include "transfer/transfer_limits.h"

namespace {

// How long the receiver has to send its start request.
constexpr double kStartSeconds = 90.0;
// How long one block waits for its answer.
constexpr double kAnswerSeconds = 10.0;
// A block goes out at most this many times.
constexpr uint16_t kMaxSends = 9;
// The pause before a failed data block is cancelled, so that the receiver's
// late answers to it are over before the buffer is purged.
constexpr double kCancelPause = 1.0;

// Block size. A try of a block of n data bytes puts n + 5 bytes on the
// wire and its answer back; it goes through when none of those n + 6 bytes
// is damaged, with probability q = (1 - p)^(n + 6) at a byte error rate p.
// A try takes T + (n + 5) b, b a byte's time and T the turnaround (a round
// trip and the receiver's reaction), and a failed one also costs the
// receiver's quiet wait Q before its refusal: a block carries
//
//     n q / (T + (n + 5) b + (1 - q) Q)
//
// bytes a second. With a round trip to wait out on every block the larger
// block carries more at a higher error rate (20 ms each way at 115200 bit/s
// and p = 1e-4: 61 % of the line against 21 % with 128-byte blocks), with
// none the smaller one does from about p = 1e-4. b and T are measured from
// the answers (see LineTiming), p from the failed sends of this transfer
// (LineErrors). And a 1024-byte block is sent only while nine sends in a
// row fail for fewer than one block in 100000 (a failure rate of a try of
// at most kLargeFailMost, p up to 3e-4): at 1e-3 two tries in three fail,
// nine in a row for 1.8 % of the blocks, and a 40 KB file then fails one
// time in two; a 128-byte block fails 12 % of the time there (nine in a
// row: 1e-8). New blocks are 128 bytes only once there were two failed
// sends lately: a single damaged block (one error early in a file on a
// clean line) leaves the size alone. A block keeps its size when it is sent
// again: the receiver acknowledges a repeated block without looking at it,
// so a repetition of another size would shift everything after it.
constexpr double kLargeFailMost = 0.278;
// Two failures, one of them faded by up to some 22 KB sent in between.
constexpr double kSmallBlockFailures = 1.5;
// The errors are counted over about the last kErrorHorizon bytes sent, older
// ones fading out, so that a line that clears gets large blocks back.
constexpr double kErrorHorizon = 32768;

// Failed sends, sends and bytes sent, all fading with every byte sent.
struct LineErrors {
  double failures = 0;
  double sends = 0;
  double bytes = 0;

  // The sends of one block of `block_bytes` on the wire: `failed` of them
  // unanswered or refused, then one acknowledged if `acked`.
  void note(uint16_t failed, bool acked, size_t block_bytes) {
    const double fade = std::exp(-static_cast<double>(block_bytes) / kErrorHorizon);
    for (unsigned i = 0; i < failed + (acked ? 1u : 0u); ++i) {
      failures = failures * fade + (i < failed ? 1 : 0);
      sends = sends * fade + 1;
      bytes = bytes * fade + static_cast<double>(block_bytes);
    }
  }
  // The byte error rate that makes the sends fail as often as they did: a
  // try of the mean size w fails with 1 - (1 - p)^(w + 1).
  double byte_error_rate() const {
    if (sends <= 0 || failures <= 0) return 0;
    const double failed = std::min(failures / sends, 0.999);
    return 1 - std::pow(1 - failed, 1 / (bytes / sends + 1));
  }
};

// What the answers tell of the line: a block of w bytes on the wire is
// answered T + w b after it went out. The smoothed answer times of clean
// first tries of a small (block 0, 128-byte blocks) and a large block give
// both; with one size only, b is the smaller of the time the limits assume
// and what that size's answers allow. The shortest answer time per byte
// seen is the most a byte of this line can take: the 10 s a block's answer
// is waited for start once its bytes can be through (a line slower than the
// port's speed, a modem behind a locked port, holds them meanwhile).
struct LineTiming {
  double assumed = 0;          // byte time from the speed the limits assume
  double cycle[2] = {-1, -1};  // small, large: smoothed answer times
  double wire[2] = {0, 0};     // their sizes on the wire
  double byte_at_most = -1;    // the least answer time per byte seen: a byte takes no longer

  void note(bool large, size_t wire_bytes, double seconds) {
    const int k = large ? 1 : 0;
    cycle[k] = cycle[k] < 0 ? seconds : 0.75 * cycle[k] + 0.25 * seconds;
    wire[k] = static_cast<double>(wire_bytes);
    const double per_byte = seconds / static_cast<double>(wire_bytes);
    if (byte_at_most < 0 || per_byte < byte_at_most) byte_at_most = per_byte;
  }
  double byte_seconds() const {
    if (cycle[0] >= 0 && cycle[1] > cycle[0] && wire[1] > wire[0]) return (cycle[1] - cycle[0]) / (wire[1] - wire[0]);
    return byte_at_most >= 0 ? std::min(assumed, byte_at_most) : assumed;
  }
  double turnaround() const {
    const double b = byte_seconds();
    double t = -1;
    for (int k = 0; k < 2; ++k)
      if (cycle[k] >= 0) t = std::max(t, cycle[k] - wire[k] * b);
    return t > 0 ? t : 0;
  }
  // How long a block's bytes may still be on their way when it has gone out.
  double line_seconds(size_t wire_bytes) const {
    return static_cast<double>(wire_bytes) * (byte_at_most >= 0 ? byte_at_most : assumed);
  }
};

// Bytes a second a block of `data` bytes carries (see kLargeFailMost).
double block_rate(double data, double p, double turnaround, double byte, double quiet) {
  const double q = std::pow(1 - p, data + 6);
  return data * q / (turnaround + (data + 5) * byte + (1 - q) * quiet);
}

// True when new blocks are better 128 bytes long.
bool small_blocks(const LineErrors& errors, const LineTiming& timing) {
  if (errors.failures < kSmallBlockFailures) return false;
  const double p = errors.byte_error_rate();
  if (1 - std::pow(1 - p, static_cast<double>(kBlockLarge) + 6) > kLargeFailMost) return true;
  const double b = timing.byte_seconds(), t = timing.turnaround(), quiet = ymodem_quiet_seconds(b, true);
  return block_rate(kBlockSmall, p, t, b, quiet) > block_rate(kBlockLarge, p, t, b, quiet);
}

// After 128-byte blocks a 1024-byte block no longer ends on a multiple of
// 1024. It is sent only when it ends by the first such multiple at or past
// the end of the file, as the blocks of a clean line do: a receiver takes
// no more than that.
bool within_last_boundary(int32_t position, int32_t size) {
  const int64_t boundary = (static_cast<int64_t>(size) + kBlockLarge - 1) / kBlockLarge * kBlockLarge;
  return position + static_cast<int64_t>(kBlockLarge) <= boundary;
}

// Bytes of a data block on the wire: lead, number, complement, data, check.
size_t wire_bytes(uint16_t kind, uint16_t use_crc) {
  return 3 + (kind == BLOCK_DATA_1K ? kBlockLarge : kBlockSmall) + (use_crc ? 2 : 1);
}

void show_count(StatusField field, unsigned value) {
  char text[8];
  snprintf(text, sizeof text, "%u", value);
  status_field(field, text);
}

// Reads the data of one block; false when the bytes the file held at the
// start of the transfer cannot all be read back.
bool read_data_block(int file, int32_t offset, uint8_t* buffer, size_t count, int32_t file_size) {
  int64_t left = static_cast<int64_t>(file_size) - offset;
  size_t wanted = left <= 0 ? 0 : (left < static_cast<int64_t>(count) ? static_cast<size_t>(left) : count);
  if (wanted == 0) return true;
  return dos_read_at(file, buffer, count, offset) >= static_cast<long>(wanted);
}

// The CAN that ends a failed transfer: repeated, as a block is, until the
// receiver answers it, unless the transfer was already aborted.
void send_cancel(int file, uint16_t& use_crc, const std::string& path, uint16_t& total_errors, uint16_t& abort) {
  send_file_block(file, 0, BLOCK_CAN, 0, use_crc, path, total_errors, abort, 0);
}

// The control frame and block 0: a refusal aborts, a failure cancels.
void send_opening_block(int file, int32_t size, uint16_t kind, uint8_t number, uint16_t& use_crc,
                        const std::string& path, uint16_t& total_errors, uint16_t& abort, LineTiming& line) {
  BlockTiming timing;
  timing.line_seconds = line.line_seconds(wire_bytes(BLOCK_DATA_128, use_crc));
  uint8_t answer = send_file_block(file, size, kind, number, use_crc, path, total_errors, abort, size, &timing);
  if (kind == BLOCK_HEADER && timing.first_try)
    line.note(false, wire_bytes(BLOCK_DATA_128, use_crc), timing.answered_after);
  if (answer == CH_CAN) {
    abort = 1;
  } else if (answer == CH_NAK) {
    send_cancel(file, use_crc, path, total_errors, abort);
    abort = 1;
  }
}

}  // namespace

double transfer_seconds_per_byte() {
  unsigned speed = call.connect_speed ? call.connect_speed : config_port_speed(instance_port());
  return speed ? 12.656 / speed : 0.0;
}

int32_t block_zero_time(time_t mtime) {
  tzset();
  return static_cast<int32_t>(static_cast<int64_t>(mtime) - timezone);
}

void build_block_zero(uint8_t* block, const std::string& path, int32_t size, int32_t time) {
  memset(block, 0, kBlockSmall);
  char numbers[32];
  int n = snprintf(numbers, sizeof numbers, "%ld %lo", static_cast<long>(size),
                   static_cast<unsigned long>(static_cast<uint32_t>(time)));
  // Name, NUL, numbers, NUL must stay clear of the block count in 126-127.
  size_t room = kBlockSmall - 2 - 1 - static_cast<size_t>(n) - 1;
  std::string name = file_base_name(path);
  size_t name_len = name.size() < room ? name.size() : room;
  memcpy(block, name.data(), name_len);
  memcpy(block + name_len + 1, numbers, static_cast<size_t>(n));
  uint16_t blocks = static_cast<uint16_t>((static_cast<int64_t>(size) + 127) / 128);
  block[126] = static_cast<uint8_t>(blocks & 0xFF);
  block[127] = static_cast<uint8_t>(blocks >> 8);
}

int wait_receiver_start(uint16_t& use_crc, uint16_t& abort) {
  double start = time_now();
  for (;;) {
    double spent = std::fabs(time_now() - start);
    if (spent >= kStartSeconds || call.carrier_lost || abort || phase_deadline_passed()) return 0;
    uint8_t c = wait_for_char(kStartSeconds + 1.0 - spent, abort);
    if (c == CH_CRC) {
      use_crc = 1;
      return 1;
    }
    if (c == CH_NAK) {
      use_crc = 0;
      return 1;
    }
    if (c == CH_CAN) return 0;
  }
}

uint8_t send_file_block(int file, int32_t offset, uint16_t kind, uint8_t number, uint16_t& use_crc,
                        const std::string& path, uint16_t& total_errors, uint16_t& abort, int32_t file_size,
                        BlockTiming* timing) {
  uint8_t buffer[kBlockLarge] = {};
  if (kind == BLOCK_DATA_128 || kind == BLOCK_DATA_1K) {
    size_t count = kind == BLOCK_DATA_1K ? kBlockLarge : kBlockSmall;
    if (!read_data_block(file, offset, buffer, count, file_size)) return CH_NAK;
  } else if (kind == BLOCK_HEADER) {
    build_block_zero(buffer, path, offset, block_zero_time(dos_file_time(path)));
  }
  // The block goes out at least once, also when the transfer is already
  // aborted or the line lost: that is how a cancel still reaches the partner.
  uint16_t tries = 0;
  do {
    send_block(buffer, kind, use_crc, number);
    const double sent_at = os_monotonic();
    uint8_t answer = wait_for_char(kAnswerSeconds + (timing ? timing->line_seconds : 0), abort);
    if (answer == CH_CRC && offset == 0) use_crc = 1;
    if (answer == CH_ACK || answer == CH_CAN) {
      if (timing) {
        timing->answered_after = os_monotonic() - sent_at;
        timing->first_try = tries == 0 && answer == CH_ACK;
      }
      return answer;
    }
    ++tries;
    ++total_errors;
    show_count(STATUS_CONSEC_ERRORS, tries);
    show_count(STATUS_TOTAL_ERRORS, total_errors);
  } while (tries < kMaxSends && !call.carrier_lost && !abort && !phase_deadline_passed());
  return CH_NAK;
}

namespace {

// One file's send under way: the file, the options it goes with, what has
// gone so far and how the line behaves.
struct FileSend {
  FileSend(int f, const std::string& p) : file(f), path(p) {}
  int file;
  const std::string& path;
  int32_t size = 0;
  uint16_t use_crc = 0;
  bool ymodem = false;
  double seconds_per_byte = 0;
  double deadline = 0;  // the send's own, before the progress credit
  uint16_t abort = 0;
  uint16_t total_errors = 0;
  int32_t position = 0;
  uint8_t number = 1;
  LineTiming line;
  // Counted from the data blocks on: before them a "C" may be the
  // receiver's choice of mode rather than a damaged block.
  LineErrors errors;
};

// The 1K block where Y-modem allows it and the line carries it well, else
// 128 bytes.
uint16_t next_block_kind(FileSend& s) {
  return (s.ymodem && s.size - s.position >= 128 && !small_blocks(s.errors, s.line) &&
          within_last_boundary(s.position, s.size))
             ? BLOCK_DATA_1K
             : BLOCK_DATA_128;
}

// One data block, sent until it is answered; the send is given up (with the
// cancel) when its time ran out or the receiver refused the block, and ends
// when it cancelled.
void send_data_block(FileSend& s) {
  const uint16_t kind = next_block_kind(s);
  status_field(STATUS_CUR_BLOCK, block_text(s.position));
  status_field(STATUS_XFER_TIME, duration_text((s.size - s.position) * s.seconds_per_byte));
  status_field(STATUS_CONSEC_ERRORS, "0");
  if (phase_deadline_passed()) {
    send_cancel(s.file, s.use_crc, s.path, s.total_errors, s.abort);
    s.abort = 1;
    return;
  }
  const uint16_t errors_before = s.total_errors;
  BlockTiming timing;
  timing.line_seconds = s.line.line_seconds(wire_bytes(kind, s.use_crc));
  uint8_t answer =
      send_file_block(s.file, s.position, kind, s.number, s.use_crc, s.path, s.total_errors, s.abort, s.size, &timing);
  s.errors.note(static_cast<uint16_t>(s.total_errors - errors_before), answer == CH_ACK, wire_bytes(kind, s.use_crc));
  if (timing.first_try) s.line.note(kind == BLOCK_DATA_1K, wire_bytes(kind, s.use_crc), timing.answered_after);
  if (answer == CH_CAN) {
    s.abort = 1;
  } else if (answer == CH_NAK) {
    delay_seconds(kCancelPause);
    com_purge_input();
    send_cancel(s.file, s.use_crc, s.path, s.total_errors, s.abort);
    s.abort = 1;
  } else {
    ++s.number;
    s.position += kind == BLOCK_DATA_1K ? static_cast<int32_t>(kBlockLarge) : static_cast<int32_t>(kBlockSmall);
    transfer_progress(s.position, s.size);
    // What the receiver has taken earns its time: a slow line that keeps
    // moving is not cut.
    phase_deadline = s.deadline + transfer_progress_credit(s.position);
  }
}

}  // namespace

void ymodem_send_file(const std::string& path, uint16_t& sent_ok, uint8_t control_value, uint16_t use_crc,
                      uint16_t ymodem) {
  sent_ok = 0;
  int file = dos_open(path, DOS_RDWR | DOS_BINARY);
  if (file < 0) return;
  FileSend s(file, path);
  s.use_crc = use_crc;
  s.ymodem = ymodem != 0;
  long length = dos_length(file);
  s.size = static_cast<int32_t>(length < 0 ? 0 : length);
  s.seconds_per_byte = transfer_seconds_per_byte();
  // One deadline for the send, which a receiver's slow or missing answers
  // cannot push back: only the blocks it acknowledges move it on
  // (transfer_progress_credit).
  set_phase_deadline(transfer_time_limit(s.size));
  s.deadline = phase_deadline;
  s.line.assumed = assumed_byte_seconds();
  status_window_open(path);
  status_field(STATUS_FILE_SIZE, size_text(s.size));

  if (!wait_receiver_start(s.use_crc, s.abort)) s.abort = 1;
  if (control_value && !s.abort && !call.carrier_lost)
    send_opening_block(file, s.size, BLOCK_CONTROL, control_value, s.use_crc, path, s.total_errors, s.abort, s.line);
  if (s.ymodem && !s.abort && !call.carrier_lost)
    send_opening_block(file, s.size, BLOCK_HEADER, 0, s.use_crc, path, s.total_errors, s.abort, s.line);
  while (!call.carrier_lost && !s.abort && s.position < s.size) send_data_block(s);
  if (!call.carrier_lost && !s.abort)
    send_file_block(file, 0, BLOCK_EOT, 0, s.use_crc, path, s.total_errors, s.abort, 0);
  sent_ok = (!s.abort && s.position >= s.size) ? 1 : 0;
  phase_deadline = 0;
  dos_close(file);
  status_window_close();
}
