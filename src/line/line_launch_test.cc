/*
 * Runs real programs through the launcher and checks their exit codes, their output and the state
 * of the line afterwards. The fixture opens COM1 on one end of a socket pair and keeps the other
 * end as the partner, so what a child writes to the line can be read back from `peer`, while
 * console text is captured in a string.
 */
#include "line/line_launch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "line/serial_port.h"
#include "netfiles/config_records.h"
#include "os/console.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/os/line_pump.h"

namespace {

TEST(CommandWords, CutAtEverySpace) {
  struct {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"CEXYZ.EXE /P1  /Rz x", {"CEXYZ.EXE", "/P1", "", "/Rz", "x"}},
      {"prog ", {"prog", ""}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_words(c.line), c.words) << c.line;
}

// COM1 on one end of a socket pair; the test is the partner at the other.
class LineLaunch : public ::testing::Test {
 protected:
  std::string console;
  int peer = -1;

  void SetUp() override {
    call = {};
    port = {};
    config = {};
    call.calling_out = 1;
    set_instance_port(1);
    console_capture = &console;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The variable must be set before com_open, which opens the line it names.
    setenv("QUOR_COM1", ("fd:" + std::to_string(sv[0])).c_str(), 1);
    com_open(1);
    peer = sv[1];
  }
  void TearDown() override {
    com_close();
    if (peer >= 0) close(peer);
    // The capture points at a member of this fixture and must not outlive it.
    console_capture = nullptr;
    unsetenv("QUOR_COM1");
  }
  std::string partner_got(double wait = 0.2) {
    // Output still pending in the program has to leave before the partner reads.
    line_flush();
    return lab_read(peer, 0, "", wait).bytes;
  }
};

TEST_F(LineLaunch, ConsoleCommand) {
  // "true" and 29 arguments make 30 words, one over the limit; the string below stops at exactly
  // 29 and must run.
  std::string thirty = "true";
  for (int i = 0; i < 29; ++i) thirty += " x";
  std::string twenty_nine = "true";
  for (int i = 0; i < 28; ++i) twenty_nine += " x";
  struct {
    std::string command;
    int result;
    std::string console;
  } cases[] = {
      {"true", 0, ""}, {"false", 1, ""},     {"no-such-program-here", 255, ""},
      {"", 255, ""},   {twenty_nine, 0, ""}, {thirty, 255, "true: more than 29 words, not run.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    console.clear();
    // The two counters are added up, so either call counts as the one opening expected per
    // command, even when the command was refused or did not start.
    const uint32_t opens = line_driver.calls[0x1C] + line_driver.calls[0x04];
    EXPECT_EQ(exec_command(c.command.c_str(), {}), c.result);
    EXPECT_EQ(console, c.console);
    // The port is opened again after every command.
    EXPECT_EQ(line_driver.calls[0x1C] + line_driver.calls[0x04], opens + 1);
  }
}

TEST_F(LineLaunch, TransferCommandHasTheLine) {
  com_send_raw("sent before ");  // pending output goes out before the child writes
  ASSERT_TRUE(lab_write_all(peer, "hello", 1.0));
  EXPECT_EQ(exec_line_command("head -c 5", {}), 0);
  // The two spaces make an empty word, so printf fills "%s-%s" with "" and "a" and writes "-a",
  // right after the "hello" that head copied.
  EXPECT_EQ(exec_line_command("printf %s-%s  a", {}), 0);
  EXPECT_EQ(partner_got(), "sent before hello-a");
  // The line is the program's again.
  com_send_raw("after");
  EXPECT_EQ(partner_got(), "after");
  ASSERT_TRUE(lab_write_all(peer, "in", 1.0));
  EXPECT_EQ(lab_read(peer, 0, "", 0.1).bytes, "");
  os_sleep(0.1);
  EXPECT_EQ(com_get_char(), 'i');
}

// What the caller's launch says reaches the child (its environment) and
// bounds it (its time); the program's own environment is left as it was.
TEST_F(LineLaunch, TheLaunchBoundsTheChild) {
  SpawnLaunch launch;
  launch.environment = {"RELAYER_LAUNCH_TEST=on the line"};
  EXPECT_EQ(exec_line_command("printenv RELAYER_LAUNCH_TEST", launch), 0);
  EXPECT_EQ(partner_got(), "on the line\n");
  EXPECT_EQ(getenv("RELAYER_LAUNCH_TEST"), nullptr);
  launch.time_limit = 0.3;
  const double start = os_monotonic();
  EXPECT_NE(exec_line_command("sleep 20", launch), 0);
  // Far below the 20 seconds the child asks for, yet with ample room above the 0.3 second limit
  // for a slow machine.
  EXPECT_LT(os_monotonic() - start, 10.0);
}

}  // namespace
