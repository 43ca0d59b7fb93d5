#include "support/link/front_door.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "link/link_strings.h"
#include "support/os/line_pump.h"

namespace {

// The front door on one end of a socket pair; the test is the caller.
class FrontDoor : public testing::Test {
 protected:
  int caller = -1, door = -1;
  FrontDoorSettings s;
  FrontDoorReport report;
  std::thread thread;
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    caller = sv[0];
    door = sv[1];
    s.ident_timeout = 3;
    s.relayer_timeout = 10;
    // Where a started child runs. A string moved in: assigned from the literal,
    // GCC 12 at -O3 reports a false -Wrestrict overlap inside std::string.
    s.system_dir = std::string("/");
  }
  void open_door() {
    thread = std::thread([this] { report = front_door_run(door, s, -1); });
  }
  void TearDown() override {
    if (thread.joinable()) thread.join();
    close(caller);
  }
  std::string nudge_until(const std::string& prompt, double seconds) {
    std::string got;
    for (double t = 0; t < seconds && got.find(prompt) == std::string::npos; t += 0.1) {
      lab_write_all(caller, LINK_NUDGE, 1);
      got += lab_read(caller, 0, prompt, 0.1).bytes;
    }
    return got;
  }
};

TEST_F(FrontDoor, NudgesGetTheLogonPromptAndAStrangerNothingElse) {
  s.ident_timeout = 0.6;
  open_door();
  EXPECT_NE(nudge_until("NN:", 1).find("\r\nNN:"), std::string::npos);
  lab_write_all(caller, "\x18WRONGTEXTHERE\r", 1);  // not the identification
  thread.join();
  EXPECT_GE(report.prompts, 1);
  EXPECT_FALSE(report.identified);
  EXPECT_FALSE(report.started);
}

TEST_F(FrontDoor, PromptWaitsWhileTheBbsIsBusy) {
  s.prompt_after = 0.5;
  s.ident_timeout = 1.0;
  open_door();
  std::string early = nudge_until("NN:", 0.3);
  EXPECT_EQ(early.find("NN:"), std::string::npos);
  EXPECT_NE(nudge_until("NN:", 1).find("NN:"), std::string::npos);
}

TEST_F(FrontDoor, UnixLoginComesFirst) {
  s.unix_login = true;
  s.ident_timeout = 1.0;
  open_door();
  EXPECT_NE(lab_read(caller, 0, "login: ", 1).bytes.find("login: "), std::string::npos);
  EXPECT_EQ(nudge_until("NN:", 0.3).find("NN:"), std::string::npos);
  lab_write_all(caller, LINK_UNIX_ANSWER, 1);
  EXPECT_NE(nudge_until("NN:", 1).find("NN:"), std::string::npos);
  thread.join();
  EXPECT_TRUE(report.unix_answered);
}

TEST_F(FrontDoor, IdentificationHandsTheLineOverAndNothingElse) {
  // In place of relayer, a program that shows what it was given: its
  // environment and its open descriptors.
  s.relayer = "/usr/bin/env";
  s.env = {{"BBS", "QUOR"}, {"LAB_MARK", "1"}};
  open_door();
  nudge_until("NN:", 1);
  lab_write_all(caller, link_ident_string(), 1);
  thread.join();
  ASSERT_TRUE(report.identified);
  ASSERT_TRUE(report.started);
  EXPECT_EQ(report.answer.exit_code, 0);
  const std::string& env = report.answer.output;
  size_t at = env.find("QUOR_COM1=fd:");
  ASSERT_NE(at, std::string::npos) << env;
  EXPECT_NE(env.find("LAB_MARK=1\n"), std::string::npos);
  EXPECT_NE(env.find("BBS=QUOR\n"), std::string::npos);  // set on purpose: kept
  // The line is closed at the end: the caller sees it go.
  EXPECT_TRUE(lab_read(caller, 0, "", 1).ended);
}

// Descriptors above 2 that a child of this process would inherit anyway
// (whatever this test program was started with).
std::set<int> inheritable_fds() {
  std::set<int> fds;
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

TEST_F(FrontDoor, ChildGetsTheLineAsItsOnlySocket) {
  s.relayer = "/bin/ls";
  s.args = {"-l", "/proc/self/fd"};
  std::set<int> before = inheritable_fds();
  open_door();
  nudge_until("NN:", 1);
  lab_write_all(caller, link_ident_string(), 1);
  thread.join();
  ASSERT_TRUE(report.started);
  // Lines like "lrwx------ 1 root root 64 ... 5 -> socket:[1234]".
  std::istringstream list(report.answer.output);
  int sockets = 0;
  for (std::string line; std::getline(list, line);) {
    size_t arrow = line.find(" -> socket:");
    if (arrow == std::string::npos) continue;
    int fd = atoi(line.c_str() + line.rfind(' ', arrow - 1) + 1);
    if (fd > 2 && !before.count(fd)) ++sockets;
  }
  EXPECT_EQ(sockets, 1) << report.answer.output;
}

TEST(FrontDoorEnvironment, HostVariablesAreClearedButQuorCom1IsSet) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  setenv("BBS", "QUORBBS", 1);
  setenv("QUOR_NET", "2", 1);
  ChildLaunch launch;
  launch.argv = {"/usr/bin/env"};
  int capture = -1;
  int pid = start_on_line(launch, sv[0], &capture);
  ASSERT_GT(pid, 0);
  ChildResult r = wait_child(pid, capture, 10);
  EXPECT_EQ(r.output.find("BBS="), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("QUOR_NET="), std::string::npos);
  EXPECT_NE(r.output.find("QUOR_COM1=fd:"), std::string::npos);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
