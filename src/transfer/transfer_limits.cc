#include "transfer/transfer_limits.h"

#include <algorithm>

#include "netfiles/config_records.h"
#include "state/call_state.h"

namespace {

constexpr int64_t kLastBlock = 1024;
constexpr unsigned kSlowestLine = 300;
// The port keeps 115200 bit/s cut to 16 bits.
constexpr unsigned kSpeed115200Held = 49664;

// The receiver's quiet wait: the time of kQuietBytes bytes, plus a margin
// for the gaps a real line leaves inside a stream, at most kQuietMost.
//
// The margin is kMarginBytes byte times, from kMarginLeast to kMarginMost:
// a stream's gaps grow with its byte time (a UART's FIFO hands its bytes on
// after 4 byte times of quiet; a USB adapter sends its 64-byte packet when
// it is full, in 64 byte times, or at its 16 ms latency timer when the line
// is slower), and a busy scheduler adds several milliseconds whatever the
// speed: 50 ms up to 9600 bit/s, 25 ms at 19200, 12.5 ms at 38400, 10 ms
// from 57600 up (it was 50 ms at every speed, a third of the time of a
// damaged 128-byte block at 115200 bit/s). Until the byte time has been measured on this line (the speed the
// limits assume may be the port's, locked above the modem's) the margin is
// its most.
//
// kQuietMost holds the answer within a sender's 10 s wait at 300 bit/s:
// such a sender starts that wait once the last of its block is in its
// transmit buffer, some 290 bytes (9.7 s) before the block's end reaches
// us; a quiet wait of at most 0.2 s and the answer's byte bring the answer
// within 9.9 s. At 300 bit/s 0.2 s is six byte times, at 1200 twenty-four:
// still far longer than any gap inside a stream at those speeds.
constexpr double kQuietBytes = 32;
constexpr double kMarginBytes = 48;
constexpr double kMarginLeast = 0.01;
constexpr double kMarginMost = 0.05;
constexpr double kQuietMost = 0.2;

}  // namespace

double transfer_limit_scale = 1.0;

int64_t receive_byte_limit(int32_t announced) { return static_cast<int64_t>(announced_bytes(announced)) + kLastBlock; }

unsigned limit_bit_rate() {
  unsigned speed = call.connect_speed ? call.connect_speed : config_port_speed(instance_port());
  return speed ? speed : kSlowestLine;
}

double assumed_byte_seconds() {
  const unsigned rate = limit_bit_rate();
  return 10.0 / (rate == kSpeed115200Held ? 115200 : rate);
}

double transfer_time_limit(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  const double line_seconds = static_cast<double>(bytes + kLastBlock) * 10.0 / limit_bit_rate();
  // Start-up and a few timed-out retries, then four times the line time and
  // a retry's wait for every 1024-byte block. Our own pair moving 40 KB over
  // a line with one byte in 1000 damaged took at most 0.35 of this at 9600
  // and 19200 bit/s, and 0.47 with the line at a quarter of the speed the
  // limit assumed; at 115200 bit/s the start-up term dominates.
  const double blocks = static_cast<double>((bytes + kLastBlock - 1) / kLastBlock + 1);
  return transfer_limit_scale * (120.0 + 4.0 * line_seconds + 2.0 * blocks);
}

double transfer_progress_credit(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  const double blocks = static_cast<double>((bytes + kLastBlock - 1) / kLastBlock);
  return transfer_limit_scale * (4.0 * static_cast<double>(bytes) * 10.0 / kSlowestLine + 2.0 * blocks);
}

double ymodem_quiet_seconds(double byte_seconds, bool measured) {
  const double margin = measured ? std::clamp(kMarginBytes * byte_seconds, kMarginLeast, kMarginMost) : kMarginMost;
  return std::min(kQuietMost, kQuietBytes * byte_seconds + margin);
}
