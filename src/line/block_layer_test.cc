/*
 * Checks the block layer from both ends: the CRC tests compare its arithmetic with reference
 * functions, and the others open a TestLine on which the test plays the partner. The partner
 * writes raw bytes, reads what was sent or hangs up, while the test looks at the wire, the result
 * code and the time taken. Time matters because a wrong wait often gives the right result, only
 * late. The accumulators in block_checks are shared by the process, so a test that reads them
 * directly clears them first.
 */
#include "line/block_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "os/os_clock.h"
#include "os/terminal.h"
#include "support/line/test_line.h"

namespace {

// 31C3h is the published check value of CRC-16/XMODEM for these nine digits. The digits add up to
// 1DDh, of which the 8-bit checksum keeps DDh. The loop takes single steps, while the last check
// goes through the sliced run: eight bytes at once, then one more.
TEST(Crc, CheckValueOfTheDigits) {
  const char* digits = "123456789";
  block_checks = {};
  for (const char* p = digits; *p; ++p) crc_update(static_cast<uint8_t>(*p));
  EXPECT_EQ(block_checks.block_crc, 0x31C3);
  EXPECT_EQ(block_checks.block_checksum,
            static_cast<uint8_t>(0x31 + 0x32 + 0x33 + 0x34 + 0x35 + 0x36 + 0x37 + 0x38 + 0x39));
  EXPECT_EQ(crc16_xmodem(reinterpret_cast<const uint8_t*>(digits), 9), 0x31C3);
}

TEST(Crc, TableAgreesWithTheBitwiseDefinition) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    // The lengths run from 6 (seed 158) to 1099 (seed 157) and leave every remainder modulo 8, so
    // the eight-byte loop is skipped, ends evenly or leaves a tail of each possible size.
    Bytes data = pattern_bytes(seed * 7 % 1100, seed);
    block_checks = {};
    for (uint8_t b : data) crc_update(b);
    ASSERT_EQ(block_checks.block_crc, reference_crc16(data.data(), data.size())) << "seed " << seed;
    ASSERT_EQ(block_checks.block_checksum, reference_checksum(data)) << "seed " << seed;
    ASSERT_EQ(crc16_xmodem(data.data(), data.size()), reference_crc16(data.data(), data.size()));
    // A run taken after some single bytes, as a block's data after its number.
    const size_t head = std::min<size_t>(seed % 11, data.size());
    block_checks = {};
    for (size_t i = 0; i < head; ++i) crc_update(data[i]);
    // The run now starts from a register that is usually not zero, which tests how the old CRC
    // enters the first two table lookups. Seed 10 gives 70 bytes: 10 single steps, then a run of
    // 60, which is seven slices and a tail of 4.
    crc_update_bytes(data.data() + head, data.size() - head);
    ASSERT_EQ(block_checks.block_crc, reference_crc16(data.data(), data.size())) << "seed " << seed;
    ASSERT_EQ(block_checks.block_checksum, reference_checksum(data)) << "seed " << seed;
  }
}

// Waits until the program's line holds a received byte (the peer's write has
// arrived), without taking it.
bool byte_arrives(double timeout) {
  double end = os_monotonic() + timeout;
  while (os_monotonic() < end) {
    if (com_char_ready()) return true;
    os_sleep(0.002);
  }
  return false;
}

// One row of the send table. An empty `exact` tells the test to build the expected frame itself
// from the lead byte, the number and the pattern data.
struct SendCase {
  const char* name;
  uint16_t kind;
  uint16_t use_crc;
  uint8_t number;
  size_t length;  // bytes on the wire
  Bytes exact;    // the bytes, for kinds without data
  bool purges;    // the receive buffer is emptied after it
};

// GoogleTest finds this overload by argument type and prints the name in messages, instead of a
// dump of the struct's bytes.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendBlock : public testing::TestWithParam<SendCase> {};

