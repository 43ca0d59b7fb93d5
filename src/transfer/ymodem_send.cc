#include "transfer/ymodem_send.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "line/block_layer.h"
#include "line/serial_port.h"
#include "netfiles/config_records.h"
#include "os/dos_file.h"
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

// Block size on a noisy line. A 1024-byte block is damaged with probability
// 1 - (1 - p)^1030 at a byte error rate p: 64 % at 1e-3, where nine sends in
// a row fail for 1.8 % of the blocks and a 40 KB file then fails one time in
// two. A 128-byte block fails 12 % of the time there (nine in a row: 1e-8)
// and carries more per second as well. Below about p = 5e-5 the 1024-byte
// block carries more (each failure also costs the receiver's quiet time,
// which moves that point little). So new blocks are 128 bytes while the
// failed sends measured on this transfer are above kSmallBlockErrors per
// byte sent and there were at least two of them lately, and 1024 bytes again
// once they have fallen below: a single damaged block (one error early in
// a file on a clean line) leaves the size alone. A block keeps its size when
// it is sent again: the receiver acknowledges a repeated block without
// looking at it, so a repetition of another size would shift everything
// after it.
constexpr double kSmallBlockErrors = 5e-5;
// Two failures, one of them faded by up to some 22 KB sent in between.
constexpr double kSmallBlockFailures = 1.5;
// The errors are counted over about the last kErrorHorizon bytes sent, older
// ones fading out, so that a line that clears gets large blocks back.
constexpr double kErrorHorizon = 32768;

// Failed sends and bytes sent, both fading with every byte sent.
struct LineErrors {
  double failures = 0;
  double bytes = 0;

  // The sends of one block of `block_bytes` on the wire: `failed` of them
  // unanswered or refused, then one acknowledged if `acked`.
  void note(uint16_t failed, bool acked, size_t block_bytes) {
    const double fade = std::exp(-static_cast<double>(block_bytes) / kErrorHorizon);
    for (unsigned i = 0; i < failed + (acked ? 1u : 0u); ++i) {
      failures = failures * fade + (i < failed ? 1 : 0);
      bytes = bytes * fade + static_cast<double>(block_bytes);
    }
  }
  bool noisy() const { return failures >= kSmallBlockFailures && failures / bytes > kSmallBlockErrors; }
};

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
                        const std::string& path, uint16_t& total_errors, uint16_t& abort) {
  uint8_t answer = send_file_block(file, size, kind, number, use_crc, path, total_errors, abort, size);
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
                        const std::string& path, uint16_t& total_errors, uint16_t& abort, int32_t file_size) {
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
    uint8_t answer = wait_for_char(kAnswerSeconds, abort);
    if (answer == CH_CRC && offset == 0) use_crc = 1;
    if (answer == CH_ACK || answer == CH_CAN) return answer;
    ++tries;
    ++total_errors;
    show_count(STATUS_CONSEC_ERRORS, tries);
    show_count(STATUS_TOTAL_ERRORS, total_errors);
  } while (tries < kMaxSends && !call.carrier_lost && !abort && !phase_deadline_passed());
  return CH_NAK;
}

void ymodem_send_file(const std::string& path, uint16_t& sent_ok, uint8_t control_value, uint16_t use_crc,
                      uint16_t ymodem) {
  sent_ok = 0;
  int file = dos_open(path, DOS_RDWR | DOS_BINARY);
  if (file < 0) return;
  long length = dos_length(file);
  int32_t size = static_cast<int32_t>(length < 0 ? 0 : length);
  double seconds_per_byte = transfer_seconds_per_byte();
  // One deadline for the whole send, which a receiver's slow or missing
  // answers cannot push back.
  set_phase_deadline(transfer_time_limit(size));
  status_window_open(path);
  status_field(STATUS_FILE_SIZE, size_text(size));

  uint16_t abort = 0;
  uint16_t total_errors = 0;
  if (!wait_receiver_start(use_crc, abort)) abort = 1;
  if (control_value && !abort && !call.carrier_lost)
    send_opening_block(file, size, BLOCK_CONTROL, control_value, use_crc, path, total_errors, abort);
  if (ymodem && !abort && !call.carrier_lost)
    send_opening_block(file, size, BLOCK_HEADER, 0, use_crc, path, total_errors, abort);

  int32_t position = 0;
  uint8_t number = 1;
  // Counted from the data blocks on: before them a "C" may be the
  // receiver's choice of mode rather than a damaged block.
  LineErrors errors;
  while (!call.carrier_lost && !abort && position < size) {
    uint16_t kind = (ymodem && size - position >= 128 && !errors.noisy() && within_last_boundary(position, size))
                        ? BLOCK_DATA_1K
                        : BLOCK_DATA_128;
    status_field(STATUS_CUR_BLOCK, block_text(position));
    status_field(STATUS_XFER_TIME, duration_text((size - position) * seconds_per_byte));
    status_field(STATUS_CONSEC_ERRORS, "0");
    if (phase_deadline_passed()) {
      send_cancel(file, use_crc, path, total_errors, abort);
      abort = 1;
      break;
    }
    const uint16_t errors_before = total_errors;
    uint8_t answer = send_file_block(file, position, kind, number, use_crc, path, total_errors, abort, size);
    errors.note(static_cast<uint16_t>(total_errors - errors_before), answer == CH_ACK, wire_bytes(kind, use_crc));
    if (answer == CH_CAN) {
      abort = 1;
    } else if (answer == CH_NAK) {
      delay_seconds(kCancelPause);
      com_purge_input();
      send_cancel(file, use_crc, path, total_errors, abort);
      abort = 1;
    } else {
      ++number;
      position += kind == BLOCK_DATA_1K ? static_cast<int32_t>(kBlockLarge) : static_cast<int32_t>(kBlockSmall);
      transfer_progress(position, size);
    }
  }
  if (!call.carrier_lost && !abort) send_file_block(file, 0, BLOCK_EOT, 0, use_crc, path, total_errors, abort, 0);
  sent_ok = (!abort && position >= size) ? 1 : 0;
  phase_deadline = 0;
  dos_close(file);
  status_window_close();
}
