#include "line/block_layer.h"

#include <array>
#include <cmath>
#include <cstring>

#include "line/serial_port.h"
#include "os/idle.h"
#include "os/os_clock.h"
#include "os/terminal.h"
#include "os/timing.h"
#include "state/call_state.h"

BlockChecks block_checks;
double phase_deadline = 0;

namespace {

// How long a byte inside a block may keep us waiting.
constexpr double kByteSeconds = 5.0;
// How long receive_block waits for the first byte of a block.
constexpr double kFirstByteSeconds = 10.0;

// One table step per byte instead of eight shift steps; the result is the
// same register the bitwise definition gives. Runs of bytes go eight at a
// time: table k holds the register a byte leaves when k zero bytes follow
// it, and the CRC being linear, eight bytes' registers are the XOR of
// theirs (the register itself enters with the first two). A block's CRC
// was the largest part of the processor time of a transfer on a fast line.
constexpr int kCrcSlices = 8;
using CrcTables = std::array<std::array<uint16_t, 256>, kCrcSlices>;

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    t[0][i] = static_cast<uint16_t>(crc);
  }
  for (int k = 1; k < kCrcSlices; ++k)
    for (unsigned i = 0; i < 256; ++i) {
      const uint16_t before = t[k - 1][i];
      t[k][i] = static_cast<uint16_t>((before << 8) ^ t[0][before >> 8]);
    }
  return t;
}
constexpr CrcTables kCrcTables = make_crc_tables();

inline uint16_t crc_step(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ kCrcTables[0][((crc >> 8) ^ byte) & 0xFF]);
}

uint16_t crc_run(uint16_t crc, const uint8_t* data, size_t n) {
  const auto& t = kCrcTables;
  for (; n >= kCrcSlices; n -= kCrcSlices, data += kCrcSlices)
    crc = t[7][(crc >> 8) ^ data[0]] ^ t[6][(crc & 0xFF) ^ data[1]] ^ t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]] ^
          t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
  for (; n > 0; --n) crc = crc_step(crc, *data++);
  return crc;
}

// Blocks until the line or the keyboard has input, the line ends or `left`
// seconds have passed (on a device with modem lines, until it is time to
// look at the carrier again).
void idle_for(double left) { wait_for_input(left); }

// One pass over the keyboard: an extended key (00h) brings its second byte,
// which is dropped; ESC raises the abort flag; other keys are dropped.
void take_key(uint16_t& local_abort) {
  if (!key_waiting()) return;
  uint8_t key = read_key();
  if (key == 0)
    read_key();
  else if (key == CH_ESC)
    local_abort = 1;
}

uint8_t take_byte() {
  uint8_t c = com_get_char();
  crc_update(c);
  return c;
}

void reset_checks() { block_checks = {}; }

// The data bytes and the check of an SOH or STX block whose lead byte has
// been read. Returns the block's result.
uint16_t receive_data_block(uint8_t* buffer, uint8_t& number, uint16_t use_crc, size_t size, uint16_t good) {
  uint16_t timed_out = 0;
  number = block_read_byte(timed_out);
  uint8_t complement = block_read_byte(timed_out);
  reset_checks();
  // What has already arrived is taken in runs; a byte still on its way goes
  // through the timed read.
  for (size_t i = 0; i < size;) {
    size_t n = com_get_buffered(buffer + i, size - i);
    if (n == 0) {
      buffer[i++] = block_read_byte(timed_out);
      continue;
    }
    crc_update_bytes(buffer + i, n);
    i += n;
  }
  BlockChecks after_data = block_checks;
  bool check_ok;
  if (use_crc) {
    uint8_t high = block_read_byte(timed_out);
    uint8_t low = block_read_byte(timed_out);
    check_ok = high == (after_data.block_crc >> 8) && low == (after_data.block_crc & 0xFF);
  } else {
    check_ok = block_read_byte(timed_out) == after_data.block_checksum;
  }
  if (timed_out) return RX_TIMEOUT;
  if (!check_ok) return RX_BAD_CHECK;
  if ((number ^ complement) != 0xFF) return RX_BAD_NUMBER;
  return good;
}

uint16_t receive_control_frame(uint8_t* buffer, uint8_t& number) {
  uint16_t timed_out = 0;
  uint8_t value = block_read_byte(timed_out);
  uint8_t complement = block_read_byte(timed_out);
  if ((value ^ complement) != 0xFF) return RX_BAD_NUMBER;
  number = value;
  buffer[0] = value;
  return RX_CONTROL;
}

}  // namespace

void crc_update_bytes(const uint8_t* data, size_t n) {
  uint8_t sum = block_checks.block_checksum;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  block_checks.block_checksum = sum;
  block_checks.block_crc = crc_run(block_checks.block_crc, data, n);
}

void crc_update(uint8_t byte) {
  block_checks.block_checksum = static_cast<uint8_t>(block_checks.block_checksum + byte);
  block_checks.block_crc = crc_step(block_checks.block_crc, byte);
}

uint16_t crc16_xmodem(const uint8_t* data, size_t n, uint16_t crc) { return crc_run(crc, data, n); }

