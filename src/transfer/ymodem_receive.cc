#include "transfer/ymodem_receive.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "line/block_layer.h"
#include "line/serial_port.h"
#include "os/c_convert.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "transfer/call_status.h"
#include "transfer/status_window.h"
#include "transfer/transfer_limits.h"
#include "transfer/ymodem_send.h"

namespace {

// Bad results in a row that end the transfer once exceeded.
constexpr uint16_t kMaxConsecutiveErrors = 9;
// Digits of the size field that are read.
constexpr size_t kSizeDigits = 15;
// The space before the time is looked for up to this byte of block 0.
constexpr size_t kTimeSearchEnd = 64;
// After noise or a damaged block the line must stay quiet for a while
// before the answer goes out (ymodem_quiet_seconds: a few dozen byte times
// and a margin). Far less than a second is enough because a sender purges
// its input just before each copy it sends: an answer that still went out
// inside a gap of the block reaches the sender while that copy is on its
// way, the sender's next copy follows the rest at once, the purge takes
// both in, and each copy still gets one answer. Every failed block costs
// this time once, so on a noisy line it is paid often (12 % of the 128-byte
// blocks at a byte error rate of 1e-3). The byte time is the one the limits
// assume until good blocks have come: then the shortest time a block took
// for its bytes (from our answer to the block before, to its end), an
// upper bound of the real one, so that a port locked above the modem's
// speed does not shorten the wait below a byte of the real line.
struct Receive {
  int file = -1;
  std::string path;
  int32_t position = 0;        // bytes written
  int32_t synced = -1;         // bytes on the disk; -1: none yet, nor the file's name
  int64_t received = 0;        // data bytes of the blocks taken, before the cut to the size
  int32_t announced_size = 0;  // block 0's size; 0: none
  int32_t header_size = 0;     // the size the partner's header announced (0 or more)
  int64_t byte_limit = 0;      // most data bytes this receive takes
  int32_t time = 0;
  uint16_t expected_block = 1;
  bool done = false;
  bool success = true;
  uint16_t consecutive_errors = 0;
  uint16_t total_errors = 0;
  bool last_was_can = false;
  double seconds_per_byte = 0.0;
  double quiet = 0;      // the quiet wait before an answer to damage (see above)
  double byte_time = 0;  // the line's byte time: measured, or assumed
  bool byte_measured = false;
  double deadline = 0;  // the phase deadline for what has been taken so far
  uint16_t use_crc = 1;
};

// A good block of `data` bytes came `seconds` after the wait for it began.
void time_block(Receive& r, size_t data, double seconds) {
  const double per_byte = seconds / static_cast<double>(3 + data + (r.use_crc ? 2 : 1));
  if (r.byte_measured && per_byte >= r.byte_time) return;
  r.byte_time = per_byte;
  r.byte_measured = true;
  r.quiet = ymodem_quiet_seconds(r.byte_time, true);
}

void show_progress(const Receive& r) {
  char text[16];
  snprintf(text, sizeof text, "%u  ", r.consecutive_errors);
  status_field(STATUS_CONSEC_ERRORS, text);
  snprintf(text, sizeof text, "%u", r.total_errors);
  status_field(STATUS_TOTAL_ERRORS, text);
  status_field(STATUS_CUR_BLOCK, block_text(r.position));
  transfer_progress(r.position, r.announced_size ? r.announced_size : r.header_size);
  if (r.announced_size)
    status_field(STATUS_XFER_TIME, duration_text((r.announced_size - r.position) * r.seconds_per_byte));
}

void fail(Receive& r, uint8_t answer) {
  com_put_char(answer);
  r.success = false;
  r.done = true;
}

// False when block 0 announces more than this receive may take.
bool take_block_zero(Receive& r, const uint8_t* block, size_t n) {
  int32_t size = 0;
  parse_block_zero(block, n, size, r.time);
  if (size > r.byte_limit) return false;
  r.announced_size = size;
  status_field(STATUS_FILE_SIZE, size_text(size));
  return true;
}

// The size the file must reach before an EOT ends it: block 0's, else the
// header's (blocks without a size are written whole, so a sender that sent
// the whole file is then past it).
int32_t expected_size(const Receive& r) { return r.announced_size ? r.announced_size : r.header_size; }

// The data bytes of the blocks a receive takes: with a size from block 0
// (never above the byte limit) up to the end of the block that holds its
// last byte, since the file is cut to that size; without one, the limit.
int64_t block_data_limit(const Receive& r) {
  if (r.announced_size == 0) return r.byte_limit;
  return (static_cast<int64_t>(r.announced_size) + kBlockLarge - 1) / kBlockLarge * kBlockLarge;
}

// Writes the next block in order; a write that fails or falls short (a full
// disk) ends the transfer, so a cut file is never taken for a received one.
bool write_block(Receive& r, const uint8_t* data, size_t n) {
  int64_t count = static_cast<int64_t>(n);
  if (r.announced_size) {
    int64_t left = static_cast<int64_t>(r.announced_size) - r.position;
    if (left < count) count = left < 0 ? 0 : left;
  }
  if (count == 0) return true;
  if (dos_write_at(r.file, data, static_cast<size_t>(count), r.position) != count) return false;
  r.position += static_cast<int32_t>(count);
  return true;
}

// The commit point. The sender deletes its packet once the block that
// completes the size is acknowledged (it does not wait for the EOT's
// answer), so that block and everything before it, and the file's name in
// its folder, reach the disk before its ACK goes out; an EOT is answered
// only with all of it there too. A sync that fails cancels: the sender then
// keeps its packet.
bool make_durable(Receive& r) {
  if (r.synced == r.position) return true;
  if (dos_sync(r.file) != 0) return false;
  if (r.synced < 0 && dos_sync_folder_of(r.path) != 0) return false;
  r.synced = r.position;
  return true;
}

void take_good_block(Receive& r, const uint8_t* data, size_t n, uint8_t number) {
  if (number == 0 && r.position == 0) {
    if (!take_block_zero(r, data, n)) return fail(r, CH_CAN);
  } else if (number == (r.expected_block & 0xFF)) {
    // More than the partner announced (and a last block's fill) is not its
    // packet: a partner that streams on is stopped here, not at a full disk.
    r.received += static_cast<int64_t>(n);
    if (r.received > block_data_limit(r)) return fail(r, CH_CAN);
    if (!write_block(r, data, n)) return fail(r, CH_CAN);
    if (r.position >= expected_size(r) && !make_durable(r)) return fail(r, CH_CAN);
    ++r.expected_block;
    // What has come earns its time: a slow line that keeps moving is not cut.
    phase_deadline = r.deadline + transfer_progress_credit(r.received);
  } else if (number != ((r.expected_block - 1) & 0xFF)) {
    return fail(r, CH_CAN);
  }
  com_put_char(CH_ACK);
  r.consecutive_errors = 0;
}

void take_bad_block(Receive& r) {
  bool nothing_yet = r.position == 0 && r.announced_size == 0;
  com_put_char(nothing_yet && r.use_crc ? CH_CRC : CH_NAK);
  ++r.consecutive_errors;
  ++r.total_errors;
  if (r.consecutive_errors > kMaxConsecutiveErrors) fail(r, CH_CAN);
}

// Noise or a damaged block: the rest of it is dropped until the line is
// quiet, then one NAK (one error) asks for the block again. Answering at
// once would answer into the block's tail; answering nothing would leave
// both sides to wait out their timers.
void take_damage(Receive& r) {
  uint16_t abort = 0;
  purge_until_quiet(r.quiet, abort);
  if (call.carrier_lost) return;
  if (abort || phase_deadline_passed()) return fail(r, CH_CAN);
  take_bad_block(r);
}

// CAN and a control frame go out alone, the sender then waits for the
// answer; a damaged lead byte can read as either (a lead turned into 81h
// makes a good control frame of the block number and its complement). So
// the answer waits for the quiet time: bytes right behind them are the rest
// of a block. Takes the first such byte into `next`; 1 when one came.
bool bytes_follow(Receive& r, uint8_t& next) {
  uint16_t abort = 0;
  next = wait_for_char(r.quiet, abort);
  if (abort) {
    fail(r, CH_CAN);
    return false;
  }
  return next != 0 || com_char_ready();
}

// A lone CAN is refused with NAK, and a second one in direct succession
// cancels.
void take_cancel(Receive& r, bool previous_was_can) {
  if (previous_was_can) return fail(r, CH_ACK);
  uint8_t next = 0;
  const bool more = bytes_follow(r, next);
  if (r.done) return;
  if (next == CH_CAN) {
    com_put_char(CH_NAK);
    return fail(r, CH_ACK);
  }
  if (more) {
    r.last_was_can = false;
    return take_damage(r);
  }
  com_put_char(CH_NAK);
}

void take_control(Receive& r, uint8_t value, uint8_t& control_value) {
  uint8_t next = 0;
  if (bytes_follow(r, next)) return take_damage(r);
  if (r.done) return;
  control_value = value;
  com_put_char(CH_ACK);
  r.consecutive_errors = 0;
}

void take_result(Receive& r, uint16_t result, const uint8_t* buffer, uint8_t number, uint8_t& control_value) {
  // Only two CANs in direct succession cancel: every other result clears it.
  const bool previous_was_can = r.last_was_can;
  r.last_was_can = result == RX_CANCEL;
  switch (result) {
    case RX_GOOD_128:
      return take_good_block(r, buffer, kBlockSmall, number);
    case RX_GOOD_1K:
      return take_good_block(r, buffer, kBlockLarge, number);
    case RX_BAD_CHECK:
    case RX_TIMEOUT:
    case RX_BAD_NUMBER:
    case RX_NOISE:
      return take_damage(r);
    case RX_LOCAL_ABORT:
      return fail(r, CH_CAN);
    case RX_CANCEL:
      return take_cancel(r, previous_was_can);
    case RX_EOT:
      // An EOT short of the size is a bad result, not an end: a damaged
      // block read byte by byte can hold a 04h, and a sender that keeps to
      // the protocol answers the NAK with its block again.
      if (r.position < expected_size(r)) return take_damage(r);
      if (!make_durable(r)) return fail(r, CH_CAN);
      r.done = true;
      com_put_char(CH_ACK);
      return;
    case RX_CONTROL:
      return take_control(r, number, control_value);
    default:
      return take_damage(r);
  }
}

}  // namespace

