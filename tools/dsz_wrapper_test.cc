// The DSZ-type wrappers as the transfer layer runs them: real transfers
// through FDSZ.EXE and CEXYZ.EXE (and lrzsz behind them) with a partner
// running the same wrappers, a line cut in the middle, and the command lines
// each wrapper takes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "os/dos_file.h"
#include "state/call_state.h"
#include "support/os/line_pump.h"
#include "support/os/process.h"
#include "support/os/test_support.h"
#include "support/transfer/external_line.h"
#include "transfer/external_protocol.h"

namespace {

std::vector<uint8_t> packet_bytes(size_t n, unsigned seed) {
  std::vector<uint8_t> out = pattern_bytes(n, seed);
  // Every byte value, the ones ZMODEM escapes (CAN, XON, XOFF, DLE) included.
  for (size_t i = 0; i < 256 && 16 + i < n; ++i) out[16 + i] = static_cast<uint8_t>(i);
  return out;
}

// The transfer programs of the build first on PATH.
class Wrapped : public External {
 protected:
  void SetUp() override {
    External::SetUp();
    setenv("PATH", (std::string(TOOLS_DIR) + ":" + saved_path).c_str(), 1);
  }
};

// ---- Real transfers through the wrappers and lrzsz ----

struct TransferCase {
  const char* what;
  const char* program;
  bool we_send;
  std::vector<std::string> partner;  // the partner's command; "FILE" is its file
};
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.what; }

class Transfer : public Wrapped, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(Transfer, FileArrivesWhole) {
  const TransferCase& c = GetParam();
  use_program(c.program);
  call.connect_speed = 38400;
  open_line();
  const std::string partner_dir = dir / "partner/";
  make_dirs(partner_dir);
  const std::vector<uint8_t> data = packet_bytes(150000, 3);
  const std::string ours = dir / "P1-0-4.001";
  const std::string theirs = partner_dir + (c.we_send ? "got.001" : "P1-0-2.001");
  write_file(c.we_send ? ours : theirs, data);
  std::vector<std::string> argv;
  for (const std::string& a : c.partner) argv.push_back(a == "FILE" ? theirs : a);
  int capture = -1;
  const int pid = start_partner(argv, peer, partner_dir, &capture);
  ASSERT_GT(pid, 0);
  close(peer);
  peer = -1;
  uint16_t ok = 0;
  call.receive_size = static_cast<int32_t>(data.size());
  if (c.we_send)
    send_file(ours, ok);
  else
    receive_file(ours, ok);
  const ChildResult partner = wait_child(pid, capture, 60);
  EXPECT_EQ(ok, 1) << console << partner.output;
  EXPECT_EQ(partner.exit_code, 0) << partner.output;
  if (c.we_send) {
    EXPECT_EQ(read_file(theirs), data);
    EXPECT_EQ(read_file(ours), data);  // the caller decides what becomes of it
  } else {
    EXPECT_EQ(read_file(ours), data);
    EXPECT_EQ(other_entries(dir.path, {"P1-0-4.001", "partner"}), std::vector<std::string>{});
  }
  const std::string command = external_command(c.we_send, ours);
  EXPECT_EQ(console, command + (c.we_send ? "\n\r\n" : "\n\n\n"));
}

const TransferCase kTransferCases[] = {
    {"fdsz_send", "FDSZ.EXE", true, {TOOLS_DIR "/FDSZ.EXE", "1", "pR1", "rz", "FILE"}},
    {"fdsz_receive", "FDSZ.EXE", false, {TOOLS_DIR "/FDSZ.EXE", "1", "est", "0", "38400", "sz", "-Z", "FILE"}},
    {"cexyz_send", "CEXYZ.EXE", true, {TOOLS_DIR "/CEXYZ.EXE", "/P1", "", "/L38400", "/Rz", "FILE"}},
    {"cexyz_receive", "CEXYZ.EXE", false, {TOOLS_DIR "/CEXYZ.EXE", "/P2", "/B38400", "/Sz", "FILE"}},
};
INSTANTIATE_TEST_SUITE_P(Programs, Transfer, ::testing::ValuesIn(kTransferCases),
                         [](const auto& info) { return std::string(info.param.what); });