// Each pass of the waits below looks at the carrier before it blocks (a
// line found gone ends the wait at once); that look also takes in what has
// arrived, and the driver's buffered-input flag then says whether to stop.
// So a pass costs one look at the line.

void set_phase_deadline(double seconds) { phase_deadline = os_monotonic() + seconds; }

bool phase_deadline_passed() { return phase_deadline > 0 && os_monotonic() >= phase_deadline; }

double phase_seconds_left() {
  if (phase_deadline <= 0) return 1e9;
  double left = phase_deadline - os_monotonic();
  return left > 0 ? left : 0;
}

uint8_t wait_for_char(double seconds, uint16_t& local_abort) {
  if (com_char_ready()) return com_get_char();
  if (seconds > phase_seconds_left()) seconds = phase_seconds_left();
  if (seconds > 0) {
    double start = time_now();
    for (;;) {
      double elapsed = std::fabs(time_now() - start);
      if (elapsed >= seconds || call.carrier_lost || local_abort) break;
      take_key(local_abort);
      check_carrier();
      if (local_abort || call.carrier_lost || idle_line_buffered) break;
      idle_for(seconds - elapsed);
    }
  }
  return com_char_ready() ? com_get_char() : 0;
}

uint8_t block_read_byte(uint16_t& timed_out) {
  if (com_char_ready()) return take_byte();
  if (timed_out) return 0;
  const double limit = kByteSeconds < phase_seconds_left() ? kByteSeconds : phase_seconds_left();
  double start = time_now();
  for (;;) {
    double elapsed = std::fabs(time_now() - start);
    if (elapsed >= limit || call.carrier_lost) break;
    check_carrier();
    if (call.carrier_lost || idle_line_buffered) break;
    idle_for(limit - elapsed);
  }
  if (com_char_ready()) return take_byte();
  timed_out = 1;
  return 0;
}

void purge_until_quiet(double quiet, uint16_t& local_abort) {
  double last_byte = os_monotonic();
  for (;;) {
    if (com_char_ready()) {
      com_purge_input();
      last_byte = os_monotonic();
    }
    const double silent = os_monotonic() - last_byte;
    if (silent >= quiet || call.carrier_lost || local_abort || phase_deadline_passed()) return;
    take_key(local_abort);
    check_carrier();
    if (local_abort || call.carrier_lost || idle_line_buffered) continue;
    const double left = quiet - silent;
    idle_for(left < phase_seconds_left() ? left : phase_seconds_left());
  }
}

void send_block(const uint8_t* data, uint16_t kind, uint16_t use_crc, uint8_t number) {
  // A framed block looks at the line in its purge, and the wait for its
  // answer checks the carrier first thing: one look less for every block.
  if (kind != BLOCK_DATA_128 && kind != BLOCK_HEADER && kind != BLOCK_DATA_1K) check_carrier();
  size_t size = kBlockSmall;
  uint8_t lead = CH_SOH;
  switch (kind) {
    case BLOCK_DATA_128:
    case BLOCK_HEADER:
      break;
    case BLOCK_DATA_1K:
      lead = CH_STX;
      size = kBlockLarge;
      break;
    case BLOCK_EOT:
      com_put_char(CH_EOT);
      return;
    case BLOCK_CAN:
      com_put_char(CH_CAN);
      return;
    case BLOCK_CONTROL:
      com_put_char(CH_CONTROL);
      com_put_char(number);
      com_put_char(static_cast<uint8_t>(number ^ 0xFF));
      return;
    default:
      return;
  }
  // The whole frame goes to the line in one piece: one write for the block,
  // and the receiver finds it whole instead of waking up for its lead byte.
  uint8_t frame[3 + kBlockLarge + 2];
  frame[0] = lead;
  frame[1] = number;
  frame[2] = static_cast<uint8_t>(number ^ 0xFF);
  memcpy(frame + 3, data, size);
  reset_checks();
  crc_update_bytes(data, size);
  size_t n = 3 + size;
  if (use_crc) {
    frame[n++] = static_cast<uint8_t>(block_checks.block_crc >> 8);
    frame[n++] = static_cast<uint8_t>(block_checks.block_crc & 0xFF);
  } else {
    frame[n++] = block_checks.block_checksum;
  }
  // Whatever came before the block is not its answer. The purge goes just
  // before the frame reaches the line: on a fast line the answer can be back
  // before a purge after the write, and would be dropped with the rest.
  com_purge_input();
  com_put_bytes(frame, n);
}

uint16_t receive_block(uint8_t* buffer, uint8_t& number, uint16_t use_crc) {
  uint16_t local_abort = 0;
  uint8_t first = wait_for_char(kFirstByteSeconds, local_abort);
  if (local_abort) return RX_LOCAL_ABORT;
  switch (first) {
    case CH_CONTROL:
      return receive_control_frame(buffer, number);
    case CH_SOH:
      return receive_data_block(buffer, number, use_crc, kBlockSmall, RX_GOOD_128);
    case CH_STX:
      return receive_data_block(buffer, number, use_crc, kBlockLarge, RX_GOOD_1K);
    case CH_CAN:
      return RX_CANCEL;
    case CH_EOT:
      return RX_EOT;
    case 0:
      return RX_TIMEOUT;
    default:
      return RX_NOISE;
  }
}