TEST_P(SendBlock, PutsTheFrameOnTheWire) {
  const SendCase& c = GetParam();
  TestLine line;
  line.open_port();
  // A stale byte waits in the receive buffer while the block goes out.
  peer_write(line.peer, {'Z'});
  // The stale byte has to be in before the block is sent; arriving after the purge, it would still
  // be there at the check below.
  ASSERT_TRUE(byte_arrives(2.0));
  size_t size = c.kind == BLOCK_DATA_1K ? 1024 : 128;
  Bytes data = pattern_bytes(1024, c.number + 3u);
  send_block(data.data(), c.kind, c.use_crc, c.number);
  // EOT, CAN and control frames return from send_block before the purge, so the stale byte must
  // survive them. For framed blocks the purge comes just before the write.
  EXPECT_EQ(com_char_ready(), c.purges ? 0 : 1);

  Bytes wire;
  ASSERT_TRUE(peer_read(line.peer, c.length, wire, 3.0)) << "got " << wire.size();
  Bytes expected = c.exact;
  if (expected.empty()) {
    uint8_t lead = c.kind == BLOCK_DATA_1K ? 0x02 : 0x01;
    expected = frame_block(lead, c.number, Bytes(data.begin(), data.begin() + static_cast<long>(size)), c.use_crc);
  }
  EXPECT_EQ(wire, expected);
  // Reading on for a moment catches a frame that is too long, which a read of exactly `length`
  // bytes would let through.
  EXPECT_EQ(peer_read_byte(line.peer, 0.2), -1) << "nothing more";
}

// A frame is 3 lead bytes, the data and 2 CRC bytes or 1 checksum byte: 3 + 128 + 2 = 133, and 3 +
// 1024 + 1 = 1028. The number 9 given with EOT and CAN must not show on the wire. In the control
// frame, F8h is 07h XOR FFh.
INSTANTIATE_TEST_SUITE_P(Kinds, SendBlock,
                         testing::Values(SendCase{"data128_crc", BLOCK_DATA_128, 1, 1, 133, {}, true},
                                         SendCase{"data128_sum", BLOCK_DATA_128, 0, 1, 132, {}, true},
                                         SendCase{"data1k_crc", BLOCK_DATA_1K, 1, 0, 1029, {}, true},
                                         SendCase{"data1k_sum", BLOCK_DATA_1K, 0, 0, 1028, {}, true},
                                         SendCase{"header", BLOCK_HEADER, 1, 0, 133, {}, true},
                                         SendCase{"eot", BLOCK_EOT, 1, 9, 1, {0x04}, false},
                                         SendCase{"can", BLOCK_CAN, 1, 9, 1, {0x18}, false},
                                         SendCase{"control", BLOCK_CONTROL, 1, 7, 3, {0x81, 0x07, 0xF8}, false}),
                         [](const testing::TestParamInfo<SendCase>& i) { return std::string(i.param.name); });

struct ReceiveCase {
  const char* name;
  Bytes input;
  uint16_t use_crc;
  bool hang_up;  // the peer hangs up after the input
  uint16_t result;
  int number;  // -1: not looked at
};

// The block number also seeds the pattern, so the test can rebuild the expected data from the
// number that receive_block returned.
Bytes good(uint8_t lead, uint8_t number, bool crc, size_t size = 128) {
  return frame_block(lead, number, pattern_bytes(size, number), crc);
}
// `at` counts from the lead byte: 1 is the number, 2 its complement, 3 the first data byte, and
// 131 the first check byte of a 128-byte block. The new value must differ from the old one, or the
// frame stays valid.
Bytes with_byte(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class ReceiveBlock : public testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveBlock, GivesTheResultCode) {
  const ReceiveCase& c = GetParam();
  TestLine line;
  line.open_port();
  peer_write(line.peer, c.input);
  // Hanging up after a short input makes the missing bytes end at the lost carrier, so the row
  // need not sit through the 5-second byte timeout.
  if (c.hang_up) line.hang_up();
  uint8_t buffer[1024];
  // The filler matches no number in the table, so a result that was never stored shows up.
  memset(buffer, 0xEE, sizeof buffer);
  uint8_t number = 0xEE;
  double start = os_monotonic();
  uint16_t result = receive_block(buffer, number, c.use_crc);
  EXPECT_EQ(result, c.result);
  // Every byte was there (or the line gone): nothing may be waited for.
  EXPECT_LT(os_monotonic() - start, 2.0);
  if (c.number >= 0) {
    EXPECT_EQ(number, c.number);
  }
  if (result == RX_GOOD_128 || result == RX_GOOD_1K) {
    size_t size = result == RX_GOOD_1K ? 1024 : 128;
    EXPECT_EQ(Bytes(buffer, buffer + size), pattern_bytes(size, number));
  }
  if (result == RX_CONTROL) {
    EXPECT_EQ(buffer[0], c.number);
  }
}

