#include "transfer/ymodem_send.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "line/block_layer.h"
#include "os/dos_file.h"
#include "os/terminal.h"
#include "support/line/test_line.h"
#include "support/os/line_pump.h"
#include "support/os/test_support.h"
#include "transfer/transfer_limits.h"

namespace {

// What the scripted receiver answers to a frame; -1 hangs up instead,
// kNoAnswer leaves it unanswered. The
// script may change the mode the next frames are read in: a sender that
// does not keep to it leaves the frames out of step and the test fails.
using Answer = std::function<int(const Frame& f, bool& use_crc)>;

constexpr int kNoAnswer = -2;

int ack_all(const Frame&, bool&) { return 0x06; }

// Plays a receiver: sends `start`, then reads frames and answers them until
// EOT or CAN is settled, the line goes quiet, or the script hangs up.
struct ScriptedReceiver {
  std::vector<Frame> frames;

  void run(int fd, uint8_t start, const Answer& answer) {
    peer_write(fd, {start});
    bool use_crc = start == 'C';
    for (;;) {
      Frame f = peer_read_frame(fd, use_crc, 15.0);
      if (f.lead < 0) return;
      frames.push_back(f);
      int a = answer(f, use_crc);
      if (a == kNoAnswer) continue;
      if (a < 0) {
        shutdown(fd, SHUT_RDWR);
        return;
      }
      peer_write(fd, {static_cast<uint8_t>(a)});
      if (a == 0x18 || (a == 0x06 && (f.lead == 0x04 || f.lead == 0x18))) return;
    }
  }
};

struct SendRun {
  uint16_t sent_ok = 9;
  ScriptedReceiver peer;
  double seconds = 0;
};

// Sends `path` with the scripted receiver on the other end of the line.
SendRun send_with(const std::string& path, uint8_t start, const Answer& answer, uint16_t ymodem = 1,
                  uint8_t control_value = 0) {
  SendRun run;
  TestLine line;
  line.open_port();
  call.connect_speed = 9600;
  {
    PeerThread t([&] { run.peer.run(line.peer, start, answer); });
    double t0 = os_monotonic();
    ymodem_send_file(path, run.sent_ok, control_value, 1, ymodem);
    run.seconds = os_monotonic() - t0;
    // The peer sees the end of the line once it has read everything.
    com_close();
    shutdown(line.line, SHUT_WR);
  }
  return run;
}

bool is_data(const Frame& f) { return f.lead == 0x01 || f.lead == 0x02; }

// The data blocks (lead 01h or 02h, number not 0 before the first one).
std::vector<Frame> data_frames(const SendRun& run, bool with_block_zero) {
  std::vector<Frame> out;
  for (size_t i = with_block_zero ? 1 : 0; i < run.peer.frames.size(); ++i)
    if (is_data(run.peer.frames[i])) out.push_back(run.peer.frames[i]);
  return out;
}

struct SizeCase {
  int32_t size;
  std::vector<int> leads;  // lead byte of every data block
  uint8_t count_low, count_high;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size << " bytes"; }

// 39 blocks of 1024 bytes, then the last 64 bytes in one of 128.
std::vector<int> blocks_40000() {
  std::vector<int> leads(39, 2);
  leads.push_back(1);
  return leads;
}

class SendSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(SendSizes, BlockZeroDataBlocksAndEot) {
  const SizeCase& c = GetParam();
  TempDir dir;
  std::string path = dir / "P1-0-3.NET";
  Bytes content = pattern_bytes(static_cast<size_t>(c.size), 7);
  write_file(path, content);
  SendRun run = send_with(path, 'C', ack_all);
  EXPECT_EQ(run.sent_ok, 1);
  ASSERT_GE(run.peer.frames.size(), 2u);

  const Frame& zero = run.peer.frames[0];
  EXPECT_EQ(zero.lead, 0x01);
  EXPECT_EQ(zero.number, 0);
  EXPECT_EQ(zero.complement, 0xFF);
  EXPECT_TRUE(zero.check_ok);
  char expected[64];
  int n = snprintf(expected, sizeof expected, "p1-0-3.net%c%d %o", 0, c.size,
                   static_cast<unsigned>(block_zero_time(dos_file_time(path))));
  EXPECT_EQ(Bytes(zero.data.begin(), zero.data.begin() + n + 1), Bytes(expected, expected + n + 1));
  EXPECT_EQ(Bytes(zero.data.begin() + n + 1, zero.data.begin() + 126), Bytes(126 - n - 1, 0));
  EXPECT_EQ(zero.data[126], c.count_low);
  EXPECT_EQ(zero.data[127], c.count_high);