void parse_block_zero(const uint8_t* block, size_t n, int32_t& size, int32_t& time) {
  const uint8_t* name_end = static_cast<const uint8_t*>(memchr(block, 0, n));
  size_t field = name_end ? static_cast<size_t>(name_end - block) + 1 : n;
  char digits[kSizeDigits + 1] = {};
  size_t count = 0;
  while (count < kSizeDigits && field + count < n && block[field + count] >= '0' && block[field + count] <= '9') {
    digits[count] = static_cast<char>(block[field + count]);
    ++count;
  }
  // A size that does not fit a signed 32-bit count is no size: it must not
  // wrap round to a small one that would cut the file.
  const long long value = count ? std::strtoll(digits, nullptr, 10) : 0;
  size = value <= INT32_MAX ? static_cast<int32_t>(value) : 0;
  for (size_t i = field; i < kTimeSearchEnd && i < n; ++i) {
    if (block[i] != ' ') continue;
    std::string rest(reinterpret_cast<const char*>(block + i + 1), n - i - 1);
    time = static_cast<int32_t>(c_octal(rest.c_str()));
    return;
  }
}

int set_block_zero_time(const std::string& path, int32_t time) {
  if (time == 0) return 0;
  time_t when = time;
  struct tm local;
  if (!localtime_r(&when, &local) || local.tm_year + 1900 < 1980) return 0;
  // The old file system kept seconds in steps of two.
  local.tm_sec &= ~1;
  time_t stamp = mktime(&local);
  if (stamp == static_cast<time_t>(-1)) return -1;
  return dos_set_file_time(path, stamp);
}

