// Whole calls on a telnet: line through the tests' own telnet server, which
// negotiates (or refuses BINARY), and mixes NOP, GA, option requests and
// subnegotiations into the data, also cut over two writes; and lines that
// cannot be opened, which end the attempt at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "os/os_clock.h"
#include "support/call/lab_call.h"
#include "support/call/run_relayer.h"
#include "support/line/telnet_test_server.h"
#include "support/link/front_door.h"
#include "support/os/test_support.h"

namespace {

// A packet of the bytes a telnet line must carry untouched: FFh, CR, LF and
// NUL in every order, between plain bytes.
std::string awkward_packet(size_t n, uint32_t seed) {
  static const char* const kPieces[] = {"\xff", "\xff\xff", "\r", "\r\n", "\n\r", "\r\r\n", "\xff\xfb\x01"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < n) {
    const uint32_t pick = rng() % 4;
    if (pick == 0)
      out += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    else if (pick == 1)
      out += std::string(1 + rng() % 3, '\0');
    else
      out += static_cast<char>(rng());
  }
  out.resize(n);
  return out;
}

enum Program { YMODEM, FDSZ, FHSLINK };

struct TelnetCallCase {
  const char* name;
  Program program;
  TelnetServerSettings server;
};
void PrintTo(const TelnetCallCase& c, std::ostream* os) { *os << c.name; }

class TelnetCall : public ::testing::TestWithParam<TelnetCallCase> {};

TEST_P(TelnetCall, BothPacketsArriveByteIdentical) {
  const TelnetCallCase& c = GetParam();
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  const std::string flags = c.program == FHSLINK ? "^" : "";
  write_file(callout_path(pair.caller), "@2" + flags + "\r\n");
  write_file(callout_path(pair.answer), "@1" + flags + "\r\n");
  // Only the program of the case on the PATH of both systems.
  const std::string tools = dir / "tools/";
  make_dirs(tools);
  const char* program = c.program == FDSZ ? "FDSZ.EXE" : "FHSLINK.EXE";
  if (c.program != YMODEM) {
    ASSERT_EQ(symlink((std::string(TOOLS_DIR) + "/" + program).c_str(), (tools + program).c_str()), 0);
  }
  const std::string path = tools + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  const std::string caller_net = pair.caller.networks[0].dir, answer_net = pair.answer.networks[0].dir;
  const std::string to_answer = awkward_packet(60000, 1), to_caller = awkward_packet(40000, 2);
  write_file(caller_net + "S2.net", to_answer);
  write_file(answer_net + "S1.net", to_caller);

  // caller -- telnet -- server -- socket pair -- front door -- answering relayer
  int far[2], stop[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, far), 0);
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  TelnetTestServer server;
  ASSERT_TRUE(telnet_server_start(server, far[0], c.server));
  FrontDoorSettings door;
  door.relayer = RELAYER_BIN;
  door.system_dir = pair.answer.root;
  door.env = {{"PATH", path}};
  door.relayer_timeout = 120;
  FrontDoorReport answered;
  std::thread door_thread([&] { answered = front_door_run(far[1], door, stop[0]); });

  ChildLaunch launch;
  launch.argv = {RELAYER_BIN, "-N2", "-PCON", "-A1"};
  launch.cwd = pair.caller.root;
  launch.unset_env = relayer_unset_env();
  launch.env = {{"QUOR_COM1", "telnet:127.0.0.1:" + std::to_string(server.port)}, {"PATH", path}};
  const ChildResult called = run_child(launch, 120);
  // The caller has hung up; the answering side sees the line go.
  const TelnetServerLog log = telnet_server_stop(server);
  const char byte = 1;
  ASSERT_EQ(write(stop[1], &byte, 1), 1);
  door_thread.join();
  close(stop[0]);
  close(stop[1]);

  const std::string report = "caller:\n" + called.output + "\nanswer:\n" + answered.answer.output;
  EXPECT_EQ(called.exit_code, 0) << report;
  EXPECT_EQ(answered.answer.exit_code, 0) << report;
  EXPECT_TRUE(file_text(answer_net + "P1-0-1.net") == to_answer) << report;
  EXPECT_TRUE(file_text(caller_net + "P1-0-1.net") == to_caller) << report;
  if (c.program != YMODEM) {
    const std::string used = c.program == FDSZ ? "  - Used FDSZ.EXE\r\n" : "  - Used HS/Link\r\n";
    EXPECT_NE(file_text(caller_net + "P1-0-1.LOG").find(used), std::string::npos) << report;
  }
  EXPECT_EQ(log.binary_in, !c.server.refuse_binary_in);
  EXPECT_EQ(log.binary_out, !c.server.refuse_binary_out);
  EXPECT_GT(log.injected, 10) << "commands mixed into the data";
  EXPECT_GT(log.split, 3) << "of them cut over two writes";
}