  std::vector<Frame> blocks = data_frames(run, true);
  ASSERT_EQ(blocks.size(), c.leads.size());
  Bytes carried;
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].lead, c.leads[i]);
    EXPECT_EQ(blocks[i].number, i + 1);
    EXPECT_TRUE(blocks[i].check_ok);
    carried.insert(carried.end(), blocks[i].data.begin(), blocks[i].data.end());
  }
  Bytes expected_data = content;
  expected_data.resize(carried.size(), 0);  // the fill is zeros
  EXPECT_EQ(carried, expected_data);
  EXPECT_EQ(run.peer.frames.back().lead, 0x04);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SendSizes,
                         testing::Values(SizeCase{0, {}, 0, 0}, SizeCase{1000, {2}, 8, 0}, SizeCase{1100, {2, 1}, 9, 0},
                                         SizeCase{1200, {2, 2}, 10, 0}, SizeCase{40000, blocks_40000(), 0x39, 0x01}),
                         [](const testing::TestParamInfo<SizeCase>& i) {
                           return "size_" + std::to_string(i.param.size);
                         });

TEST(SendModes, ChecksumStartThenCrcAskedAtTheFirstDataBlock) {
  TempDir dir;
  std::string path = dir / "f";
  write_file(path, pattern_bytes(1100));
  // Block 0 is answered "C" (not at offset 0: no switch), the first data
  // block "C" too (offset 0: CRC from its repetition on).
  std::vector<int> asked;
  SendRun run = send_with(path, 0x15, [&](const Frame& f, bool& use_crc) {
    if (is_data(f) && f.number <= 1 && std::find(asked.begin(), asked.end(), f.number) == asked.end()) {
      asked.push_back(f.number);
      if (f.number == 1) use_crc = true;
      return static_cast<int>('C');
    }
    return 0x06;
  });
  EXPECT_EQ(run.sent_ok, 1);
  // block 0 (sum), block 0 again (sum), block 1 (sum) "C", block 1 (CRC), block 2 (CRC), EOT.
  ASSERT_EQ(run.peer.frames.size(), 6u);
  std::vector<int> numbers, check_sizes;
  for (const Frame& f : run.peer.frames) {
    numbers.push_back(is_data(f) ? f.number : -f.lead);
    check_sizes.push_back(static_cast<int>(f.check.size()));
    if (is_data(f)) {
      EXPECT_TRUE(f.check_ok);
    }
  }
  EXPECT_EQ(numbers, (std::vector<int>{0, 0, 1, 1, 2, -4}));
  EXPECT_EQ(check_sizes, (std::vector<int>{1, 1, 1, 2, 2, 0}));
}

TEST(SendModes, WithoutYmodemOnly128ByteBlocksAndNoBlockZero) {
  TempDir dir;
  std::string path = dir / "f";
  write_file(path, pattern_bytes(300));
  SendRun run = send_with(path, 'C', ack_all, 0);
  EXPECT_EQ(run.sent_ok, 1);
  std::vector<Frame> blocks = data_frames(run, false);
  ASSERT_EQ(blocks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks[i].lead, 0x01);
    EXPECT_EQ(blocks[i].number, i + 1);
  }
}

TEST(SendModes, ControlFrameGoesFirst) {
  TempDir dir;
  std::string path = dir / "f";
  write_file(path, pattern_bytes(10));
  SendRun run = send_with(path, 'C', ack_all, 1, 7);
  EXPECT_EQ(run.sent_ok, 1);
  ASSERT_GE(run.peer.frames.size(), 2u);
  EXPECT_EQ(run.peer.frames[0].lead, 0x81);
  EXPECT_EQ(run.peer.frames[0].number, 7);
  EXPECT_EQ(run.peer.frames[0].complement, 0xF8);
  EXPECT_EQ(run.peer.frames[1].number, 0);
}

// Answers NAK to data block `block` `naks` times, CAN with NAK first and ACK
// the second time, as the program's receiver does.
Answer nak_block(int block, int naks) {
  auto count = std::make_shared<int>(0);
  auto cans = std::make_shared<int>(0);
  return [=](const Frame& f, bool&) {
    if (f.lead == 0x18) return ++*cans == 1 ? 0x15 : 0x06;
    if (is_data(f) && f.number == block && *count < naks) {
      ++*count;
      return 0x15;
    }
    return 0x06;
  };
}

int count_frames(const SendRun& run, int lead, int number = -1) {
  int n = 0;
  for (const Frame& f : run.peer.frames)
    if (f.lead == lead && (number < 0 || f.number == number)) ++n;
  return n;
}