// The rows with two faults fix the order of the verdicts: a timeout outranks a bad check, and a
// bad check outranks a bad number. A control frame has no timeout verdict: in "control_cut" the
// missing complement reads as 0, and 05h XOR 00h is not FFh, hence RX_BAD_NUMBER. "nul_first" is a
// timeout because wait_for_char returns 0 both for a NUL and for nothing.
INSTANTIATE_TEST_SUITE_P(
    Results, ReceiveBlock,
    testing::Values(
        ReceiveCase{"soh_crc", good(0x01, 1, true), 1, false, RX_GOOD_128, 1},
        ReceiveCase{"soh_sum", good(0x01, 1, false), 0, false, RX_GOOD_128, 1},
        ReceiveCase{"stx_crc", good(0x02, 0, true, 1024), 1, false, RX_GOOD_1K, 0},
        ReceiveCase{"stx_sum", good(0x02, 200, false, 1024), 0, false, RX_GOOD_1K, 200},
        ReceiveCase{"number_3_complement_fc", good(0x01, 3, true), 1, false, RX_GOOD_128, 3},
        ReceiveCase{"number_3_complement_fb", with_byte(good(0x01, 3, true), 2, 0xFB), 1, false, RX_BAD_NUMBER, 3},
        ReceiveCase{"bad_number_and_bad_check", with_byte(with_byte(good(0x01, 3, true), 2, 0xFB), 50, 0x00), 1, false,
                    RX_BAD_CHECK, 3},
        ReceiveCase{"bad_number_and_missing_byte", cut(with_byte(good(0x01, 3, true), 2, 0xFB), 120), 1, true,
                    RX_TIMEOUT, 3},
        ReceiveCase{"crc_high_wrong", with_byte(good(0x01, 4, true), 131, 0x00), 1, false, RX_BAD_CHECK, 4},
        ReceiveCase{"crc_low_wrong", with_byte(good(0x01, 4, true), 132, 0x00), 1, false, RX_BAD_CHECK, 4},
        ReceiveCase{"checksum_wrong", with_byte(good(0x01, 4, false), 131, 0x00), 0, false, RX_BAD_CHECK, 4},
        ReceiveCase{"data_byte_changed", with_byte(good(0x02, 5, true, 1024), 700, 0x55), 1, false, RX_BAD_CHECK, 5},
        ReceiveCase{"cut_short", cut(good(0x01, 6, true), 63), 1, true, RX_TIMEOUT, 6},
        ReceiveCase{"can", {0x18}, 1, false, RX_CANCEL, -1}, ReceiveCase{"eot", {0x04}, 1, false, RX_EOT, -1},
        ReceiveCase{"nul_first", {0x00, 0x01}, 1, false, RX_TIMEOUT, -1},
        ReceiveCase{"noise", {0x41}, 1, false, RX_NOISE, -1}, ReceiveCase{"line_gone", {}, 1, true, RX_TIMEOUT, -1},
        ReceiveCase{"control", {0x81, 0x05, 0xFA}, 1, false, RX_CONTROL, 5},
        ReceiveCase{"control_broken", {0x81, 0x05, 0x00}, 1, false, RX_BAD_NUMBER, -1},
        ReceiveCase{"control_cut", {0x81, 0x05}, 1, true, RX_BAD_NUMBER, -1}),
    [](const testing::TestParamInfo<ReceiveCase>& i) { return std::string(i.param.name); });

