#include "transfer/call_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "os/idle.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/os/test_support.h"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

CallStatus full_status() {
  CallStatus s;
  s.pid = 4242;
  s.process_start = 123456789;
  s.boot = "5560c07a-0264-4627-8a2c-57344ad18762";
  s.instance = 7;
  s.ext = "007";
  s.calling = true;
  s.node = 65535;
  s.network = "labnet";
  s.phone = "212-555-0002";
  s.line = "telnet:bbs.example.org:23";
  s.peer = "[::1]:2323";
  s.connection = "19200/EC";
  s.started = 1700000000;
  s.stage = STAGE_BOTH_WAYS;
  s.stage_since = 1700000005;
  s.method = "fhslink";
  s.program = "FHSLINK.EXE";
  s.send = {"Z12.net", 120000, -1, -1, -1, 1700000005, PROGRESS_ELAPSED};
  s.receive = {"P1-0-1.001", 80000, 40960, 1800, 22, 1700000005, PROGRESS_FILE_SIZE};
  s.updated = 1700000010;
  return s;
}

// Every text survives the file byte for byte, whatever the partner put in
// its header: the line ends, '%', '=', control bytes and code page 437.
TEST(CallStatusText, ValuesKeepEveryByte) {
  const std::string texts[] = {
      "",
      "plain",
      "<script>alert(\"x\")</script>",
      "two\nlines\r\n",
      "100% = all",
      std::string("nul\0and\x01\x1f\x7f", 13),
      "\x80\xb3\xc4\xff",
      "key=value\nstage=books",
  };
  for (const std::string& t : texts) {
    CallStatus s = full_status();
    s.network = t;
    s.receive.file = t.empty() ? "x" : t;
    s.connection = t;
    const std::string text = encode_call_status(s);
    // One line a key: no value's bytes break the text's lines.
    EXPECT_EQ(text.find("\nstage=books"), std::string::npos) << text;
    CallStatus back;
    ASSERT_TRUE(decode_call_status(text, back)) << text;
    EXPECT_EQ(back, s) << text;
  }
}