TEST(SendErrors, EightNaksThenAckGoesOn) {
  TempDir dir;
  std::string path = dir / "f";
  write_file(path, pattern_bytes(6000));
  SendRun run = send_with(path, 'C', nak_block(5, 8));
  EXPECT_EQ(run.sent_ok, 1);
  EXPECT_EQ(count_frames(run, 0x02, 5), 9);
  EXPECT_EQ(count_frames(run, 0x18), 0);
  EXPECT_EQ(run.peer.frames.back().lead, 0x04);
}

TEST(SendErrors, NineNaksCancelAfterAPause) {
  TempDir dir;
  std::string path = dir / "f";
  write_file(path, pattern_bytes(6000));
  SendRun run = send_with(path, 'C', nak_block(2, 100));
  EXPECT_EQ(run.sent_ok, 0);
  EXPECT_EQ(count_frames(run, 0x02, 2), 9);
  EXPECT_EQ(count_frames(run, 0x02, 3), 0);
  EXPECT_EQ(count_frames(run, 0x18), 2) << "CAN repeated until the receiver answers it with ACK";
  EXPECT_EQ(count_frames(run, 0x04), 0);
  EXPECT_GE(run.seconds, 1.0);
}

TEST(SendErrors, ReceiverCancelEndsAtOnce) {
  TempDir dir;
  std::string path = dir / "f";
  write_file(path, pattern_bytes(6000));
  SendRun run = send_with(path, 'C', [](const Frame& f, bool&) { return f.number == 3 ? 0x18 : 0x06; });
  EXPECT_EQ(run.sent_ok, 0);
  EXPECT_EQ(run.peer.frames.back().number, 3);
  ASSERT_TRUE(is_data(run.peer.frames.back())) << "no CAN or EOT after the receiver's CAN";
}

TEST(SendErrors, NoStartRequestSendsNothing) {
  struct Case {
    const char* name;
    uint8_t start;
    bool escape;
  } cases[] = {{"cancel", 0x18, false}, {"escape", 'x', true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "f";
    write_file(path, pattern_bytes(500));
    if (c.escape) keyboard_push(0x1B);
    SendRun run = send_with(path, c.start, ack_all);
    EXPECT_EQ(run.sent_ok, 0);
    EXPECT_TRUE(run.peer.frames.empty());
    EXPECT_LT(run.seconds, 2.0);
  }
}

TEST(SendErrors, MissingFileSendsNothing) {
  TempDir dir;
  TestLine line;
  line.open_port();
  uint16_t ok = 9;
  ymodem_send_file(dir / "absent", ok, 0, 1, 1);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(peer_read_byte(line.peer, 0.2), -1);
}

TEST(SendErrors, CarrierLossAfterTheLastBlockStillCounts) {
  struct Case {
    int hang_up_at;  // number of the data block the receiver hangs up on (-1 EOT)
    uint16_t sent_ok;
  } cases[] = {{-1, 1}, {2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hang_up_at);
    TempDir dir;
    std::string path = dir / "f";
    write_file(path, pattern_bytes(3000));
    SendRun run = send_with(path, 'C', [&](const Frame& f, bool&) {
      bool here = c.hang_up_at < 0 ? f.lead == 0x04 : (is_data(f) && f.number == c.hang_up_at);
      return here ? -1 : 0x06;
    });
    EXPECT_EQ(run.sent_ok, c.sent_ok);
  }
}

// Two refused sends make the following blocks 128 bytes, until enough clean
// blocks went through; a repeated block keeps its size, and no block runs
// past the 1024-byte boundary at the end of the file (the sizes put that
// end at every 128-byte step). The blocks taken carry the file in order.
TEST(SendErrors, RefusedBlocksMakeTheNextOnesSmallUntilTheLineClears) {
  for (size_t size = 65000; size < 66024; size += 128) {
    SCOPED_TRACE(size);
    TempDir dir;
    std::string path = dir / "f";
    Bytes content = pattern_bytes(size, 2);
    write_file(path, content);
    Bytes taken;
    int expected = 1, naks = 0;
    SendRun run = send_with(path, 'C', [&](const Frame& f, bool&) {
      if (!is_data(f) || f.number == 0) return 0x06;
      if (f.number == 2 && naks < 2) {
        ++naks;
        return 0x15;
      }
      if (f.number == (expected & 0xFF)) {
        taken.insert(taken.end(), f.data.begin(), f.data.end());
        ++expected;
      }
      return 0x06;
    });
    EXPECT_EQ(run.sent_ok, 1);
    std::vector<Frame> blocks = data_frames(run, true);
    ASSERT_GT(blocks.size(), 6u);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(blocks[i].lead, 0x02) << "block 2 is sent again at its size";
    EXPECT_EQ(blocks[4].lead, 0x01) << "block 3 is small";
    size_t large_again = 0;
    for (size_t i = 4; i < blocks.size() && !large_again; ++i)
      if (blocks[i].lead == 0x02) large_again = i;
    EXPECT_GT(large_again, 4u + 16) << "not before some clean blocks";
    EXPECT_LT(large_again, blocks.size() - 20) << "long before the end";
    EXPECT_LE(taken.size(), (size + 1023) / 1024 * 1024);
    Bytes expected_data = content;
    expected_data.resize(taken.size(), 0);
    EXPECT_EQ(taken, expected_data);
  }
}

// One refused send, as one damaged byte on a clean line gives, leaves the
// blocks at 1024 bytes.
TEST(SendErrors, OneRefusedSendKeepsTheBlocksLarge) {
  TempDir dir;
  std::string path = dir / "f";
  write_file(path, pattern_bytes(20 * 1024, 3));
  bool refused = false;
  SendRun run = send_with(path, 'C', [&](const Frame& f, bool&) {
    if (is_data(f) && f.number == 2 && !refused) {
      refused = true;
      return 0x15;
    }
    return 0x06;
  });
  EXPECT_EQ(run.sent_ok, 1);
  std::vector<Frame> blocks = data_frames(run, true);
  ASSERT_EQ(blocks.size(), 21u);  // 20 data blocks, block 2 twice
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].lead, 0x02) << i;
}

