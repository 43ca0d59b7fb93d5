// The block layer and the Y-modem code against lrzsz, software nobody here
// wrote: our sender (128-byte blocks, no block 0) to `rx` in CRC and checksum
// mode, and `sx` / `sx -k` to our receiver, directly and over the lab line
// with and without byte errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/line/test_line.h"
#include "support/os/line_pump.h"
#include "support/os/process.h"
#include "support/os/test_support.h"
#include "transfer/ymodem_receive.h"
#include "transfer/ymodem_send.h"

namespace {

enum Direction { WE_SEND, WE_RECEIVE };

struct PeerCase {
  const char* name;
  Direction direction;
  std::vector<std::string> args;  // program first; the file name is added
  uint16_t use_crc;               // our receiver's start request
  uint32_t bit_rate;              // 0 with `pumped`: unpaced
  double error_rate;
  bool pumped;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

// The far end of our line: the lrzsz program, on the socket directly or
// behind a lab line pump.
struct PeerLink {
  TestLine line;
  LinePump pump;
  int program_fd = -1;

  explicit PeerLink(const PeerCase& c) {
    if (!c.pumped) {
      program_fd = line.peer;
      return;
    }
    int far[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, far), 0);
    PumpSettings s;
    s.bit_rate = c.bit_rate;
    s.error_rate = c.error_rate;
    s.seed = 11;
    EXPECT_TRUE(pump_start(pump, line.peer, far[0], s));
    line.peer = -1;  // the pump's now
    program_fd = far[1];
  }
  ~PeerLink() {
    pump_stop(pump);
    if (program_fd >= 0 && program_fd != line.peer) close(program_fd);
  }
};

constexpr size_t kFileSize = 20000;  // not a multiple of 128: the last block is filled

class Lrzsz : public testing::TestWithParam<PeerCase> {};

TEST_P(Lrzsz, FileArrivesWhole) {
  const PeerCase& c = GetParam();
  std::string program = system_program(c.args[0].c_str());
  if (program.empty()) GTEST_SKIP() << "lrzsz is not installed (Debian package lrzsz)";
  TempDir dir;
  Bytes content = pattern_bytes(kFileSize, 5);
  std::string ours = dir / (c.direction == WE_SEND ? "out" : "in");
  std::string theirs = dir / (c.direction == WE_SEND ? "in" : "out");
  if (c.direction == WE_SEND)
    write_file(ours, content);
  else
    write_file(theirs, content);

  PeerLink link(c);
  ChildLaunch child;
  child.argv = c.args;
  child.argv[0] = program;
  // rx takes only names inside its working folder.
  child.argv.push_back(c.direction == WE_SEND ? "in" : "out");
  child.cwd = dir.path;
  child.stdin_fd = link.program_fd;
  child.stdout_fd = link.program_fd;
  int capture = -1;
  int pid = start_child(child, &capture);
  ASSERT_GT(pid, 0);
  // The child holds the far end now; its exit ends the line.
  close(link.program_fd);
  if (!c.pumped) link.line.peer = -1;
  link.program_fd = -1;
  link.line.open_port();
  call.connect_speed = 38400;
  call.receive_size = static_cast<int32_t>(kFileSize);  // what the partner's header would say
  uint16_t ok = 9;
  uint8_t control = 0;
  if (c.direction == WE_SEND)
    ymodem_send_file(ours, ok, 0, 1, 0);
  else
    ymodem_receive_file(ours, control, ok, c.use_crc);
  ChildResult r = wait_child(pid, capture, 60);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  if (c.pumped && c.error_rate > 0) {
    EXPECT_GT(pump_counters(link.pump).corrupted, 0u);
  }

  // Both sides keep the fill of the last block: ours zeros, lrzsz's 1Ah.
  Bytes got = read_file(c.direction == WE_SEND ? theirs : ours);
  uint8_t fill = c.direction == WE_SEND ? 0x00 : 0x1A;
  ASSERT_GE(got.size(), content.size());
  EXPECT_LT(got.size() - content.size(), 128u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(content.size())), content);
  EXPECT_EQ(Bytes(got.begin() + static_cast<long>(content.size()), got.end()),
            Bytes(got.size() - content.size(), fill));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, Lrzsz,
    testing::Values(PeerCase{"to_rx_crc", WE_SEND, {"rx", "-q", "-c"}, 1, 0, 0, false},
                    PeerCase{"to_rx_checksum", WE_SEND, {"rx", "-q"}, 1, 0, 0, false},
                    PeerCase{"from_sx_crc", WE_RECEIVE, {"sx", "-q"}, 1, 0, 0, false},
                    PeerCase{"from_sx_checksum", WE_RECEIVE, {"sx", "-q"}, 0, 0, 0, false},
                    PeerCase{"from_sx_1k_crc", WE_RECEIVE, {"sx", "-q", "-k"}, 1, 0, 0, false},
                    PeerCase{"from_sx_1k_checksum", WE_RECEIVE, {"sx", "-q", "-k"}, 0, 0, 0, false},
                    PeerCase{"to_rx_lab_line", WE_SEND, {"rx", "-q", "-c"}, 1, 115200, 0, true},
                    PeerCase{"from_sx_1k_lab_line", WE_RECEIVE, {"sx", "-q", "-k"}, 1, 115200, 0, true},
                    PeerCase{"to_rx_byte_errors", WE_SEND, {"rx", "-q", "-c"}, 1, 0, 3e-4, true},
                    PeerCase{"from_sx_1k_byte_errors", WE_RECEIVE, {"sx", "-q", "-k"}, 1, 0, 3e-4, true}),
    [](const testing::TestParamInfo<PeerCase>& i) { return std::string(i.param.name); });

}  // namespace
