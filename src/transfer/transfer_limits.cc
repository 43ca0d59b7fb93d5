#include "transfer/transfer_limits.h"

#include "netfiles/config_records.h"
#include "state/call_state.h"

namespace {

constexpr int64_t kLastBlock = 1024;
constexpr unsigned kSlowestLine = 300;

}  // namespace

double transfer_limit_scale = 1.0;

int64_t receive_byte_limit(int32_t announced) { return static_cast<int64_t>(announced_bytes(announced)) + kLastBlock; }

unsigned limit_bit_rate() {
  unsigned speed = call.connect_speed ? call.connect_speed : config_port_speed(instance_port());
  return speed ? speed : kSlowestLine;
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