// The block size comes from the refusals and the round trip: two refused
// sends among the first blocks (as a byte error rate of 2e-4 gives) make
// the blocks small on a line that answers at once, and leave them large on
// one with 20 ms each way, where every block waits out a round trip.
TEST(SendErrors, RefusalsMakeTheBlocksSmallOnlyWhereTheyCarryMore) {
  for (double delay : {0.0, 0.02}) {
    SCOPED_TRACE(delay);
    TempDir dir;
    std::string path = dir / "f";
    write_file(path, pattern_bytes(30 * 1024, 4));
    SendRun run;
    TestLine line;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    LinePump pump;
    PumpSettings s;
    s.bit_rate = 115200;
    s.delay = delay;
    ASSERT_TRUE(pump_start(pump, line.peer, sv[0], s));
    line.peer = -1;  // the pump's now
    line.open_port();
    call.connect_speed = 49664;  // 115200, as the port holds it
    std::set<int> refused;
    {
      PeerThread t([&] {
        run.peer.run(sv[1], 'C', [&](const Frame& f, bool&) {
          const bool once = is_data(f) && (f.number == 2 || f.number == 6) && refused.insert(f.number).second;
          return once ? 0x15 : 0x06;
        });
      });
      ymodem_send_file(path, run.sent_ok, 0, 1, 1);
      com_close();
      shutdown(line.line, SHUT_WR);
    }
    pump_stop(pump);
    close(sv[1]);
    EXPECT_EQ(run.sent_ok, 1);
    std::vector<Frame> blocks = data_frames(run, true);
    ASSERT_GT(blocks.size(), 9u);
    const bool small_after = blocks[8].lead == 0x01;  // the block after block 6's two sends
    EXPECT_EQ(small_after, delay == 0) << "block 7's lead " << blocks[8].lead;
  }
}

// A line slower than the speed the limits assume (a port locked above the
// modem's speed) holds a block's bytes for a while after it went out: the
// 10 s for its answer start once they can be through, by the time block 0
// took. Here block 0 is answered after 1 s (133 bytes: at most 7.5 ms a
// byte) and the 1024-byte block after 12 s: it goes once.
TEST(SendErrors, AnswerWaitAllowsForTheLineTimeMeasured) {
  TempDir dir;
  std::string path = dir / "f";
  write_file(path, pattern_bytes(1024, 5));
  SendRun run = send_with(path, 'C', [&](const Frame& f, bool&) {
    if (is_data(f)) os_sleep(f.number == 0 ? 1.0 : 12.0);
    return 0x06;
  });
  EXPECT_EQ(run.sent_ok, 1);
  EXPECT_EQ(data_frames(run, true).size(), 1u) << "block 1 went out once";
}

TEST(SendErrors, FileCutShortDuringTheSendFailsIt) {
  TempDir dir;
  std::string path = dir / "f";
  write_file(path, pattern_bytes(5000));
  SendRun run = send_with(path, 'C', [&](const Frame& f, bool&) {
    if (is_data(f) && f.number == 1) {
      EXPECT_EQ(truncate(path.c_str(), 1500), 0);
    }
    return 0x06;
  });
  EXPECT_EQ(run.sent_ok, 0);
  EXPECT_EQ(count_frames(run, 0x02, 2), 0) << "no block of zeros goes out for the missing data";
  EXPECT_EQ(count_frames(run, 0x18), 1);
}

