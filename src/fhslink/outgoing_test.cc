#include "fhslink/outgoing.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// A sender of a 40000-byte file in pieces of 1000, already accepted.
struct OutgoingTest : ::testing::Test {
  TempDir dir;
  Outgoing tx;
  void SetUp() override {
    write_file(dir / "file", std::vector<uint8_t>(40000, 0x55));
    ASSERT_TRUE(outgoing_open(tx, dir / "file", "file"));
    outgoing_size_for(tx, 3840);
    tx.max_frame = tx.frame_size = 1000;
    tx.state = TX_SENDING;
  }
  void TearDown() override { outgoing_close(tx); }
  // Sends `count` pieces with tsn 1, 2, ... from `tsn`; returns their offsets.
  std::vector<uint32_t> send(int count, uint16_t tsn, double now) {
    std::vector<uint32_t> offsets;
    for (int i = 0; i < count; ++i) {
      uint32_t offset = 0, length = 0;
      EXPECT_TRUE(outgoing_pick(tx, uint16_t(tsn + i), now, offset, length));
      offsets.push_back(offset);
    }
    return offsets;
  }
  static Status status(uint16_t highest, uint32_t span_end, std::vector<Hole> holes) {
    Status st;
    st.rx_state = RX_RECEIVING;
    st.highest_tsn = highest;
    st.span_end = span_end;
    st.holes = std::move(holes);
    return st;
  }
};

TEST_F(OutgoingTest, AHoleBeforeTheHighestTsnIsSentAgainAndOnlyIt) {
  send(5, 1, 0.0);  // pieces at 0, 1000, ... 4000 as tsn 1..5
  outgoing_ack(tx, 1000, 0.1);
  outgoing_holes(tx, status(5, 5000, {{1000, 2000}}));
  uint32_t offset = 0, length = 0;
  ASSERT_TRUE(outgoing_pick(tx, 6, 0.2, offset, length));
  EXPECT_EQ(offset, 1000u);  // the lost piece first, in a smaller frame
  EXPECT_EQ(length, 500u);
  ASSERT_TRUE(outgoing_pick(tx, 7, 0.2, offset, length));
  EXPECT_EQ(offset, 1500u);
  ASSERT_TRUE(outgoing_pick(tx, 8, 0.2, offset, length));
  EXPECT_EQ(offset, 5000u);  // then new data: 2000..4999 arrived and is not resent
  EXPECT_EQ(tx.resent, 2u);
}

TEST_F(OutgoingTest, APieceSentAgainAfterTheReportIsNotSentAThirdTime) {
  send(3, 1, 0.0);
  outgoing_holes(tx, status(3, 3000, {{0, 1000}}));
  uint32_t offset = 0, length = 0;
  ASSERT_TRUE(outgoing_pick(tx, 4, 0.1, offset, length));
  ASSERT_TRUE(outgoing_pick(tx, 5, 0.1, offset, length));
  EXPECT_EQ(offset, 500u);
  // A later report that still shows the hole but was written before the
  // new sending arrived (highest tsn 3) must not bring it back.
  outgoing_holes(tx, status(3, 3000, {{0, 1000}}));
  ASSERT_TRUE(outgoing_pick(tx, 6, 0.1, offset, length));
  EXPECT_EQ(offset, 3000u);
}

TEST_F(OutgoingTest, FrameSizeHalvesOncePerRoundOfLossesAndGrowsBack) {
  send(4, 1, 0.0);
  outgoing_holes(tx, status(4, 4000, {{0, 1000}, {1000, 2000}, {2000, 3000}}));
  EXPECT_EQ(tx.frame_size, 500u);  // three losses of one round: one halving
  uint32_t offset = 0, length = 0;
  while (outgoing_pick(tx, uint16_t(5 + tx.resent), 0.1, offset, length) && offset < 3000) {
  }
  outgoing_ack(tx, 4000, 0.5);
  EXPECT_EQ(tx.acked, 4000u);
  // Clean pieces bring the size back up to its limit.
  for (uint16_t tsn = 100; tx.next_new < 40000; ++tsn) {
    ASSERT_TRUE(outgoing_pick(tx, tsn, 1.0, offset, length));
    outgoing_ack(tx, offset + length, 1.1);
  }
  EXPECT_EQ(tx.frame_size, 1000u);
}

TEST_F(OutgoingTest, TimerResendsTheOldestPieceOnlyAfterTheTimeout) {
  send(2, 1, 10.0);
  double timeout = outgoing_timeout(tx);
  EXPECT_GE(timeout, 1.0);
  EXPECT_DOUBLE_EQ(outgoing_deadline(tx), 10.0 + timeout);
  outgoing_timer(tx, 10.0 + timeout - 0.01);
  EXPECT_EQ(tx.lost_count, 0u);
  outgoing_timer(tx, 10.0 + timeout);
  EXPECT_EQ(tx.lost_count, 1u);
  uint32_t offset = 1, length = 0;
  ASSERT_TRUE(outgoing_pick(tx, 3, 10.0 + timeout, offset, length));
  EXPECT_EQ(offset, 0u);
  EXPECT_GT(outgoing_timeout(tx), timeout);  // backed off
}

TEST_F(OutgoingTest, WindowLimitsWhatIsInFlight) {
  tx.window = 3000;
  send(3, 1, 0.0);
  uint32_t offset = 0, length = 0;
  EXPECT_FALSE(outgoing_pick(tx, 4, 0.0, offset, length));
  outgoing_ack(tx, 1000, 0.1);
  EXPECT_TRUE(outgoing_pick(tx, 4, 0.1, offset, length));
  EXPECT_EQ(offset, 3000u);
}

TEST_F(OutgoingTest, AcknowledgementsOutsideWhatWasSentAreIgnored) {
  send(2, 1, 0.0);
  outgoing_ack(tx, 5000, 0.1);  // more than was ever sent
  EXPECT_EQ(tx.acked, 0u);
  outgoing_ack(tx, 2000, 0.1);
  EXPECT_EQ(tx.acked, 2000u);
  EXPECT_TRUE(tx.segments.empty());
}

}  // namespace
