#include "lab/crc_blocks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lab/lab_commands.h"
#include "lab/soak.h"
#include "line/block_layer.h"
#include "line/serial_port.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/os/line_pump.h"

namespace {

constexpr size_t kFrameBytes = 3 + kBlockLarge + 2;

struct BlockCounts {
  uint64_t blocks = 0, clean = 0, detected = 0, undetected = 0, wrong_number = 0, corrupted_bytes = 0;
};

void block_data(uint64_t seed, uint64_t i, uint8_t* out) {
  Draw d{seed * 0x100000001ull + i};
  for (size_t k = 0; k < kBlockLarge; k += 8) {
    uint64_t v = d.next();
    memcpy(out + k, &v, 8);
  }
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// `n` blocks of 1024 bytes with their CRC-16 through a lab line with byte
// errors into the program's receive_block, one at a time: each is judged,
// and whatever of it the block layer left unread is taken before the next is
// sent, so every block starts in step.
BlockCounts run_blocks(uint64_t n, double error_rate, uint64_t seed) {
  BlockCounts c;
  int program[2], sender[2], go[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, program) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sender) != 0 || pipe2(go, O_CLOEXEC) != 0)
    return c;
  PumpSettings line;
  line.error_rate = error_rate;
  line.seed = seed;
  LinePump pump;
  if (!pump_start(pump, program[1], sender[0], line)) return c;
  call = {};
  port = {};
  line_driver = {};
  setenv("QUOR_COM1", ("fd:" + std::to_string(program[0])).c_str(), 1);
  call.calling_out = 1;
  com_open(1);
  std::thread peer([&] {
    uint8_t frame[kFrameBytes];
    char ok = 0;
    for (uint64_t i = 0; i < n; ++i) {
      frame[0] = CH_STX;
      frame[1] = static_cast<uint8_t>(i + 1);
      frame[2] = static_cast<uint8_t>(~frame[1]);
      block_data(seed, i, frame + 3);
      const uint16_t crc = crc16_xmodem(frame + 3, kBlockLarge);
      frame[3 + kBlockLarge] = static_cast<uint8_t>(crc >> 8);
      frame[4 + kBlockLarge] = static_cast<uint8_t>(crc & 0xFF);
      if (!write_all(sender[1], frame, sizeof frame) || read(go[0], &ok, 1) != 1) break;
    }
    lab_close_end(sender[1]);
  });
  uint8_t expected[kBlockLarge], got[kBlockLarge];
  for (uint64_t i = 0; i < n && !call.carrier_lost; ++i) {
    uint8_t number = 0;
    const uint16_t result = receive_block(got, number, 1);
    block_data(seed, i, expected);
    ++c.blocks;
    const bool same = memcmp(got, expected, kBlockLarge) == 0;
    if (result == RX_GOOD_1K && same && number == static_cast<uint8_t>(i + 1))
      ++c.clean;
    else if (result == RX_GOOD_1K && same)
      ++c.wrong_number;
    else if (result == RX_GOOD_1K || result == RX_GOOD_128)
      ++c.undetected;
    else
      ++c.detected;
    uint16_t abort = 0;
    while (line_driver.taken < (i + 1) * kFrameBytes && !call.carrier_lost) wait_for_char(1.0, abort);
    if (line_driver.taken != (i + 1) * kFrameBytes) break;  // out of step: not to be counted on
    if (write(go[1], "g", 1) != 1) break;
  }
  close(go[1]);
  peer.join();
  com_close();
  c.corrupted_bytes = pump_stop(pump).corrupted;
  close(go[0]);
  return c;
}

constexpr size_t kChecked = kBlockLarge + 2;  // the data and the CRC

// The share of two-byte damages of a checked block that the CRC-16 misses,
// counted exactly: the damage a at one byte and b at the byte d further on
// go unseen when a * x^(8d) leaves b as its remainder by the polynomial. The
// remainder of a * x^(8d) is the CRC of a followed by d - 2 zero bytes (and
// at d = 1 it has 16 bits: two neighbouring bytes are always seen).
double two_byte_miss_share() {
  uint16_t crc[256] = {};
  for (unsigned a = 1; a < 256; ++a) {
    const uint8_t byte = static_cast<uint8_t>(a);
    crc[a] = crc16_xmodem(&byte, 1);
  }
  const uint8_t zero = 0;
  double missed = 0;
  for (size_t d = 2; d < kChecked; ++d) {
    unsigned n = 0;
    for (unsigned a = 1; a < 256; ++a) {
      n += crc[a] > 0 && crc[a] < 256;
      crc[a] = crc16_xmodem(&zero, 1, crc[a]);
    }
    missed += static_cast<double>(kChecked - d) * n;
  }
  return missed / (kChecked * (kChecked - 1) / 2.0 * 255.0 * 255.0);
}

// What CRC-16 theory predicts for one block: its lead and number bytes come
// through, and two or more of its checked bytes are damaged in a way the CRC
// does not see: two with the share counted above, three or more as one
// random pattern in 65536 (one damaged byte is always seen). `simple` is the
// usual figure that takes every damage of two or more bytes as random.
double predicted_rate(double p, double* simple) {
  const double n = kChecked;
  const double none = std::pow(1 - p, n), one = n * p * std::pow(1 - p, n - 1);
  const double two = n * (n - 1) / 2 * p * p * std::pow(1 - p, n - 2);
  const double through = std::pow(1 - p, 3);
  *simple = through * (1 - none - one) / 65536.0;
  return through * (two * two_byte_miss_share() + (1 - none - one - two) / 65536.0);
}