TEST(ReceiveBlockTiming, QuietLineEndsTheBlockAfterOneByteTimeout) {
  TestLine line;
  line.open_port();
  // Lead, number, complement and 60 data bytes arrive; 68 data bytes and 2 CRC bytes never do. The
  // first missing byte waits 5 seconds and sets the timeout flag, after which the other 69 return
  // at once. Waiting for each would take 350 seconds.
  peer_write(line.peer, cut(good(0x01, 1, true), 3 + 60));
  uint8_t buffer[1024];
  uint8_t number = 0;
  double start = os_monotonic();
  EXPECT_EQ(receive_block(buffer, number, 1), RX_TIMEOUT);
  double took = os_monotonic() - start;
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 7.0) << "one 5-second wait for the whole rest of the block";
  // Missing bytes are stored as zeros. The buffer was not cleared beforehand, so these come from
  // receive_block itself.
  Bytes zeros(68, 0);
  EXPECT_EQ(Bytes(buffer + 60, buffer + 128), zeros);
}

TEST(ReceiveBlockTiming, EscapeAbortsTheWaitForABlock) {
  TestLine line;
  line.open_port();
  // The key is queued before the call, so the first pass of the wait finds it, long before the 10
  // seconds allowed for a first byte.
  keyboard_push(0x1B);
  uint8_t buffer[1024];
  uint8_t number = 0;
  double start = os_monotonic();
  EXPECT_EQ(receive_block(buffer, number, 1), RX_LOCAL_ABORT);
  EXPECT_LT(os_monotonic() - start, 1.0);
}