TEST(CallStatusText, DamagedTextsAreRefused) {
  const std::string good = encode_call_status(full_status());
  auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another file", "relayer recovery journal 1\n"},
      {"cut in the middle of a line", good.substr(0, good.size() - 3)},
      {"cut before its last line", good.substr(0, good.find("updated="))},
      {"no pid", replaced("pid=4242\n", "")},
      {"a pid of 0", replaced("pid=4242", "pid=0")},
      {"no stage", replaced("stage=both-ways\n", "")},
      {"an unknown stage", replaced("stage=both-ways", "stage=flying")},
      {"a number with a letter", replaced("node=65535", "node=6553x")},
      {"a node out of range", replaced("node=65535", "node=65536")},
      {"a half escape", replaced("network=labnet", "network=lab%4")},
      {"a bad escape", replaced("network=labnet", "network=lab%zz")},
      {"a line without '='", replaced("network=labnet", "network labnet")},
      {"a line without a key", replaced("network=labnet", "=labnet")},
      {"no update time", replaced("updated=", "update=")},
      {"a negative node", replaced("node=65535", "node=-1")},
      {"an unknown side", replaced("side=calling", "side=both")},
      {"an unknown progress", replaced("receive-progress=file-size", "receive-progress=guessed")},
      {"too long", good + "x=" + std::string(kCallStatusMax, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    CallStatus s = full_status();
    s.node = 9;
    const CallStatus before = s;
    EXPECT_FALSE(decode_call_status(c.text, s)) << c.what;
    EXPECT_EQ(s, before) << c.what << ": left as it was";
  }
  // A key of a later version is passed over.
  CallStatus s;
  EXPECT_TRUE(decode_call_status(replaced("updated=", "colour=blue\nupdated="), s));
  EXPECT_EQ(s, full_status());
}

TEST(CallStatusLive, OnlyTheProcessThatWroteIt) {
  CallStatusWriter& w = call_status;
  w = {};
  TempDir dir;
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  call.instance_ext = "001";
  status_stage(STAGE_LOGIN);
  CallStatus mine;
  ASSERT_TRUE(decode_call_status(read_text(dir / "status.001"), mine));
  EXPECT_EQ(mine.pid, getpid());
  EXPECT_TRUE(call_status_live(mine));

  CallStatus other_start = mine;
  other_start.process_start += 1;  // the pid taken again by a later process
  EXPECT_FALSE(call_status_live(other_start));
  CallStatus other_boot = mine;
  other_boot.boot = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(call_status_live(other_boot));
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  CallStatus ended = mine;
  ended.pid = child;
  EXPECT_FALSE(call_status_live(ended)) << "a killed run's file";
  status_call_ends();
  EXPECT_FALSE(exists(dir / "status.001"));
}

class CallStatusWriting : public ::testing::Test {
 protected:
  void SetUp() override {
    call_status = {};
    idle_work = {};
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    call.instance_ext = "002";
    call.instance_number = 2;
    call.calling_out = 1;
    call.partner_node = 12;
    call.partner_net_name = "labnet";
    make_dirs(dir / "NET");
  }
  CallStatus now() {
    CallStatus s;
    EXPECT_TRUE(decode_call_status(read_text(dir / "status.002"), s));
    return s;
  }
  TempDir dir;
};

// A change within a second of the last write is held back and written by
// the next wait once the second is over; nothing is due when nothing waits.
TEST_F(CallStatusWriting, AtMostOnceASecondAndTheRestFromTheWait) {
  status_stage(STAGE_DIALING);
  EXPECT_EQ(now().stage, STAGE_DIALING);
  EXPECT_EQ(idle_work.due, 0) << "nothing held back";
  EXPECT_FALSE(idle_work_waiting()) << "no wake-up when nothing is to be written";

  const double first = call_status.last_write;
  status_stage(STAGE_LOGIN);
  status_stage(STAGE_HEADER);
  EXPECT_EQ(now().stage, STAGE_DIALING) << "not rewritten within the second";
  EXPECT_NEAR(idle_work.due, first + 1.0, 1e-6);

  const double before = os_monotonic();
  os_idle(3.0);  // no line, no keyboard: only the held-back write ends a block early
  EXPECT_EQ(now().stage, STAGE_HEADER);
  EXPECT_GE(call_status.last_write - first, 1.0);
  EXPECT_GE(os_monotonic() - before, 3.0) << "the wait lasted its time";
  EXPECT_FALSE(idle_work_waiting());

  status_call_ends();
  EXPECT_FALSE(exists(dir / "status.002"));
  EXPECT_FALSE(exists(dir / "status.002.new"));
}

// The file is replaced whole: a link or a file left at the new file's name
// is removed, not written through.
TEST_F(CallStatusWriting, NewTextNeverFollowsALink) {
  write_file(dir / "victim", "keep");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "status.002.new").c_str()), 0);
  status_stage(STAGE_DIALING);
  EXPECT_EQ(read_text(dir / "victim"), "keep");
  EXPECT_EQ(now().stage, STAGE_DIALING);
  EXPECT_FALSE(exists(dir / "status.002.new"));
}

TEST_F(CallStatusWriting, TheTransferStagesNameTheirFiles) {
  call.send_path = dir / "NET/Z12.net";
  call.send_size = 5000;
  call.receive_path = dir / "NET/P1-0-1.002";
  call.receive_size = 7000;
  status_stage(STAGE_SENDING);
  CallStatus s = now();
  EXPECT_EQ(s.method, "ymodem");
  EXPECT_EQ(s.send, (TransferStatus{"Z12.net", 5000, 0, -1, -1, s.send.since, PROGRESS_COUNTED}));
  EXPECT_TRUE(s.receive.file.empty());
  EXPECT_EQ(s.node, 12);
  EXPECT_TRUE(s.calling);

  call_status.last_write = -1e9;  // the second is over
  call.protocol_flags = PROTO_EXTERNAL;
  call.external_program = "/opt/dsz/FDSZ.EXE";
  status_stage(STAGE_SENDING);
  s = now();
  EXPECT_EQ(s.method, "dsz");
  EXPECT_EQ(s.program, "FDSZ.EXE");
  EXPECT_EQ(s.send.bytes, -1) << "an external program's send: not known";
  EXPECT_EQ(s.send.progress, PROGRESS_ELAPSED);

  // The bidirectional program: the directions it takes.
  call_status.last_write = -1e9;
  call.protocol_flags = PROTO_HSLINK;
  status_stage(STAGE_BOTH_WAYS);
  s = now();
  EXPECT_EQ(s.method, "fhslink");
  EXPECT_EQ(s.send.file, "Z12.net");
  EXPECT_TRUE(s.receive.file.empty()) << "the caller did not ask for the partner's packet";
  call_status.last_write = -1e9;
  call.pickup_requested = 1;
  call.partner_capacity = 4000;  // too little room on the far side for ours
  status_stage(STAGE_BOTH_WAYS);
  s = now();
  EXPECT_TRUE(s.send.file.empty());
  EXPECT_EQ(s.receive.file, "P1-0-1.002");
  EXPECT_EQ(s.receive.size, 7000);
  EXPECT_EQ(s.receive.progress, PROGRESS_FILE_SIZE);
  status_call_ends();
}

