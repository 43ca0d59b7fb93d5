#include "transfer/ymodem_receive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "line/block_layer.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/terminal.h"
#include "support/line/test_line.h"
#include "support/os/line_pump.h"
#include "support/os/test_support.h"
#include "support/transfer/fork_sender.h"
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
// up when it returns). `announced` is the size the partner's header gave,
// `speed` the connect speed.
ReceiveRun receive_against(const std::string& path, int32_t announced, uint16_t use_crc,
                           const std::function<void(int fd, ReceiveRun& run)>& peer, uint16_t speed = 9600) {
  ReceiveRun run;
  TestLine line;
  line.open_port();
  call.connect_speed = speed;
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

// Bad blocks and noise count alike, each answered with one NAK: ten in a
// row give up.
TEST(Receive, TenBadBlocksInARowGiveUp) {
  const Bytes noise{'A', 'T', 'Z'};
  for (const Bytes& bad : {bad_block(2), noise}) {
    SCOPED_TRACE(bad.size());
    TempDir dir;
    std::vector<Item> items{{data_block(1)}};
    for (int i = 0; i < 10; ++i) items.push_back({bad, 2.0});
    ReceiveRun run = receive_with(dir / "in", items);
    EXPECT_EQ(run.ok, 0);
    std::vector<int> expected{0x06};
    for (int i = 0; i < 10; ++i) expected.push_back(0x15);
    EXPECT_EQ(run.peer.answers, expected);
    EXPECT_EQ(run.peer.tail, Bytes{0x18});
    EXPECT_FALSE(run.file_left);
  }
}

// Writes `bytes` as a line carries them, a piece every few milliseconds (far
// less than the quiet time, 83 ms at the tests' 9600 bit/s). False when an
// answer came before the last piece went out.
bool stream_unanswered(int fd, const Bytes& bytes) {
  constexpr size_t kPiece = 64;
  bool unanswered = true;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const size_t end = std::min(bytes.size(), at + kPiece);
    peer_write(fd, Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(end)));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) unanswered = false;
  }
  return unanswered;
}

