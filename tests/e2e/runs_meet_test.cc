// Two runs that meet: on one instance of a system, and in calls to one
// partner. One run per instance (the lock the door takes, held for the whole
// run): a second run says so in one line and ends at once, touching
// nothing. One call per partner: a call-out to a partner already in a call
// on another line is refused before it dials; an answering call from such a
// partner leaves our packet for it to the call that has it in hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "os/os_clock.h"
#include "support/call/lab_call.h"
#include "support/call/run_relayer.h"
#include "support/link/front_door.h"
#include "support/os/line_pump.h"
#include "support/os/test_support.h"

namespace {

// Every file under a system's folders with its bytes: what "touching
// nothing" leaves as it was.
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const std::string& sub : {std::string(""), std::string("NET/"), std::string("DATA/"), std::string("LOG/")})
    for (const std::string& name : names_in(root + sub)) {
      struct stat st;
      if (lstat((root + sub + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        out[sub + name] = file_text(root + sub + name);
    }
  return out;
}

// A lock held as the door holds the lock of an instance it gave a call:
// flock() on the file, for as long as the descriptor is open. Not closed on
// exec, so that a child may be handed it.
struct HeldLock {
  int fd = -1;
  explicit HeldLock(const std::string& path) {
    fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldLock() {
    if (fd >= 0) close(fd);
  }
};

const std::vector<std::pair<std::string, std::string>> kRawConsole = {{"LC_ALL", "C"}};

class RunsMeet : public testing::Test {
 protected:
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  void SetUp() override { write_file(pair.caller.networks[0].dir + "Z2.net", pattern_text(3000, 5)); }
};

// The instance is taken (by a door's call, or any other run): a call-out on
// it, with the instance named or without QUOR_INSTANCE (instance 1, whose
// network log and port it would share), ends at once.
TEST_F(RunsMeet, ASecondRunOnAnInstanceEndsAtOnceTouchingNothing) {
  struct Case {
    const char* instance;  // nullptr: unset
    const char* lock;
    const char* told;
  } cases[] = {
      {"3", "relayer-door.003.lock",
       "Instance 3 is in a call already: nothing done; call again when it ends, or on another instance.\n"},
      {nullptr, "relayer-door.001.lock",
       "Instance 1 is in a call already: nothing done; call again when it ends, or on another instance.\n"},
      {"1", "relayer-door.001.lock",
       "Instance 1 is in a call already: nothing done; call again when it ends, or on another instance.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    HeldLock held(pair.caller.root + c.lock);
    const std::map<std::string, std::string> before = tree_of(pair.caller.root);
    std::vector<std::pair<std::string, std::string>> env = kRawConsole;
    if (c.instance) env.emplace_back("QUOR_INSTANCE", c.instance);
    const double start = os_monotonic();
    const ChildResult r = run_relayer(pair.caller.root, {"-N2", "-PCON"}, env);
    EXPECT_LT(os_monotonic() - start, 5);
    EXPECT_EQ(r.exit_code, 75);
    EXPECT_EQ(r.output, std::string("net37\x9f: ") + c.told);
    EXPECT_TRUE(tree_of(pair.caller.root) == before) << "a file was touched";
  }
}

// The door hands its locked descriptor down and names it: the relayer takes
// it only when it is the lock of its instance. Named otherwise (another
// file, no number), it is not believed, and the instance is found taken.
TEST_F(RunsMeet, TheDoorsLockIsTakenOnlyWhenItIsTheInstancesLock) {
  HeldLock held(pair.caller.root + "relayer-door.004.lock");
  const int other = open((pair.caller.root + "CONFIG.DAT").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  struct Case {
    std::string named;
    int exit_code;
  } cases[] = {
      {std::to_string(held.fd), 0},  // then the call goes on (and finds no partner on the line)
      {std::to_string(other), 75},
      {"4x", 75},
      {"-1", 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const ChildResult r =
        run_relayer(pair.caller.root, {"-N2"}, {{"LC_ALL", "C"}, {"QUOR_INSTANCE", "4"}, {"RELAYER_LOCK_FD", c.named}});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_EQ(r.output.find("in a call already") != std::string::npos, c.exit_code == 75) << r.output;
  }
  close(other);
}

// A call-out to node 2 is in progress on instance 1 (it waits for the
// partner's prompt on a line that says nothing): a second call-out to node
// 2, on instance 2, is refused at once, before it touches its line.
TEST_F(RunsMeet, ASecondCallOutToAPartnerInACallIsRefusedBeforeDialing) {
  int first_line[2], second_line[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first_line), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second_line), 0);
  ChildLaunch launch;
  launch.argv = {RELAYER_BIN, "-N2", "-PCON"};
  launch.cwd = pair.caller.root;
  launch.unset_env = relayer_unset_env();
  launch.env = {{"QUOR_INSTANCE", "1"}, {"LC_ALL", "C"}};
  int first_capture = -1;
  const int first = start_on_line(launch, first_line[0], &first_capture);
  close(first_line[0]);
  ASSERT_GT(first, 0);
  // The first call has begun once it talks on its line.
  const LabRead nudge = lab_read(first_line[1], 1, "", 10);
  ASSERT_FALSE(nudge.bytes.empty()) << "the first call never began";

  launch.env = {{"QUOR_INSTANCE", "2"}, {"LC_ALL", "C"}};
  int second_capture = -1;
  const double start = os_monotonic();
  const int second = start_on_line(launch, second_line[0], &second_capture);
  close(second_line[0]);
  const ChildResult r = wait_child(second, second_capture, 30);
  EXPECT_LT(os_monotonic() - start, 5);
  EXPECT_EQ(r.exit_code, 75) << r.output;
  EXPECT_NE(
      r.output.find("\nPartner @2 is in a call on another line already: not called (that call takes the packet).\n"),
      std::string::npos)
      << r.output;
  EXPECT_EQ(lab_read(second_line[1], 1, "", 0.5).bytes, "") << "nothing went on its line";
  EXPECT_NE(access((pair.caller.networks[0].dir + "NETL002.LOG").c_str(), F_OK), 0) << "no network log";
  EXPECT_EQ(file_text(pair.caller.networks[0].dir + "Z2.net"), pattern_text(3000, 5));

  lab_close_end(first_line[1]);
  lab_close_end(second_line[1]);
  const ChildResult f = wait_child(first, first_capture, 60);
  EXPECT_EQ(f.exit_code, 0) << f.output;
}

// Node 1 calls while another line of ours is in a call with node 1 (its
// busy lock is held): the call goes through and node 1's packet is filed,
// but our packet for node 1 is not offered; it waits for the other call.
TEST_F(RunsMeet, AnAnsweringCallFromAPartnerInACallLeavesOurPacketToThatCall) {
  const std::string ours = pattern_text(2000, 6);
  write_file(pair.answer.networks[0].dir + "Z1.net", ours);
  HeldLock other_line(pair.answer.networks[0].dir + "relayer-busy.1.lock");
  LabCallSettings s;
  s.relayer = RELAYER_BIN;
  s.caller_dir = pair.caller.root;
  s.answer_dir = pair.answer.root;
  s.caller_args = {"-N2", "-PCON", "-A1"};
  s.line.bit_rate = 115200;
  s.timeout = 60;
  const LabCallResult r = lab_call(s);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_TRUE(r.door.started) << lab_call_report(r);
  EXPECT_NE(
      r.door.answer.output.find("Node @1 is in a call on another line: our packet for it is left to that call.\n"),
      std::string::npos)
      << lab_call_report(r);
  EXPECT_EQ(file_text(pair.answer.networks[0].dir + "Z1.net"), ours) << "still waiting";
  std::vector<FiledPacket> got = filed_packets(pair.answer.networks[0].dir);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packet, pattern_text(3000, 5)) << "the caller's packet came";
  EXPECT_NE(got[0].log.find("  - @1 is in a call on another line; our packet for it is left to that call\r\n"),
            std::string::npos)
      << got[0].log;
  for (const FiledPacket& p : filed_packets(pair.caller.networks[0].dir)) EXPECT_EQ(p.packet, "");
}

}  // namespace