// A file a DSZ-type program receives (in a folder of its own beside the
// target) is measured as it grows, from the wait; a wait with nothing
// growing is not woken.
TEST_F(CallStatusWriting, AnExternalReceiveIsMeasuredByItsFile) {
  call.receive_path = dir / "NET/P1-0-1.002";
  call.receive_size = 30000;
  call.protocol_flags = PROTO_EXTERNAL;
  call.external_program = "FDSZ.EXE";
  status_stage(STAGE_RECEIVING);
  EXPECT_EQ(now().receive.bytes, 0);
  ASSERT_GE(call_status.watch_fd, 0);
  EXPECT_EQ(idle_work.fd, call_status.watch_fd);

  const std::string inner = dir / "NET/.rz-P1-0-1.002-a1b2c3/";
  make_dirs(inner);
  write_file(inner + "SENDERS.NAM", std::string(4096, 'a'));
  os_idle(1.2);
  write_file(inner + "SENDERS.NAM", std::string(12288, 'a'));
  os_idle(1.5);
  CallStatus s = now();
  EXPECT_EQ(s.receive.bytes, 12288);
  EXPECT_GT(s.receive.rate, 0);
  EXPECT_GE(s.receive.left, 0);

  // The program moves it to the target at the end.
  ASSERT_EQ(rename((inner + "SENDERS.NAM").c_str(), (dir / "NET/P1-0-1.002").c_str()), 0);
  write_file(dir / "NET/P1-0-1.002", std::string(30000, 'a'));
  os_idle(1.5);
  EXPECT_EQ(now().receive.bytes, 30000);

  const double before = call_status.last_write;
  os_idle(1.5);
  EXPECT_EQ(call_status.last_write, before) << "nothing changed: nothing written";
  status_call_ends();
  EXPECT_LT(call_status.watch_fd, 0);
  EXPECT_FALSE(idle_work_waiting());
}

TEST_F(CallStatusWriting, ProgressGivesRateAndTimeLeft) {
  call.send_path = dir / "NET/Z12.net";
  call.send_size = 10000;
  // The samples lie at least the sleep apart and at most what the test
  // measured around them, so the rate lies between the two quotients
  // however long a loaded machine takes.
  const double before = os_monotonic();
  status_stage(STAGE_SENDING);
  transfer_progress(0, 10000);
  os_sleep(1.1);
  transfer_progress(1000, 10000);
  const double after = os_monotonic();
  CallStatus s = now();
  EXPECT_EQ(s.send.bytes, 1000);
  EXPECT_GE(s.send.rate, static_cast<int64_t>(1000 / (after - before)) - 1);
  EXPECT_LE(s.send.rate, static_cast<int64_t>(1000 / 1.1) + 1);
  EXPECT_EQ(s.send.left, (9000 + s.send.rate - 1) / s.send.rate);
  status_call_ends();
}

TEST(CallStatusText, RateText) {
  struct Case {
    int64_t rate;
    const char* text;
  } cases[] = {
      {0, "0B/s"},         {999, "999B/s"},     {1000, "1.0k/s"},    {1740, "1.7k/s"}, {10240, "10k/s"},
      {1023999, "999k/s"}, {1024000, "1.0M/s"}, {52428800, "50M/s"}, {-1, ""},         {INT64_MAX, "999M/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rate_text(c.rate), c.text) << c.rate;
    EXPECT_LE(rate_text(c.rate).size(), 6u) << c.rate;
  }
}

}  // namespace
