#include "transfer/ymodem_receive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>

#include "lab/line_pump.h"
#include "line/block_layer.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/terminal.h"
#include "support/test_support.h"
#include "support/transfer_test_line.h"
#include "transfer/transfer_limits.h"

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
      if (answers.back() == 0x18) break;  // the receiver gave up: the rest would go unread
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

// Runs the receiver against `peer` (given the far end of the line; it hangs
// up when it returns). `announced` is the size the partner's header gave.
ReceiveRun receive_against(const std::string& path, int32_t announced, uint16_t use_crc,
                           const std::function<void(int fd, ReceiveRun& run)>& peer) {
  ReceiveRun run;
  TestLine line;
  line.open_port();
  call.connect_speed = 9600;
  call.receive_size = announced;
  {
    PeerThread t([&] {
      peer(line.peer, run);
      shutdown(line.peer, SHUT_RDWR);
    });
    ymodem_receive_file(path, run.control, run.ok, use_crc);
    com_close();
    shutdown(line.line, SHUT_WR);
  }
  run.file_left = dos_file_exists(path);
  if (run.file_left) run.file = read_file(path);
  return run;
}

ReceiveRun receive_with(const std::string& path, const std::vector<Item>& items, int32_t announced = 1000,
                        uint16_t use_crc = 1) {
  return receive_against(path, announced, use_crc, [&](int fd, ReceiveRun& run) { run.peer.run(fd, items); });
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
  ReceiveRun run = receive_with(dir / "in",
                                {{block_zero("9 0")},
                                 {block_zero("2000 0")},
                                 {data_block(1)},
                                 {data_block(1, 1024, 99)},
                                 {data_block(2)},
                                 {kEot}},
                                2000);
  EXPECT_EQ(run.ok, 1);
  EXPECT_EQ(run.peer.answers, std::vector<int>(6, 0x06));
  Bytes expected = concat({data_of(1), data_of(2)});
  expected.resize(2000);  // the size of block 0's last copy
  EXPECT_EQ(run.file, expected);
}

TEST(Receive, WithoutBlockZeroEveryBlockIsWrittenWhole) {
  TempDir dir;
  ReceiveRun run = receive_with(dir / "in", {{data_block(1, 128)}, {data_block(2, 128)}, {kEot}}, 256);
  EXPECT_EQ(run.ok, 1);
  EXPECT_EQ(run.file, concat({data_of(1, 128), data_of(2, 128)}));
}

TEST(Receive, BlockOutOfOrderCancels) {
  TempDir dir;
  ReceiveRun run = receive_with(dir / "in", {{block_zero("3000 0")}, {data_block(1)}, {data_block(3)}}, 3000);
  EXPECT_EQ(run.ok, 0);
  EXPECT_EQ(run.peer.answers, (std::vector<int>{0x06, 0x06, 0x18}));
  EXPECT_FALSE(run.file_left);
}