void ymodem_receive_file(const std::string& path, uint8_t& control_value, uint16_t& received_ok, uint16_t use_crc) {
  received_ok = 0;
  dos_unlink(path);
  Receive r;
  // Made afresh: a link planted at the name is removed, never written through.
  r.file = dos_open(path, DOS_RDWR | DOS_CREAT | DOS_EXCL | DOS_NOFOLLOW | DOS_BINARY, DOS_PERM_READ | DOS_PERM_WRITE);
  if (r.file < 0) {
    con_puts("\n\nDOS error - Can't create file.\n\n");
    return;
  }
  r.path = path;
  r.use_crc = use_crc;
  r.seconds_per_byte = transfer_seconds_per_byte();
  r.byte_time = assumed_byte_seconds();
  r.quiet = ymodem_quiet_seconds(r.byte_time, false);
  r.header_size = announced_bytes(call.receive_size);
  r.byte_limit = receive_byte_limit(call.receive_size);
  // The transfer has one deadline from here, whatever the partner sends: a
  // trickle or a flood of noise ends there like silence does. Only what is
  // taken moves it on (transfer_progress_credit).
  set_phase_deadline(transfer_time_limit(r.header_size));
  r.deadline = phase_deadline;
  status_window_open(path);
  com_put_char(use_crc ? CH_CRC : CH_NAK);

  uint8_t buffer[kBlockLarge];
  while (!call.carrier_lost && !r.done) {
    show_progress(r);
    uint8_t number = 0;
    const double waited_from = os_monotonic();
    uint16_t result = receive_block(buffer, number, use_crc);
    if (result == RX_GOOD_128 || result == RX_GOOD_1K)
      time_block(r, result == RX_GOOD_1K ? kBlockLarge : kBlockSmall, os_monotonic() - waited_from);
    if (phase_deadline_passed()) {
      fail(r, CH_CAN);
      break;
    }
    take_result(r, result, buffer, number, control_value);
  }
  phase_deadline = 0;
  status_window_close();
  if (call.carrier_lost) r.success = false;
  if (r.success) set_block_zero_time(path, r.time);
  // A close that fails may have lost written data as well.
  if (dos_close(r.file) != 0) r.success = false;
  if (r.success) {
    received_ok = 1;
  } else {
    dos_unlink(path);
  }
}