struct BlocksOptions {
  uint64_t blocks = 1000000, seed = 1, jobs = 0;  // jobs 0: a worker per core but one
  double errors = 1e-3;
};

// The options after "relayer-lab blocks", in pairs; false (a wrong word
// said) for the usage.
bool parse_blocks_options(int argc, char** argv, BlocksOptions& o) {
  bool ok = true;
  for (int i = 2; ok && i < argc; i += 2) {
    const std::string a = argv[i];
    if (a != "--errors" && a != "--blocks" && a != "--seed" && a != "--jobs") {
      fprintf(stderr, "relayer-lab: blocks: unknown option \"%s\"\n", a.c_str());
      return false;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "relayer-lab: blocks: %s needs a value\n", a.c_str());
      return false;
    }
    char* end = nullptr;
    if (a == "--errors")
      o.errors = strtod(argv[i + 1], &end), ok = *end == '\0';
    else
      ok = (a == "--blocks" && parse_count(argv[i + 1], &o.blocks)) ||
           (a == "--seed" && parse_count(argv[i + 1], &o.seed)) || (a == "--jobs" && parse_count(argv[i + 1], &o.jobs));
  }
  return ok && o.errors >= 0 && o.errors < 1;
}

// The workers, each a process of its own (the program's line is
// process-wide) with its share of the blocks, its own seed and a pipe for
// its counts; false when a pipe cannot be made.
bool start_block_workers(const BlocksOptions& o, std::vector<std::pair<pid_t, int>>& workers) {
  for (uint64_t j = 0; j < o.jobs; ++j) {
    int out[2];
    if (pipe(out) != 0) return false;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      close(out[0]);
      const uint64_t share = o.blocks / o.jobs + (j < o.blocks % o.jobs ? 1 : 0);
      BlockCounts c = run_blocks(share, o.errors, o.seed * 1000 + j);
      ssize_t w = write(out[1], &c, sizeof c);
      _exit(w == sizeof c ? 0 : 1);
    }
    close(out[1]);
    workers.emplace_back(pid, out[0]);
  }
  return true;
}

// The workers' counts added up, each worker waited for.
BlockCounts gather_counts(const std::vector<std::pair<pid_t, int>>& workers) {
  BlockCounts all;
  for (auto& [pid, fd] : workers) {
    BlockCounts c;
    if (read(fd, &c, sizeof c) == sizeof c) {
      all.blocks += c.blocks, all.clean += c.clean, all.detected += c.detected, all.undetected += c.undetected;
      all.wrong_number += c.wrong_number, all.corrupted_bytes += c.corrupted_bytes;
    }
    close(fd);
    waitpid(pid, nullptr, 0);
  }
  return all;
}

// The counts, and the damaged blocks accepted beside what CRC-16 theory
// predicts.
void report_blocks(const BlockCounts& all, double errors, double start) {
  const double rate = all.blocks ? static_cast<double>(all.undetected) / static_cast<double>(all.blocks) : 0;
  double simple = 0;
  const double predicted = predicted_rate(errors, &simple);
  // A 95 % interval for a Poisson count k: roughly k +- 1.96 sqrt(k), and at
  // least 3.7 above 0 when nothing was seen.
  const double k = static_cast<double>(all.undetected);
  const double low = std::max(0.0, k - 1.96 * std::sqrt(k)), high = k == 0 ? 3.69 : k + 1.96 * std::sqrt(k);
  printf(
      "blocks: byte-error rate %g: %llu blocks of 1024 bytes, %llu damaged bytes; %llu clean, %llu refused, "
      "%llu accepted with a wrong number, %llu accepted damaged\n",
      errors, static_cast<unsigned long long>(all.blocks), static_cast<unsigned long long>(all.corrupted_bytes),
      static_cast<unsigned long long>(all.clean), static_cast<unsigned long long>(all.detected),
      static_cast<unsigned long long>(all.wrong_number), static_cast<unsigned long long>(all.undetected));
  const double n = static_cast<double>(all.blocks);
  printf(
      "blocks: damaged blocks accepted: %.3g per block (95 %% about %.3g to %.3g); CRC-16 theory %.3g per block "
      "(%.1f expected; %.3g taking every damage of two or more bytes as random); %.0f s\n",
      rate, n > 0 ? low / n : 0, n > 0 ? high / n : 0, predicted, predicted * n, simple, os_monotonic() - start);
}

}  // namespace

int blocks_command(int argc, char** argv) {
  BlocksOptions o;
  if (!parse_blocks_options(argc, argv, o)) {
    fprintf(stderr, "usage: relayer-lab blocks [--errors P] [--blocks N] [--jobs J] [--seed S]\n");
    return 2;
  }
  if (o.jobs == 0) o.jobs = std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN) - 1);
  signal(SIGPIPE, SIG_IGN);
  const double start = os_monotonic();
  std::vector<std::pair<pid_t, int>> workers;
  if (!start_block_workers(o, workers)) return 1;
  report_blocks(gather_counts(workers), o.errors, start);
  return 0;
}
