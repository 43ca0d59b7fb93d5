#include "transfer/ymodem_receive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>

#include "lab/line_pump.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/terminal.h"
#include "support/test_support.h"
#include "transfer/block_layer.h"
#include "transfer/transfer_test_line.h"

namespace {

// Block 0 as the sender lays it out, written here by hand.
Bytes block_zero(const std::string& text_after_name) {
  Bytes b(128, 0);
  std::string all = std::string("p1-0-3.net") + '\0' + text_after_name;
  memcpy(b.data(), all.data(), all.size());
  return frame_block(0x01, 0, b, true);
}
Bytes data_block(uint8_t number, size_t size = 1024, unsigned seed = 0) {
  return frame_block(size == 1024 ? 0x02 : 0x01, number, pattern_bytes(size, seed ? seed : number), true);
}
Bytes bad_block(uint8_t number) {
  Bytes b = data_block(number, 128);
  b[10] ^= 0x01;
  return b;
}
// The block with its last check byte replaced.
Bytes with_check(Bytes b, uint8_t value) {
  b.back() = value;
  return b;
}
const Bytes kEot{0x04};
const Bytes kCan{0x18};

// One thing the scripted sender puts on the line, and how long it waits for
// the answer (noise gets none).
struct Item {
  Bytes bytes;
  double answer_wait = 12.0;
};

// Plays a sender: takes the start request, then sends each item and reads
// one answer to it; whatever else comes (a CAN after the last NAK) is `tail`.
struct ScriptedSender {
  int start = -1;
  std::vector<int> answers;
  Bytes tail;