struct KeyCase {
  const char* name;
  const char* keys;
  uint16_t aborts;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class WaitKeys : public testing::TestWithParam<KeyCase> {};

// Without ESC the wait must last its full 0.4 seconds, so a dropped key may not shorten it; the
// bound of 0.39 allows for clock rounding.
TEST_P(WaitKeys, OnlyEscapeAborts) {
  TestLine line;
  line.open_port();
  for (const char* k = GetParam().keys; *k; ++k) keyboard_push(static_cast<unsigned char>(*k));
  uint16_t abort = 0;
  double start = os_monotonic();
  EXPECT_EQ(wait_for_char(0.4, abort), 0);
  EXPECT_EQ(abort, GetParam().aborts);
  double took = os_monotonic() - start;
  if (GetParam().aborts)
    EXPECT_LT(took, 0.3);
  else
    EXPECT_GE(took, 0.39);
  EXPECT_LT(took, 1.0);
  while (key_waiting()) read_key();
}

// "extended_key" begins with the same byte as "escape" but must not abort. In
// "letters_then_escape" each pass takes one key, so ESC is only reached on the third.
INSTANTIATE_TEST_SUITE_P(Keys, WaitKeys,
                         testing::Values(KeyCase{"escape", "\x1b", 1}, KeyCase{"letter", "x", 0},
                                         KeyCase{"extended_key", "\x1b[A", 0},
                                         KeyCase{"letters_then_escape", "ab\x1b", 1}),
                         [](const testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

// With no time to wait, wait_for_char skips its loop, the only place where it reads the keyboard.
// The queued ESC therefore stays unread and `abort` stays 0.
TEST(WaitForChar, ZeroTimeIsAMerePoll) {
  TestLine line;
  line.open_port();
  keyboard_push(0x1B);
  uint16_t abort = 0;
  EXPECT_EQ(wait_for_char(0, abort), 0);
  EXPECT_EQ(wait_for_char(-1, abort), 0);
  EXPECT_EQ(abort, 0);
  EXPECT_EQ(key_waiting(), 1) << "the keyboard was not read";
  read_key();
  peer_write(line.peer, {'A'});
  ASSERT_TRUE(byte_arrives(2.0));
  EXPECT_EQ(wait_for_char(0, abort), 'A');
}

TEST(WaitForChar, TakesAByteThatArrivesDuringTheWait) {
  TestLine line;
  line.open_port();
  // Declared after `line`, so it is destroyed before the line its lambda refers to.
  PeerThread peer([&] {
    os_sleep(0.2);
    peer_write(line.peer, {'Q'});
  });
  uint16_t abort = 0;
  double start = os_monotonic();
  EXPECT_EQ(wait_for_char(5.0, abort), 'Q');
  double took = os_monotonic() - start;
  // The clock is started after the thread, which may already be part way through its 0.2-second
  // sleep, so the lower bound is a little less.
  EXPECT_GE(took, 0.15);
  EXPECT_LT(took, 1.0);
}

TEST(WaitForChar, LostCarrierEndsTheWait) {
  TestLine line;
  line.open_port();
  line.hang_up();
  uint16_t abort = 0;
  double start = os_monotonic();
  EXPECT_EQ(wait_for_char(10.0, abort), 0);
  EXPECT_LT(os_monotonic() - start, 2.0);
  EXPECT_EQ(call.carrier_lost, 1);
}

// The purge drops a stream whose gaps are shorter than the quiet time and
// ends only that long after its last byte; ESC or a lost line end it early.
TEST(PurgeUntilQuiet, EndsOnceTheLineWasQuietThatLong) {
  struct Case {
    const char* name;
    int pieces;  // 20 bytes each, 20 ms apart
    bool escape;
    bool hang_up;
  } cases[] = {{"stream", 15, false, false},
               {"silence", 0, false, false},
               {"escape", 15, true, false},
               {"line_lost", 0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLine line;
    line.open_port();
    // Starts at the present so that "silence", which writes nothing, is measured from here.
    double last_piece = os_monotonic();
    PeerThread peer([&] {
      for (int i = 0; i < c.pieces; ++i) {
        peer_write(line.peer, Bytes(20, 'n'));
        last_piece = os_monotonic();
        os_sleep(0.02);
      }
      if (c.hang_up) line.hang_up();
    });
    if (c.escape) keyboard_push(0x1B);
    uint16_t abort = 0;
    const double start = os_monotonic();
    // The stream goes on for about 0.3 seconds, three times the quiet time, so a purge that
    // counted from its own start would return while pieces still arrive.
    purge_until_quiet(0.1, abort);
    const double end = os_monotonic();
    // The join must come before `last_piece` is read, since the peer thread writes it without a
    // lock.
    peer.thread.join();
    EXPECT_EQ(abort, c.escape ? 1 : 0);
    if (c.escape || c.hang_up) {
      // The limit lies below the 0.1-second quiet time, so only an early end can meet it.
      EXPECT_LT(end - start, 0.09);
      continue;
    }
    EXPECT_GE(end - last_piece, 0.1);
    EXPECT_LT(end - last_piece, 0.6);
    EXPECT_EQ(com_char_ready(), 0) << "what came was dropped";
  }
}

// Entered with the flag already set, as for the rest of a block after its first timeout. An empty
// line must give 0 without the 5-second wait, yet a byte that has arrived is still taken and
// counted in both checks.
TEST(BlockReadByte, AfterATimeoutTakesOnlyWaitingBytes) {
  TestLine line;
  line.open_port();
  uint16_t timed_out = 1;
  double start = os_monotonic();
  EXPECT_EQ(block_read_byte(timed_out), 0);
  EXPECT_LT(os_monotonic() - start, 0.1);
  peer_write(line.peer, {0x42});
  ASSERT_TRUE(byte_arrives(2.0));
  block_checks = {};
  EXPECT_EQ(block_read_byte(timed_out), 0x42);
  EXPECT_EQ(block_checks.block_checksum, 0x42);
  EXPECT_EQ(block_checks.block_crc, reference_crc16(reinterpret_cast<const uint8_t*>("\x42"), 1));
}

}  // namespace