// The line is cut while the packet moves: nothing half-received is left, and
// neither side reports success.
TEST_P(Transfer, CutLineLeavesNoPartialFile) {
  const TransferCase& c = GetParam();
  use_program(c.program);
  open_line();
  int far[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, far), 0);
  PumpSettings s;
  s.cut_after_bytes = 60000;
  LinePump pump;
  ASSERT_TRUE(pump_start(pump, peer, far[0], s));
  peer = -1;
  const std::string partner_dir = dir / "partner/";
  make_dirs(partner_dir);
  const std::vector<uint8_t> data = packet_bytes(300000, 5);
  const std::string ours = dir / "P1-0-4.001";
  const std::string theirs = partner_dir + (c.we_send ? "got.001" : "P1-0-2.001");
  write_file(c.we_send ? ours : theirs, data);
  std::vector<std::string> argv;
  for (const std::string& a : c.partner) argv.push_back(a == "FILE" ? theirs : a);
  int capture = -1;
  const int pid = start_partner(argv, far[1], partner_dir, &capture);
  ASSERT_GT(pid, 0);
  close(far[1]);
  uint16_t ok = 1;
  call.receive_size = static_cast<int32_t>(data.size());
  if (c.we_send)
    send_file(ours, ok);
  else
    receive_file(ours, ok);
  const ChildResult partner = wait_child(pid, capture, 60);
  pump_stop(pump);
  EXPECT_EQ(ok, 0) << console;
  EXPECT_NE(partner.exit_code, 0) << partner.output;
  if (c.we_send) {
    EXPECT_EQ(read_file(ours), data);  // still ours to send another time
    EXPECT_EQ(other_entries(partner_dir, {}), std::vector<std::string>{});
  } else {
    EXPECT_FALSE(dos_file_exists(ours));
    EXPECT_EQ(other_entries(dir.path, {"partner"}), std::vector<std::string>{});
  }
}

// ---- The wrappers' command lines ----