  void run(int fd, const std::vector<Item>& items) {
    start = peer_read_byte(fd, 5.0);
    for (const Item& item : items) {
      peer_write(fd, item.bytes);
      answers.push_back(peer_read_byte(fd, item.answer_wait));
    }
    peer_read(fd, 16, tail, 0.3);
  }
};

struct ReceiveRun {
  uint16_t ok = 9;
  uint8_t control = 0;
  ScriptedSender peer;
  bool file_left = false;
  Bytes file;
};

ReceiveRun receive_with(const std::string& path, const std::vector<Item>& items, uint16_t use_crc = 1,
                        bool hang_up_after = true) {
  ReceiveRun run;
  TestLine line;
  line.open_port();
  call.connect_speed = 9600;
  {
    PeerThread t([&] {
      run.peer.run(line.peer, items);
      if (hang_up_after) shutdown(line.peer, SHUT_RDWR);
    });
    ymodem_receive_file(path, run.control, run.ok, use_crc);
    com_close();
    shutdown(line.line, SHUT_WR);
  }
  run.file_left = dos_file_exists(path);
  if (run.file_left) run.file = read_file(path);
  return run;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes data_of(uint8_t number, size_t size = 1024) { return pattern_bytes(size, number); }

TEST(Receive, CutsTheFileToTheAnnouncedSize) {
  TempDir dir;
  ReceiveRun run = receive_with(dir / "in", {{block_zero("1000 0")}, {data_block(1)}, {kEot}});
  EXPECT_EQ(run.ok, 1);
  EXPECT_EQ(run.peer.start, 'C');
  EXPECT_EQ(run.peer.answers, (std::vector<int>{0x06, 0x06, 0x06}));
  Bytes expected = data_of(1);
  expected.resize(1000);
  EXPECT_EQ(run.file, expected);
}

TEST(Receive, RepeatedBlocksAreAcknowledgedAndWrittenOnce) {
  TempDir dir;
  ReceiveRun run = receive_with(dir / "in", {{block_zero("9 0")},
                                             {block_zero("2000 0")},
                                             {data_block(1)},
                                             {data_block(1, 1024, 99)},
                                             {data_block(2)},
                                             {kEot}});
  EXPECT_EQ(run.ok, 1);
  EXPECT_EQ(run.peer.answers, std::vector<int>(6, 0x06));
  Bytes expected = concat({data_of(1), data_of(2)});
  expected.resize(2000);  // the size of block 0's last copy
  EXPECT_EQ(run.file, expected);
}

TEST(Receive, WithoutBlockZeroEveryBlockIsWrittenWhole) {
  TempDir dir;
  ReceiveRun run = receive_with(dir / "in", {{data_block(1, 128)}, {data_block(2, 128)}, {kEot}});
  EXPECT_EQ(run.ok, 1);
  EXPECT_EQ(run.file, concat({data_of(1, 128), data_of(2, 128)}));
}

TEST(Receive, BlockOutOfOrderCancels) {
  TempDir dir;
  ReceiveRun run = receive_with(dir / "in", {{block_zero("3000 0")}, {data_block(1)}, {data_block(3)}});
  EXPECT_EQ(run.ok, 0);
  EXPECT_EQ(run.peer.answers, (std::vector<int>{0x06, 0x06, 0x18}));
  EXPECT_FALSE(run.file_left);
}

TEST(Receive, OneCanIsRefusedTwoCancel) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<int> answers;
    uint16_t ok;
  } cases[] = {
      {"single", {{data_block(1)}, {kCan}, {data_block(2)}, {kEot}}, {0x06, 0x15, 0x06, 0x06}, 1},
      {"two_in_a_row", {{data_block(1)}, {kCan}, {kCan}}, {0x06, 0x15, 0x06}, 0},
      {"apart", {{kCan}, {data_block(1)}, {kCan}, {kEot}}, {0x15, 0x06, 0x15, 0x06}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ReceiveRun run = receive_with(dir / "in", c.items);
    EXPECT_EQ(run.ok, c.ok);
    EXPECT_EQ(run.peer.answers, c.answers);
    EXPECT_EQ(run.file_left, c.ok == 1);
  }
}

TEST(Receive, BadBlocksAskForCrcUntilSomethingCame) {
  struct Case {
    const char* name;
    uint16_t use_crc;
    std::vector<Item> items;
    std::vector<int> answers;
  } cases[] = {
      {"crc", 1, {{bad_block(1)}, {block_zero("10 0")}, {bad_block(1)}, {data_block(1, 128)}, {kEot}},
       {'C', 0x06, 0x15, 0x06, 0x06}},
      {"crc_no_block_zero", 1, {{bad_block(1)}, {data_block(1, 128)}, {bad_block(2)}, {kEot}},
       {'C', 0x06, 0x15, 0x06}},
      {"checksum", 0, {{with_check(frame_block(0x01, 1, Bytes(128, 5), false), 0)}, {frame_block(0x01, 1, Bytes(128, 5), false)}, {kEot}},
       {0x15, 0x06, 0x06}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ReceiveRun run = receive_with(dir / "in", c.items, c.use_crc);
    EXPECT_EQ(run.peer.start, c.use_crc ? 'C' : 0x15);
    EXPECT_EQ(run.peer.answers, c.answers);
    EXPECT_EQ(run.ok, 1);
  }
}

TEST(Receive, TenBadBlocksInARowGiveUp) {
  TempDir dir;
  std::vector<Item> items{{data_block(1)}};
  for (int i = 0; i < 10; ++i) items.push_back({bad_block(2)});
  ReceiveRun run = receive_with(dir / "in", items);
  EXPECT_EQ(run.ok, 0);
  std::vector<int> expected{0x06};
  for (int i = 0; i < 10; ++i) expected.push_back(0x15);
  EXPECT_EQ(run.peer.answers, expected);
  EXPECT_EQ(run.peer.tail, Bytes{0x18});
  EXPECT_FALSE(run.file_left);
}

TEST(Receive, NoiseIsDroppedWithoutAnAnswer) {
  TempDir dir;
  ReceiveRun run = receive_with(dir / "in", {{Bytes{'A', 'T'}, 0.3}, {data_block(1, 128)}, {kEot}});
  EXPECT_EQ(run.ok, 1);
  EXPECT_EQ(run.peer.answers, (std::vector<int>{-1, 0x06, 0x06}));
  EXPECT_EQ(run.file, data_of(1, 128));
}

TEST(Receive, ControlFrameValueIsKept) {
  TempDir dir;
  ReceiveRun run = receive_with(dir / "in", {{Bytes{0x81, 0x05, 0xFA}}, {data_block(1, 128)}, {kEot}});
  EXPECT_EQ(run.ok, 1);
  EXPECT_EQ(run.control, 5);
  EXPECT_EQ(run.peer.answers, (std::vector<int>{0x06, 0x06, 0x06}));
}

TEST(Receive, EscapeCancels) {
  TempDir dir;
  keyboard_push(0x1B);
  ReceiveRun run = receive_with(dir / "in", {{Bytes{}, 2.0}});
  EXPECT_EQ(run.ok, 0);
  EXPECT_EQ(run.peer.answers, (std::vector<int>{0x18}));
  EXPECT_FALSE(run.file_left);
}

TEST(Receive, CarrierLossDeletesThePartialFile) {
  TempDir dir;
  ReceiveRun run = receive_with(dir / "in", {{block_zero("5000 0")}, {data_block(1)}});
  EXPECT_EQ(run.ok, 0);
  EXPECT_FALSE(run.file_left);
}

TEST(Receive, FileThatCannotBeCreated) {
  TempDir dir;
  TestLine line;
  line.open_port();
  std::string captured;
  console_capture = &captured;
  uint8_t control = 0;
  uint16_t ok = 9;
  ymodem_receive_file(dir / "no/such/dir/in", control, ok, 1);
  console_capture = nullptr;
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(captured, "\n\nDOS error - Can't create file.\n\n");
  EXPECT_EQ(peer_read_byte(line.peer, 0.2), -1) << "nothing is sent";
}

// A disk that fills up in the middle of the packet, played by a file size
// limit: the short write must fail the transfer, not file a cut packet.
TEST(Receive, FailedWriteCancelsAndDeletes) {
  TempDir dir;
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1500;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ReceiveRun run = receive_with(dir / "in", {{block_zero("3000 0")}, {data_block(1)}, {data_block(2)}});
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(run.ok, 0);
  EXPECT_EQ(run.peer.answers, (std::vector<int>{0x06, 0x06, 0x18}));
  EXPECT_FALSE(run.file_left);
}

class ReceiveTimeZone : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz = tz != nullptr;
    if (tz) saved = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had_tz = false;
  std::string saved;
};

TEST_F(ReceiveTimeZone, FileDateFromBlockZero) {
  struct Case {
    const char* name;
    std::string fields;  // after the name
    time_t expected;     // 0: the date the file system gave it
  } cases[] = {
      {"octal_time", "10 14525117001", 1700044289 - 1},  // odd seconds rounded down
      {"no_space", "10", 0},
      {"before_1980", "10 1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    time_t before = time(nullptr);
    ReceiveRun run = receive_with(dir / "in", {{block_zero(c.fields)}, {data_block(1, 128)}, {kEot}});
    ASSERT_EQ(run.ok, 1);
    time_t stamp = dos_file_time(dir / "in");
    if (c.expected)
      EXPECT_EQ(stamp, c.expected);
    else
      EXPECT_GE(stamp, before - 1);
  }
}

struct ParseCase {
  const char* name;
  Bytes block;
  int32_t size;
  int32_t time;  // starts at 77 before the parse
};

Bytes text_block(const std::string& text, size_t n = 128) {
  Bytes b(n, 0);
  memcpy(b.data(), text.data(), text.size() < n ? text.size() : n);
  return b;
}

class ParseBlockZero : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseBlockZero, SizeAndTime) {
  const ParseCase& c = GetParam();
  int32_t size = -5, time = 77;
  parse_block_zero(c.block.data(), c.block.size(), size, time);
  EXPECT_EQ(size, c.size);
  EXPECT_EQ(time, c.time);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ParseBlockZero,
    testing::Values(
        ParseCase{"size_and_time", text_block(std::string("a\0", 2) + "1000 17"), 1000, 15},
        ParseCase{"no_digits", text_block(std::string("a\0", 2) + "x 17"), 0, 15},
        ParseCase{"no_space", text_block(std::string("a\0", 2) + "1234"), 1234, 77},
        ParseCase{"fifteen_digits_at_most", text_block(std::string("a\0", 2) + "0000000000000123 1"), 12, 1},
        ParseCase{"octal_stops_at_8", text_block(std::string("a\0", 2) + "5 1789"), 5, 15},
        ParseCase{"space_past_byte_64", text_block(std::string(70, 'n') + '\0' + "5 17"), 5, 77},
        ParseCase{"no_nul_in_block", text_block(std::string(128, 'n')), 0, 77},
        ParseCase{"short_block", Bytes{'a', 0, '4', '2'}, 42, 77}),
    [](const testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

struct TripCase {
  int32_t size;
  uint16_t ymodem;
  uint16_t use_crc;
};

class OurSenderToOurReceiver : public testing::TestWithParam<TripCase> {};

TEST_P(OurSenderToOurReceiver, FileArrivesWhole) {
  const TripCase& c = GetParam();
  TempDir dir;
  Bytes content = pattern_bytes(static_cast<size_t>(c.size), 3);
  write_file(dir / "out", content);
  TestLine line;
  pid_t pid = fork_sender(line.peer, dir / "out", c.ymodem);
  line.open_port();
  call.connect_speed = 38400;
  uint8_t control = 0;
  uint16_t ok = 9;
  ymodem_receive_file(dir / "in", control, ok, c.use_crc);
  EXPECT_EQ(wait_exit_code(pid), 0);
  EXPECT_EQ(ok, 1);
  Bytes expected = content;
  if (!c.ymodem) expected.resize((content.size() + 127) / 128 * 128, 0);  // no size announced
  EXPECT_EQ(read_file(dir / "in"), expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OurSenderToOurReceiver,
                         testing::Values(TripCase{0, 1, 1}, TripCase{1000, 1, 1}, TripCase{1100, 1, 1},
                                         TripCase{1200, 1, 1}, TripCase{40000, 1, 1}, TripCase{40000, 1, 0},
                                         TripCase{1100, 0, 1}, TripCase{1100, 0, 0}),
                         [](const testing::TestParamInfo<TripCase>& i) {
                           return "size_" + std::to_string(i.param.size) + (i.param.ymodem ? "_ymodem" : "_xmodem") +
                                  (i.param.use_crc ? "_crc" : "_sum");
                         });

// Our sender and receiver over a lab line that damages bytes: bad blocks are
// refused and sent again, damaged answers repeat blocks that must be taken
// once, and the file still arrives whole.
TEST(OurPairOverALabLine, ByteErrorsAreRepaired) {
  TempDir dir;
  Bytes content = pattern_bytes(60000, 9);
  write_file(dir / "out", content);
  TestLine line;  // our receiver on `line`; `peer` is the receiving end of the lab line
  int sender_side[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sender_side), 0);
  pid_t pid = fork_sender(sender_side[0], dir / "out", 1);  // before the pump thread exists
  close(sender_side[0]);
  LinePump pump;
  PumpSettings s;
  s.error_rate = 2e-4;
  s.seed = 3;
  ASSERT_TRUE(pump_start(pump, sender_side[1], line.peer, s));
  line.peer = -1;  // the pump's now
  line.open_port();
  uint8_t control = 0;
  uint16_t ok = 9;
  ymodem_receive_file(dir / "in", control, ok, 1);
  EXPECT_EQ(wait_exit_code(pid), 0);
  PumpCounters counters = pump_stop(pump);
  EXPECT_GT(counters.corrupted, 0u);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(read_file(dir / "in"), content);
}

}  // namespace