Bytes with_byte(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

// Noise, or a block whose lead byte or data was damaged, is answered once,
// and only when the rest of it is over: "C" before anything came, then NAK.
// The sender's next copy is then taken.
TEST(Receive, DamageIsAnsweredOnceTheLineIsQuiet) {
  struct Case {
    const char* name;
    Bytes damaged;  // sent after block 0 and block 1, or first with `before_start`
    bool before_start;
  } cases[] = {
      {"noise_before_the_start", Bytes(300, 'A'), true},
      {"damaged_block_zero", with_byte(block_zero("3000 0"), 20, 0x55), true},
      {"lead_byte_turned_to_noise", with_byte(data_block(2), 0, 'A'), false},
      {"1k_lead_read_as_128", with_byte(data_block(2), 0, 0x01), false},
      {"lead_turned_to_can", with_byte(data_block(2), 0, 0x18), false},
      {"lead_turned_to_eot", with_byte(data_block(2), 0, 0x04), false},
      {"lead_turned_to_nul", with_byte(data_block(2), 0, 0x00), false},
      // 81h, the number and its complement make a good control frame.
      {"lead_turned_to_control_frame", with_byte(data_block(2), 0, 0x81), false},
      {"damaged_data_byte", with_byte(data_block(2), 500, 0x55), false},
      {"damaged_number", with_byte(data_block(2), 2, 0x00), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    bool unanswered = false;
    std::vector<int> answers;
    ReceiveRun run = receive_against(dir / "in", 3000, 1, [&](int fd, ReceiveRun&) {
      peer_read_byte(fd, 5.0);  // the start request
      std::vector<Bytes> good{block_zero("3000 0"), data_block(1)};
      if (!c.before_start) {
        for (const Bytes& b : good) {
          peer_write(fd, b);
          answers.push_back(peer_read_byte(fd, 5.0));
        }
      }
      unanswered = stream_unanswered(fd, c.damaged);
      answers.push_back(peer_read_byte(fd, 5.0));
      answers.push_back(peer_read_byte(fd, 0.3));  // nothing more
      std::vector<Bytes> rest{data_block(2), data_block(3), kEot};
      if (c.before_start) rest.insert(rest.begin(), good.begin(), good.end());
      for (const Bytes& b : rest) {
        peer_write(fd, b);
        answers.push_back(peer_read_byte(fd, 5.0));
      }
    });
    EXPECT_TRUE(unanswered);
    std::vector<int> expected{c.before_start ? 'C' : 0x15, -1, 0x06, 0x06, 0x06};
    if (!c.before_start) expected.insert(expected.begin(), {0x06, 0x06});
    if (c.before_start) expected.insert(expected.end() - 3, {0x06, 0x06});
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(run.ok, 1);
    Bytes file = concat({data_of(1), data_of(2), data_of(3)});
    file.resize(3000);
    EXPECT_EQ(run.file, file);
  }
}

// What a copy of a block meets on its way, or its answer on the way back.
enum Damage {
  CLEAN,
  LEAD_TO_NOISE,
  LEAD_TO_SOH,
  LEAD_TO_CAN,
  LEAD_TO_EOT,
  LEAD_TO_NUL,
  LEAD_TO_CONTROL,
  DATA_BYTE,
  NUMBER_BYTE,
  ANSWER_DAMAGED,  // the sender reads some other byte instead of the answer
  ANSWER_LOST,     // the sender never sees the answer and waits out its timer
};

Bytes damage_frame(Bytes frame, Damage d) {
  switch (d) {
    case LEAD_TO_NOISE:
      return with_byte(frame, 0, 'A');
    case LEAD_TO_SOH:
      return with_byte(frame, 0, 0x01);
    case LEAD_TO_CAN:
      return with_byte(frame, 0, 0x18);
    case LEAD_TO_EOT:
      return with_byte(frame, 0, 0x04);
    case LEAD_TO_NUL:
      return with_byte(frame, 0, 0x00);
    case LEAD_TO_CONTROL:
      return with_byte(frame, 0, 0x81);
    case DATA_BYTE:
      return with_byte(frame, 40, static_cast<uint8_t>(frame[40] ^ 0x10));
    case NUMBER_BYTE:
      return with_byte(frame, 1, static_cast<uint8_t>(frame[1] ^ 0x01));
    default:
      return frame;
  }
}

// A sender that keeps to the protocol exactly: each block (block 0 first,
// then the data blocks, then EOT) is sent until it is acknowledged, at most
// nine times, again at once after any other answer and after its timer when
// none came. Its line carries each copy as `damage` says.
struct ProtocolSender {
  std::vector<Bytes> blocks;
  std::map<std::pair<size_t, int>, Damage> damage;  // (block, copy) -> damage
  double timer = 1.0;                               // shorter than 10 s, to keep the test short
  int copies = 0;
  int stray_answers = 0;  // answers beyond one per copy
  bool done = false;

  void run(int fd) {
    if (peer_read_byte(fd, 5.0) != 'C') return;
    for (size_t i = 0; i <= blocks.size(); ++i) {
      for (int copy = 0;; ++copy) {
        if (copy == 9) return;
        auto it = damage.find({i, copy});
        const Damage d = it == damage.end() ? CLEAN : it->second;
        Bytes stray;
        if (peer_read(fd, 1, stray, 0.0)) ++stray_answers;
        ++copies;
        stream_unanswered(fd, i < blocks.size() ? damage_frame(blocks[i], d) : kEot);
        int answer = peer_read_byte(fd, 12.0);
        if (d == ANSWER_DAMAGED) answer = 'x';
        if (d == ANSWER_LOST) {
          std::this_thread::sleep_for(std::chrono::duration<double>(timer));
          answer = -1;
        }
        if (answer == 0x06) break;
        if (answer == 0x18) return;
      }
    }
    done = true;
  }
};

// Our receiver against that sender, with every kind of damage on the way:
// each block is written once and in order, and every copy gets one answer.
TEST(Receive, KeepsInStepWithASenderThatKeepsToTheProtocol) {
  const size_t size = 6 * 1024 + 3 * 128 - 50;
  Bytes content = pattern_bytes(size, 4);
  ProtocolSender sender;
  sender.blocks.push_back(block_zero(std::to_string(size) + " 0"));
  for (size_t at = 0, n = 1; at < size; ++n) {
    // 1024-byte blocks, then 128-byte ones, as our sender mixes them on a noisy line.
    const size_t block = n <= 6 ? 1024 : 128;
    Bytes data(block, 0);
    std::copy(content.begin() + static_cast<long>(at), content.begin() + static_cast<long>(std::min(size, at + block)),
              data.begin());
    sender.blocks.push_back(frame_block(block == 1024 ? 0x02 : 0x01, static_cast<uint8_t>(n), data, true));
    at += block;
  }
  sender.damage = {
      {{0, 0}, DATA_BYTE},      {{1, 0}, LEAD_TO_NOISE}, {{2, 0}, DATA_BYTE},       {{2, 1}, LEAD_TO_SOH},
      {{3, 0}, ANSWER_DAMAGED}, {{4, 0}, LEAD_TO_CAN},   {{5, 0}, ANSWER_LOST},     {{6, 0}, DATA_BYTE},
      {{6, 1}, ANSWER_LOST},    {{6, 2}, LEAD_TO_EOT},   {{7, 0}, NUMBER_BYTE},     {{8, 0}, LEAD_TO_NUL},
      {{8, 1}, ANSWER_DAMAGED}, {{9, 0}, LEAD_TO_CAN},   {{9, 1}, LEAD_TO_CONTROL},
  };
  TempDir dir;
  ReceiveRun run =
      receive_against(dir / "in", static_cast<int32_t>(size), 1, [&](int fd, ReceiveRun&) { sender.run(fd); });
  EXPECT_TRUE(sender.done);
  EXPECT_EQ(sender.copies, 11 + static_cast<int>(sender.damage.size()));  // one more for each damaged copy
  EXPECT_EQ(sender.stray_answers, 0);
  EXPECT_EQ(run.ok, 1);
  EXPECT_EQ(run.file, content);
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

// The quiet wait before the answer to damage is scaled to the line: a few
// dozen byte times and a margin of 10 to 50 ms (it was 50 ms at every
// speed), at most 0.2 s, so that at 300 bit/s the answer still comes within
// a sender's 10 s (it was a second). The byte time is the speed's until
// blocks have come, then what they took.
TEST(Receive, QuietWaitIsScaledToTheLine) {
  struct Case {
    const char* name;
    uint16_t speed;      // the connect speed the limits assume
    int good_blocks;     // block 0 and data blocks first, each at once
    double least, most;  // seconds from the damaged block's write to the answer
  } cases[] = {
      {"300_bit_per_second", 300, 0, 0.15, 0.3},
      {"115200_bit_per_second_measured", 49664, 2, 0.008, 0.035},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    double answered_after = -1;
    int answer = -1;
    ReceiveRun run = receive_against(
        dir / "in", 3000, 1,
        [&](int fd, ReceiveRun&) {
          peer_read_byte(fd, 5.0);  // the start request
          std::vector<Bytes> good{block_zero("3000 0"), data_block(1)};
          for (int i = 0; i < c.good_blocks; ++i) {
            peer_write(fd, good[static_cast<size_t>(i)]);
            if (peer_read_byte(fd, 5.0) != 0x06) return;
          }
          const double at = os_monotonic();
          peer_write(fd,
                     c.good_blocks ? with_byte(data_block(2), 500, 0x55) : with_byte(block_zero("3000 0"), 20, 0x55));
          answer = peer_read_byte(fd, 5.0);
          answered_after = os_monotonic() - at;
        },
        c.speed);
    EXPECT_FALSE(run.file_left);
    EXPECT_EQ(answer, c.good_blocks ? 0x15 : 'C');
    EXPECT_GE(answered_after, c.least);
    EXPECT_LT(answered_after, c.most);
  }
}

// A port locked at 38400 bit/s before a slower line: once a block has come
// at the line's pace, a damaged one arriving at that pace is answered only
// after its end, not in the gaps between its bytes.
TEST(Receive, QuietWaitFollowsALineSlowerThanTheSpeedAssumed) {
  TempDir dir;
  bool unanswered = false;
  std::vector<int> answers;
  auto at_pace = [](int fd, const Bytes& bytes, bool& quiet) {
    quiet = true;
    for (uint8_t b : bytes) {
      peer_write(fd, {b});
      std::this_thread::sleep_for(std::chrono::milliseconds(25));  // 400 bit/s
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) quiet = false;
    }
  };
  ReceiveRun run = receive_against(
      dir / "in", 128, 1,
      [&](int fd, ReceiveRun&) {
        peer_read_byte(fd, 5.0);  // the start request
        bool ignored = false;
        at_pace(fd, block_zero("128 0"), ignored);
        answers.push_back(peer_read_byte(fd, 5.0));
        at_pace(fd, with_byte(data_block(1, 128), 60, 0x55), unanswered);
        answers.push_back(peer_read_byte(fd, 5.0));
        peer_write(fd, data_block(1, 128));
        answers.push_back(peer_read_byte(fd, 5.0));
        peer_write(fd, kEot);
        answers.push_back(peer_read_byte(fd, 5.0));
      },
      38400);
  EXPECT_TRUE(unanswered);
  EXPECT_EQ(answers, (std::vector<int>{0x06, 0x15, 0x06, 0x06}));
  EXPECT_EQ(run.ok, 1);
}

// A sender on a slow line that keeps moving is never cut, whatever speed
// the limit assumed: each block it delivers earns its time. Here a 6 KB
// file, a block every 1.5 s with the limits scaled down as above (some
// 270 bit/s on the real scale), takes longer than the limit the call's
// 9600 bit/s alone gives and still arrives; a sender that stops after two
// blocks is cut at that limit and the credit of those two.
TEST(ReceiveDeadline, SlowSenderThatKeepsMovingIsNotCut) {
  transfer_limit_scale = 0.04;
  for (int stop_after : {0, 2}) {
    SCOPED_TRACE(stop_after);
    TempDir dir;
    const double start = os_monotonic();
    ReceiveRun run = receive_against(dir / "in", 6000, 1, [&](int fd, ReceiveRun&) {
      peer_read_byte(fd, 5.0);  // the start request
      std::vector<Bytes> blocks{block_zero("6000 0")};
      for (uint8_t n = 1; n <= 6; ++n) blocks.push_back(data_block(n));
      blocks.push_back(kEot);
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (stop_after && static_cast<int>(i) > stop_after) {
          // Silent, whatever the receiver asks, until it gives up.
          const double end = os_monotonic() + 30;
          while (os_monotonic() < end && peer_read_byte(fd, end - os_monotonic()) != 0x18) {
          }
          return;
        }
        if (i > 0) os_sleep(1.5);
        peer_write(fd, blocks[i]);
        if (peer_read_byte(fd, 5.0) != 0x06) return;
      }
    });
    const double seconds = os_monotonic() - start;
    const double limit = transfer_time_limit(6000);
    if (!stop_after) {
      EXPECT_EQ(run.ok, 1);
      EXPECT_GT(seconds, limit) << "longer than the limit without the credit";
      EXPECT_EQ(run.file.size(), 6000u);
    } else {
      EXPECT_EQ(run.ok, 0);
      const double cut = limit + transfer_progress_credit(2048);
      EXPECT_GT(seconds, cut - 0.5);
      EXPECT_LT(seconds, cut + 2.0);
    }
  }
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
void PrintTo(const TripCase& c, std::ostream* os) {
  *os << c.size << " bytes, " << (c.ymodem ? "Y-modem" : "X-modem") << ", " << (c.use_crc ? "CRC" : "checksum");
}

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