TEST(Receive, OneCanIsRefusedTwoCancel) {
  struct Case {
    const char* name;
    int32_t announced;
    std::vector<Item> items;
    std::vector<int> answers;
    uint16_t ok;
  } cases[] = {
      {"single", 2048, {{data_block(1)}, {kCan}, {data_block(2)}, {kEot}}, {0x06, 0x15, 0x06, 0x06}, 1},
      {"two_in_a_row", 2048, {{data_block(1)}, {kCan}, {kCan}}, {0x06, 0x15, 0x06}, 0},
      {"apart", 1024, {{kCan}, {data_block(1)}, {kCan}, {kEot}}, {0x15, 0x06, 0x15, 0x06}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ReceiveRun run = receive_with(dir / "in", c.items, c.announced);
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
      {"crc",
       1,
       {{bad_block(1)}, {block_zero("10 0")}, {bad_block(1)}, {data_block(1, 128)}, {kEot}},
       {'C', 0x06, 0x15, 0x06, 0x06}},
      {"crc_no_block_zero", 1, {{bad_block(1)}, {data_block(1, 128)}, {bad_block(2)}, {kEot}}, {'C', 0x06, 0x15, 0x06}},
      {"checksum",
       0,
       {{with_check(frame_block(0x01, 1, Bytes(128, 5), false), 0)},
        {frame_block(0x01, 1, Bytes(128, 5), false)},
        {kEot}},
       {0x15, 0x06, 0x06}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ReceiveRun run = receive_with(dir / "in", c.items, 128, c.use_crc);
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
  ReceiveRun run = receive_with(dir / "in", {{Bytes{'A', 'T'}, 0.3}, {data_block(1, 128)}, {kEot}}, 128);
  EXPECT_EQ(run.ok, 1);
  EXPECT_EQ(run.peer.answers, (std::vector<int>{-1, 0x06, 0x06}));
  EXPECT_EQ(run.file, data_of(1, 128));
}

TEST(Receive, ControlFrameValueIsKept) {
  TempDir dir;
  ReceiveRun run = receive_with(dir / "in", {{Bytes{0x81, 0x05, 0xFA}}, {data_block(1, 128)}, {kEot}}, 128);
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
  ReceiveRun run = receive_with(dir / "in", {{block_zero("5000 0")}, {data_block(1)}}, 5000);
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
  ReceiveRun run = receive_with(dir / "in", {{block_zero("3000 0")}, {data_block(1)}, {data_block(2)}}, 3000);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(run.ok, 0);
  EXPECT_EQ(run.peer.answers, (std::vector<int>{0x06, 0x06, 0x18}));
  EXPECT_FALSE(run.file_left);
}

// A file ends at EOT only once the announced size is in: block 0's size, or
// without one the size of the partner's header. An EOT before it (a 04h in a
// damaged block read byte by byte, or a sender that stops early) is refused
// like a bad block, so a sender that keeps to the protocol repeats its block.
TEST(Receive, EndBeforeTheAnnouncedSizeIsRefused) {
  struct Case {
    const char* name;
    int32_t announced;
    std::vector<Item> items;
    std::vector<int> answers;
    uint16_t ok;
    Bytes file;
  };
  Bytes three_blocks = concat({data_of(1), data_of(2), data_of(3)});
  Bytes cut = three_blocks;
  cut.resize(3000);
  std::vector<Item> eots{{block_zero("3000 0")}, {data_block(1)}};
  for (int i = 0; i < 10; ++i) eots.push_back({kEot});
  std::vector<int> naks{0x06, 0x06};
  for (int i = 0; i < 10; ++i) naks.push_back(0x15);
  Case cases[] = {
      {"early_eot_then_the_block_again",
       3000,
       {{block_zero("3000 0")}, {data_block(1)}, {kEot}, {data_block(2)}, {data_block(3)}, {kEot}},
       {0x06, 0x06, 0x15, 0x06, 0x06, 0x06},
       1,
       cut},
      {"early_eots_until_the_error_count_gives_up", 3000, eots, naks, 0, {}},
      {"no_size_in_block_zero_the_header_counts",
       3000,
       {{block_zero("")}, {data_block(1)}, {kEot}, {data_block(2)}, {data_block(3)}, {kEot}},
       {0x06, 0x06, 0x15, 0x06, 0x06, 0x06},
       1,
       three_blocks},
      {"no_block_zero_the_header_counts",
       300,
       {{data_block(1, 128)}, {data_block(2, 128)}, {kEot}, {data_block(3, 128)}, {kEot}},
       {0x06, 0x06, 0x15, 0x06, 0x06},
       1,
       concat({data_of(1, 128), data_of(2, 128), data_of(3, 128)})},
      // 2^32 + 1 must not wrap to 1: it is no size, and the header's counts.
      {"size_past_32_bits_is_no_size",
       1000,
       {{block_zero("4294967297 0")}, {data_block(1)}, {kEot}},
       {0x06, 0x06, 0x06},
       1,
       data_of(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ReceiveRun run = receive_with(dir / "in", c.items, c.announced);
    EXPECT_EQ(run.peer.answers, c.answers);
    EXPECT_EQ(run.ok, c.ok);
    EXPECT_EQ(run.file_left, c.ok == 1);
    EXPECT_EQ(run.file, c.file);
    if (!c.ok) {
      EXPECT_EQ(run.peer.tail, Bytes{0x18});
    }
  }
}

// A receive takes at most the header's size and one block: a larger block 0
// size, or more data, cancels and leaves no file.
TEST(Receive, NeverTakesMoreThanTheHeaderAnnouncedAndOneBlock) {
  struct Case {
    const char* name;
    int32_t announced;
    std::vector<Item> items;
    std::vector<int> answers;
    uint16_t ok;
  };
  auto endless = [](std::vector<Item> items, size_t size) {
    for (unsigned n = 1; n <= 100; ++n) items.push_back({data_block(static_cast<uint8_t>(n), size)});
    return items;
  };
  std::vector<int> eight_acks(8, 0x06);
  eight_acks.push_back(0x18);
  Case cases[] = {
      {"block_zero_size_past_the_limit", 1000, {{block_zero("2025 0")}, {data_block(1)}}, {0x18}, 0},
      {"one_block_more_than_the_header_is_in",
       1024,
       {{block_zero("")}, {data_block(1)}, {data_block(2)}, {kEot}},
       {0x06, 0x06, 0x06, 0x06},
       1},
      {"endless_blocks_after_a_size_of_1000", 1000, endless({{block_zero("1000 0")}}, 1024), {0x06, 0x06, 0x18}, 0},
      {"endless_blocks_with_no_size_after_a_header_of_1", 1, endless({{block_zero("")}}, 1024), {0x06, 0x06, 0x18}, 0},
      {"endless_small_blocks_without_block_zero", 100, endless({}, 128), eight_acks, 0},
      {"negative_header_counts_as_0", -1, endless({}, 1024), {0x06, 0x18}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ReceiveRun run = receive_with(dir / "in", c.items, c.announced);
    EXPECT_EQ(run.peer.answers, c.answers);
    EXPECT_EQ(run.ok, c.ok);
    EXPECT_EQ(run.file_left, c.ok == 1);
    if (c.ok) {
      EXPECT_EQ(run.file, concat({data_of(1), data_of(2)}));
    }
  }
}

// A partner that sends nothing, trickles a block, or floods the line with
// noise cannot keep the receive going past its time limit: it fails there
// with a CAN and no file. The limit is scaled down to a few seconds.
struct HoldCase {
  const char* name;
  bool block_zero_first;
  Bytes stream;  // sent `chunk` bytes at a time, every `interval` seconds
  size_t chunk;
  double interval;
  bool repeat;  // the stream starts over when it is through
};

// Takes what comes within `seconds`; false once the far end has closed.
bool peer_gather(int fd, double seconds, Bytes& got) {
  const double end = os_monotonic() + seconds;
  for (double left = seconds; left > 0; left = end - os_monotonic()) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    uint8_t buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.insert(got.end(), buf, buf + n);
  }
  return true;
}

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class ReceiveDeadline : public testing::TestWithParam<HoldCase> {};

TEST_P(ReceiveDeadline, EndsAtTheTimeLimit) {
  const HoldCase& c = GetParam();
  transfer_limit_scale = 0.04;
  TempDir dir;
  bool cancelled = false;
  double seconds = 0, cpu = 0;
  struct rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  const double start = os_monotonic();
  ReceiveRun run = receive_against(dir / "in", 1000, 1, [&](int fd, ReceiveRun&) {
    peer_read_byte(fd, 5.0);  // the start request
    if (c.block_zero_first) {
      peer_write(fd, block_zero("1000 0"));
      peer_read_byte(fd, 5.0);
    }
    // Keeps on until the receiver cancels or hangs up, or for half a minute.
    size_t at = 0;
    const double end = os_monotonic() + 30;
    for (bool open = true; open && !cancelled && os_monotonic() < end;) {
      if (c.repeat && at >= c.stream.size()) at = 0;
      size_t n = std::min(c.chunk, c.stream.size() - at);
      peer_write(fd, Bytes(c.stream.begin() + static_cast<long>(at), c.stream.begin() + static_cast<long>(at + n)));
      at += n;
      Bytes got;
      open = peer_gather(fd, c.interval, got);
      cancelled = std::find(got.begin(), got.end(), 0x18) != got.end();
    }
  });
  seconds = os_monotonic() - start;
  getrusage(RUSAGE_THREAD, &after);
  cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_utime.tv_usec - before.ru_utime.tv_usec) * 1e-6 +
        (after.ru_stime.tv_sec - before.ru_stime.tv_sec) + (after.ru_stime.tv_usec - before.ru_stime.tv_usec) * 1e-6;
  const double limit = transfer_time_limit(1000);  // scaled, with the call's 9600 bit/s
  EXPECT_EQ(run.ok, 0);
  EXPECT_FALSE(run.file_left);
  EXPECT_TRUE(cancelled);
  EXPECT_GT(seconds, limit - 0.5);
  EXPECT_LT(seconds, limit + 3.0);
  EXPECT_LT(cpu, seconds / 2) << "the receiver waits for bytes, it does not spin";
  EXPECT_EQ(phase_deadline, 0.0) << "cleared when the transfer ends";
}

INSTANTIATE_TEST_SUITE_P(Partners, ReceiveDeadline,
                         testing::Values(HoldCase{"silence", false, {}, 0, 0.5, false},
                                         HoldCase{"silence_after_block_zero", true, {}, 0, 0.5, false},
                                         HoldCase{"one_byte_every_4_5_seconds", true, data_block(1), 1, 4.5, false},
                                         HoldCase{"flood_of_noise", true, Bytes(64, 'A'), 64, 0.001, true}),
                         [](const testing::TestParamInfo<HoldCase>& i) { return std::string(i.param.name); });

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

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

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
    testing::Values(ParseCase{"size_and_time", text_block(std::string("a\0", 2) + "1000 17"), 1000, 15},
                    ParseCase{"no_digits", text_block(std::string("a\0", 2) + "x 17"), 0, 15},
                    ParseCase{"no_space", text_block(std::string("a\0", 2) + "1234"), 1234, 77},
                    ParseCase{"fifteen_digits_at_most", text_block(std::string("a\0", 2) + "0000000000000123 1"), 12,
                              1},
                    ParseCase{"octal_stops_at_8", text_block(std::string("a\0", 2) + "5 1789"), 5, 15},
                    ParseCase{"space_past_byte_64", text_block(std::string(70, 'n') + '\0' + "5 17"), 5, 77},
                    ParseCase{"no_nul_in_block", text_block(std::string(128, 'n')), 0, 77},
                    ParseCase{"short_block", Bytes{'a', 0, '4', '2'}, 42, 77},
                    ParseCase{"largest_size", text_block(std::string("a\0", 2) + "2147483647 1"), 2147483647, 1},
                    // Sizes that do not fit a signed 32-bit count are no size, not wrapped.
                    ParseCase{"one_past_the_largest", text_block(std::string("a\0", 2) + "2147483648 1"), 0, 1},
                    ParseCase{"past_32_bits", text_block(std::string("a\0", 2) + "4294967297 1"), 0, 1},
                    ParseCase{"fifteen_nines", text_block(std::string("a\0", 2) + "999999999999999 1"), 0, 1}),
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
  call.receive_size = c.size;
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
  call.receive_size = static_cast<int32_t>(content.size());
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