const TelnetServerSettings kNvtBothWays = {.refuse_binary_in = true, .refuse_binary_out = true, .seed = 7};

INSTANTIATE_TEST_SUITE_P(Programs, TelnetCall,
                         ::testing::Values(TelnetCallCase{"OwnYmodem", YMODEM, {}},
                                           TelnetCallCase{"OwnYmodemBinaryRefused", YMODEM, kNvtBothWays},
                                           TelnetCallCase{"FdszThroughLrzsz", FDSZ, {.seed = 3}},
                                           TelnetCallCase{"FdszBinaryRefused", FDSZ, kNvtBothWays},
                                           TelnetCallCase{"Fhslink", FHSLINK, {.seed = 5}},
                                           TelnetCallCase{"FhslinkBinaryRefused", FHSLINK, kNvtBothWays}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Lines that cannot be opened ----

struct OpenErrorCase {
  const char* name;
  std::string value;  // of QUOR_COM1; "PORT" is a closed port
  const char* reason;
};
void PrintTo(const OpenErrorCase& c, std::ostream* os) { *os << c.name; }

class LineOpenError : public ::testing::TestWithParam<OpenErrorCase> {};

// One console line names the line and the reason; the dial is not tried and
// the attempt is booked as a call that did not connect.
TEST_P(LineOpenError, NamedAtOnceAndBookedAsNoConnection) {
  const OpenErrorCase& c = GetParam();
  std::string value = c.value;
  if (const size_t at = value.find("PORT"); at != std::string::npos)
    value.replace(at, 4, std::to_string(closed_loopback_port()));
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  const std::string net = pair.caller.networks[0].dir;
  write_file(net + "S2.net", pattern_text(3000, 1));
  ContactEntry before;
  before.node = 2;
  before.connect_count = 5;
  before.fail_count = 3;
  before.last_contact_time = 1000000;
  before.last_attempt_time = 1000002;
  write_contacts(pair.caller, {before});
  const int32_t now = static_cast<int32_t>(time(nullptr));

  const double start = os_monotonic();
  const ChildResult r = run_relayer(pair.caller.root, {"-N2", "-P212-555-0002", "-R3"}, {{"QUOR_COM1", value}}, 30);
  const double took = os_monotonic() - start;

  EXPECT_LT(took, 5.0) << r.output;  // not the minute of a dial nobody answers, nor its hang-up pauses
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string line = "Line QUOR_COM1=" + value + " cannot be opened: " + c.reason + ".\n";
  const size_t at = r.output.find(line);
  EXPECT_NE(at, std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(line, at + 1), std::string::npos) << "said once: " << r.output;
  EXPECT_EQ(r.output.find("Dialing"), std::string::npos) << r.output;
  // The books of a call that found nobody: a failure counted, the packet kept, nothing filed.
  const std::vector<ContactEntry> contacts = read_contacts(pair.caller);
  ASSERT_EQ(contacts.size(), 1u);
  ContactEntry after = before;
  after.fail_count = 4;
  after.last_attempt_time = contacts[0].last_attempt_time;
  EXPECT_EQ(contacts[0], after);
  EXPECT_GE(contacts[0].last_attempt_time, now - 86400) << "the attempt is stamped";
  EXPECT_EQ(file_text(net + "S2.net"), pattern_text(3000, 1));
  EXPECT_TRUE(filed_packets(net).empty());
  EXPECT_EQ(folder_names(pair.caller.log_dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LineOpenError,
    ::testing::Values(OpenErrorCase{"Device", "/dev/nonexistent", "No such file or directory"},
                      OpenErrorCase{"Descriptor", "fd:99", "Bad file descriptor"},
                      OpenErrorCase{"UnknownKind", "bogus:thing", "no such line kind \"bogus:\" and no such file"},
                      OpenErrorCase{"TcpRefused", "tcp:127.0.0.1:PORT", "Connection refused"},
                      OpenErrorCase{"TelnetRefused", "telnet:127.0.0.1:PORT", "Connection refused"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