TEST(DszWrapper, TakesOnlyItsOwnCommandLines) {
  TempDir dir;
  const std::string existing = dir / "P1-0-2.001";
  write_file(existing, "kept");
  const std::string fdsz = TOOLS_DIR "/FDSZ.EXE", cexyz = TOOLS_DIR "/CEXYZ.EXE";
  struct {
    std::vector<std::string> argv;
    int exit_code;
    const char* says;
  } cases[] = {
      {{fdsz}, 2, "not a command line"},
      {{fdsz, "1", "sx", "f"}, 2, "not a command line"},
      {{fdsz, "1", "sz"}, 2, "not a command line"},
      {{fdsz, "1", "sz", ""}, 2, "not a command line"},
      {{fdsz, "one", "sz", "f"}, 2, "not a command line"},
      {{fdsz, "1", "est", "1", "2400", "sz", "f"}, 2, "not a command line"},
      {{fdsz, "1", "est", "0", "sz", "f"}, 2, "not a command line"},
      {{fdsz, "1", "sz", "-Z", "f", "g"}, 2, "not a command line"},
      {{fdsz, "1", "pR1", "sz", "f"}, 2, "not a command line"},
      {{fdsz, "1", "rz", "f"}, 2, "not a command line"},
      {{fdsz, "1", "pR1", "rz", "-Z", "f"}, 2, "not a command line"},
      {{cexyz, "/P1", "/Sz", "f"}, 2, "not a command line"},
      {{cexyz, "/P1", "", "/L38400", "/Xz", "f"}, 2, "not a command line"},
      {{cexyz, "/Px", "", "/Sz", "f"}, 2, "not a command line"},
      {{cexyz, "/P1", "/B14400", "", "/Sz", "f"}, 2, "not a command line"},
      {{cexyz, "/P1", "", "/B9600", "/Sz", "f"}, 2, "not a command line"},
      {{cexyz, "1", "sz", "f"}, 2, "not a command line"},
      {{TOOLS_DIR "/../dsz_wrapper", "1", "sz", "f"}, 2, "start this program as FDSZ.EXE or CEXYZ.EXE"},
      // Accepted forms whose file cannot move.
      {{fdsz, "1", "sz", dir / "missing"}, 1, "no file"},
      {{cexyz, "/P1", "", "/Rz", existing}, 1, "exists already; not replaced"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.argv) line += "[" + a + "]";
    SCOPED_TRACE(line);
    ChildLaunch launch;
    launch.argv = c.argv;
    launch.cwd = dir.path;
    const ChildResult r = run_child(launch, 30);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  EXPECT_EQ(file_text(existing), "kept");
}

// ---- How a run of sz or rz ends, with stand-ins for them ----

// A stand-in sz or rz (a shell script) on PATH: what the wrapper makes of
// the way it ends. `line` is what reaches the line (and the messages, which
// share the capture); the cancel bytes go out exactly when the program was
// ended here or died by a signal. A receive keeps the one file when rz ended
// well, or gave up by itself after the whole announced size came, never when
// it was stopped (SIGXFSZ counts as the size limit's stop).
TEST(DszWrapper, JudgesHowSzOrRzEnded) {
  const std::string kCancelBytes = "\x18\x18\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b";
  struct {
    const char* what;
    bool sending;
    const char* script;      // nullptr: no program of that name on PATH
    const char* time_limit;  // RELAYER_TIME_LIMIT; nullptr unset
    int exit_code;
    const char* says;  // in the output
    bool cancel;
    const char* kept;  // the target's bytes after a receive; nullptr: none
  } cases[] = {
      {"no_sz", true, nullptr, nullptr, 1, "sz not found on PATH", false, nullptr},
      {"no_rz", false, nullptr, nullptr, 1, "rz not found on PATH", false, nullptr},
      {"sz_sends", true, "printf 'to the line'; echo 'sz says so' >&2; exit 0", nullptr, 0, "to the line", false,
       nullptr},
      {"sz_messages_passed_on", true, "echo 'sz says so' >&2; exit 0", nullptr, 0, "sz says so", false, nullptr},
      {"sz_gives_up", true, "echo 'sz gave up' >&2; exit 3", nullptr, 1, "sz gave up", false, nullptr},
      {"sz_killed", true, "kill -KILL $$", nullptr, 1, "", true, nullptr},
      {"sz_out_of_time", true, "exec /bin/sleep 30", "1", 1, "sz stopped: the time limit ran out", true, nullptr},
      {"wrapper_ended", true, "kill -TERM $PPID; exec /bin/sleep 30", nullptr, 1, "sz stopped: ended", true, nullptr},
      {"rz_answers_after_the_file", false, "printf 1234567890 > got; printf 'rz answers'", nullptr, 0, "rz answers",
       false, "1234567890"},
      {"rz_brings_no_file", false, "exit 0", nullptr, 1, "0 files received, expected one", false, nullptr},
      {"rz_brings_two", false, "printf a > one; printf b > two; exec /bin/sleep 30", nullptr, 1,
       "rz stopped: more than the one file arrived", true, nullptr},
      {"rz_short_and_killed", false, "printf 123 > got; kill -KILL $$", nullptr, 1, "", true, nullptr},
      {"rz_whole_and_killed", false, "printf 1234567890 > got; kill -KILL $$", nullptr, 0, "whole file arrived", true,
       "1234567890"},
      {"rz_whole_at_the_size_limit", false, "printf 1234567890 > got; kill -XFSZ $$", nullptr, 1, "", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string bin = dir / "bin/", work = dir / "work/";
    make_dirs(bin);
    make_dirs(work);
    const char* name = c.sending ? "sz" : "rz";
    if (c.script) {
      write_file(bin + name, std::string("#!/bin/sh\n") + c.script + "\n");
      chmod((bin + name).c_str(), 0755);
    }
    const std::string target = work + (c.sending ? "out.001" : "in.001");
    if (c.sending) write_file(target, "packet");
    ChildLaunch wrapper;
    wrapper.argv = {TOOLS_DIR "/FDSZ.EXE", "1", c.sending ? "sz" : "pR1", c.sending ? "-Z" : "rz", target};
    wrapper.cwd = work;
    wrapper.unset_env = {"RELAYER_RECEIVE_LIMIT", "RELAYER_TIME_LIMIT", "RELAYER_RECEIVE_SIZE"};
    wrapper.env = {{"PATH", c.script ? bin + ":/usr/bin:/bin" : bin}, {"RELAYER_RECEIVE_SIZE", "10"}};
    if (c.time_limit) wrapper.env.push_back({"RELAYER_TIME_LIMIT", c.time_limit});
    const ChildResult r = run_child(wrapper, 30);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(kCancelBytes) != std::string::npos, c.cancel) << r.output;
    if (c.sending) {
      EXPECT_EQ(file_text(target), "packet");
      EXPECT_EQ(names_in(work), std::vector<std::string>{"out.001"});
    } else if (c.kept) {
      EXPECT_EQ(file_text(target), c.kept);
      EXPECT_EQ(names_in(work), std::vector<std::string>{"in.001"});
    } else {
      EXPECT_EQ(names_in(work), std::vector<std::string>{}) << "no part, no private folder";
    }
  }
}

}  // namespace