// A receiver that never asks for the file, or stops answering, cannot keep
// the send going past its time limit (scaled down here to a few seconds)
// and the credit of the blocks it acknowledged: the send fails there. One
// that answers every block after a while, as a slow line does, gets the
// whole file: 1.5 s a block here is some 270 bit/s on the real scale.
struct StallCase {
  const char* name;
  uint8_t start;
  int quick_blocks;     // blocks from block 0 up to this number answered at once; -1: none
  double answer_after;  // seconds for every other answer; < 0: no answer at all
  bool cancels;         // a CAN ends the send
  bool completes;       // the send goes through
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class SendDeadline : public testing::TestWithParam<StallCase> {};

TEST_P(SendDeadline, EndsAtTheTimeLimit) {
  const StallCase& c = GetParam();
  transfer_limit_scale = 0.04;
  TempDir dir;
  std::string path = dir / "f";
  write_file(path, pattern_bytes(6000));
  SendRun run = send_with(path, c.start, [&](const Frame& f, bool&) {
    if (f.lead == 0x18 || (is_data(f) && f.number <= c.quick_blocks)) return 0x06;
    if (c.answer_after < 0) return kNoAnswer;
    os_sleep(c.answer_after);
    return 0x06;
  });
  EXPECT_EQ(phase_deadline, 0.0) << "cleared when the transfer ends";
  if (c.completes) {
    EXPECT_EQ(run.sent_ok, 1);
    EXPECT_EQ(count_frames(run, 0x04), 1);
    EXPECT_LT(run.seconds, transfer_time_limit(6000) + transfer_progress_credit(6000));
    return;
  }
  // Scaled, with the call's 9600 bit/s.
  const double limit = transfer_time_limit(6000) + transfer_progress_credit(1024 * c.quick_blocks);
  EXPECT_EQ(run.sent_ok, 0);
  EXPECT_GT(run.seconds, limit - 0.5);
  EXPECT_LT(run.seconds, limit + 3.0);  // the pause before the CAN included
  EXPECT_EQ(count_frames(run, 0x04), 0);
  if (c.cancels) {
    ASSERT_FALSE(run.peer.frames.empty());
    EXPECT_EQ(run.peer.frames.back().lead, 0x18);
  } else {
    EXPECT_TRUE(run.peer.frames.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Receivers, SendDeadline,
                         testing::Values(StallCase{"no_start_request", 'x', 0, -1, false, false},
                                         StallCase{"silent_after_the_start", 'C', -1, -1, true, false},
                                         StallCase{"silent_after_two_blocks", 'C', 2, -1, true, false},
                                         StallCase{"every_answer_after_1_5_seconds", 'C', -1, 1.5, false, true}),
                         [](const testing::TestParamInfo<StallCase>& i) { return std::string(i.param.name); });

struct TimeCase {
  const char* tz;
  int32_t shift;
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << "TZ=" << c.tz; }

class BlockZeroTime : public testing::TestWithParam<TimeCase> {};

TEST_P(BlockZeroTime, AddsTheStandardOffsetEastOfUtc) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", GetParam().tz, 1);
  // One time in winter, one in summer: daylight saving never changes the shift.
  for (time_t t : {static_cast<time_t>(1700000000), static_cast<time_t>(1720000000)})
    EXPECT_EQ(block_zero_time(t), static_cast<int32_t>(t + GetParam().shift)) << t;
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

INSTANTIATE_TEST_SUITE_P(Zones, BlockZeroTime,
                         testing::Values(TimeCase{"UTC0", 0}, TimeCase{"CET-1CEST,M3.5.0,M10.5.0/3", 3600},
                                         TimeCase{"EST5EDT,M3.2.0,M11.1.0", -18000}));

TEST(BlockZero, LongNamesStayClearOfTheBlockCount) {
  uint8_t block[128];
  build_block_zero(block, std::string(200, 'a'), 2000000000, -1);
  EXPECT_EQ(block[126], static_cast<uint8_t>(15625000 & 0xFF));
  EXPECT_EQ(block[127], static_cast<uint8_t>((15625000 >> 8) & 0xFF));
  const char* numbers = "2000000000 37777777777";
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(block, 0, 126));
  ASSERT_NE(nul, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(nul + 1), numbers);
}

}  // namespace
