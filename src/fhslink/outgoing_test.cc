#include "fhslink/outgoing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <random>

#include "support/os/test_support.h"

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
  EXPECT_LT(tx.frame_size, 1000u) << "a loss makes the frames smaller";
  // The lost piece first, in frames of the new size, and exactly it.
  uint32_t offset = 0, length = 0, next = 1000;
  for (uint16_t tsn = 6; next < 2000; ++tsn) {
    ASSERT_TRUE(outgoing_pick(tx, tsn, 0.2, offset, length));
    EXPECT_EQ(offset, next);
    EXPECT_LE(length, tx.frame_size);
    next = offset + length;
  }
  EXPECT_EQ(next, 2000u);
  ASSERT_TRUE(outgoing_pick(tx, 50, 0.2, offset, length));
  EXPECT_EQ(offset, 5000u);  // then new data: 2000..4999 arrived and is not resent
}

TEST_F(OutgoingTest, APieceSentAgainAfterTheReportIsNotSentAThirdTime) {
  send(3, 1, 0.0);
  outgoing_holes(tx, status(3, 3000, {{0, 1000}}));
  uint32_t offset = 0, length = 0;
  uint16_t tsn = 4;
  do {
    ASSERT_TRUE(outgoing_pick(tx, tsn++, 0.1, offset, length));
  } while (offset + length < 1000);
  // A later report that still shows the hole but was written before the
  // new sending arrived (highest tsn 3) must not bring it back.
  outgoing_holes(tx, status(3, 3000, {{0, 1000}}));
  ASSERT_TRUE(outgoing_pick(tx, tsn, 0.1, offset, length));
  EXPECT_EQ(offset, 3000u);
}

// The share of the line that carries file bytes with payload `size` at byte
// error rate p.
double carried(double size, double p) {
  double wire = size + kFrameOverhead;
  return size / wire * std::pow(1 - p, wire);
}

// Error rate and line speed give the size: near sqrt(h/p), within 128 bytes
// and 8 KB, and within about eight seconds of line time, and no other size
// in those bounds carries more.
TEST(FhslinkFrameSize, ChosenFromTheErrorRateAndTheLineSpeed) {
  struct Case {
    double p;
    uint32_t bit_rate;
    uint32_t about;  // the expected size, to within 2 %
  } cases[] = {
      {0, 115200, 8192},   {0, 38400, 8192},     {0, 9600, 7680},      {0, 2400, 1920},
      {0, 300, 192},       {1e-7, 115200, 8192}, {1e-6, 115200, 4572}, {1e-5, 115200, 1439},
      {1e-4, 115200, 448}, {1e-3, 115200, 135},  {1e-2, 115200, 128},  {1e-7, 9600, 7680},
      {1e-6, 9600, 4572},  {1e-6, 2400, 1920},   {1e-3, 2400, 135},    {0, 110, 128},
  };
  for (const Case& c : cases) {
    uint32_t limit = frame_limit_for(c.bit_rate / 10);
    uint32_t size = best_frame_size(c.p, limit);
    EXPECT_NEAR(size, c.about, c.about * 0.02) << c.p << " at " << c.bit_rate;
    EXPECT_GE(size, kMinFrame);
    EXPECT_LE(size, kMaxPayload);
    EXPECT_LE(size, std::max<double>(kMinFrame, c.bit_rate / 10 * kFrameSeconds));
    double best = 0;
    for (uint32_t other = kMinFrame; other <= limit; ++other) best = std::max(best, carried(other, c.p));
    EXPECT_GE(carried(size, c.p), best * 0.9999) << c.p << " at " << c.bit_rate;
  }
  // A clean 9600 bit/s line spends under 1 % on framing.
  EXPECT_GT(carried(frame_limit_for(960), 0), 0.99);
}

// A sender driven through a line that loses each frame with the chance a
// byte error rate gives, and a receiver that reports at once, as the
// partner does when it has nothing to send.
struct NoisyLine {
  explicit NoisyLine(Outgoing& sender) : tx(sender) {}
  Outgoing& tx;
  std::mt19937_64 random{11};
  std::map<uint32_t, uint32_t> held;  // ranges the receiver has past `cum`
  uint32_t cum = 0;
  uint16_t tsn = 1;

  // Sends frames until `bytes` more of the file have left; the sizes used.
  std::vector<uint32_t> run(double p, uint32_t bytes) {
    std::vector<uint32_t> sizes;
    uint32_t until = std::min(tx.offer.size, tx.next_new + bytes);
    while (tx.next_new < until) {
      uint32_t offset = 0, length = 0;
      if (!outgoing_pick(tx, tsn, 0, offset, length)) break;
      sizes.push_back(length);
      double whole = std::pow(1 - p, double(length + kFrameOverhead));
      if (std::uniform_real_distribution<double>(0, 1)(random) < whole) take(offset, offset + length);
      report();
      ++tsn;
    }
    return sizes;
  }
  void take(uint32_t start, uint32_t end) {
    held[start] = std::max(held[start], end);
    for (auto it = held.begin(); it != held.end() && it->first <= cum; it = held.erase(it))
      cum = std::max(cum, it->second);
  }
  void report() {
    Status st;
    st.rx_state = RX_RECEIVING;
    st.highest_tsn = tsn;
    st.span_end = cum;
    uint32_t pos = cum;
    for (const auto& [start, end] : held) {
      if (st.holes.size() == kMaxHoles) break;
      st.holes.push_back(Hole{pos, start});
      pos = end;
      st.span_end = end;
    }
    outgoing_ack(tx, cum, 0);
    outgoing_holes(tx, st);
  }
};

struct FrameSizeTest : ::testing::TestWithParam<double> {
  TempDir dir;
  Outgoing tx;
  void SetUp() override {
    write_file(dir / "file", std::vector<uint8_t>(4 << 20, 0x55));
    ASSERT_TRUE(outgoing_open(tx, dir / "file", "file"));
    outgoing_size_for(tx, 11520);
    tx.state = TX_SENDING;
    tx.window = kReceiveWindow;
  }
  void TearDown() override { outgoing_close(tx); }
};

// On a noisy line the size settles near the best one for its error rate;
// when the line clears it is back at the largest within a short clean
// stretch (a few mean gaps between the old losses and a few frames more),
// not frame by frame.
TEST_P(FrameSizeTest, FollowsTheMeasuredRateAndRecoversWhenTheLineClears) {
  const double p = GetParam();
  NoisyLine line(tx);
  line.run(p, 300000);
  std::vector<uint32_t> sizes = line.run(p, 200000);
  std::sort(sizes.begin(), sizes.end());
  double typical = sizes[sizes.size() / 2];
  double best = best_frame_size(p, tx.max_frame);
  EXPECT_GT(typical, 0.6 * best) << "p " << p;
  EXPECT_LT(typical, 1.7 * best) << "p " << p;
  EXPECT_NEAR(outgoing_error_rate(tx), p, 0.6 * p);
  // The line clears: once the clean stretch shows it, the size doubles with
  // every frame that arrives whole.
  uint32_t from = tx.next_new;
  while (outgoing_error_rate(tx) > 0 && tx.next_new < tx.offer.size) line.run(0, 1);
  EXPECT_LT(tx.next_new - from, 12 / p) << "p " << p;
  int frames = 0;
  for (; tx.frame_size < tx.max_frame && frames < 20; ++frames) line.run(0, 1);
  EXPECT_EQ(tx.frame_size, tx.max_frame);
  EXPECT_LE(frames, 7) << "p " << p;
}

INSTANTIATE_TEST_SUITE_P(ErrorRates, FrameSizeTest, ::testing::Values(1e-3, 3e-4, 1e-4));

// Before anything is known the first frames are small; on a clean line the
// size grows with the clean bytes seen, never more than doubling from one
// frame to the next, and reaches the largest sooner on a slow line, where
// each frame's framing weighs longer.
TEST_F(FrameSizeTest, StartsSmallAndGrowsOnACleanLineSoonerWhenSlow) {
  struct Case {
    uint32_t bit_rate;
    uint32_t largest_within;  // bytes of the file
  } cases[] = {{9600, 48 << 10}, {38400, 160 << 10}, {115200, 512 << 10}};
  for (const Case& c : cases) {
    Outgoing fresh;
    ASSERT_TRUE(outgoing_open(fresh, dir / "file", "file"));
    outgoing_size_for(fresh, c.bit_rate / 10);
    fresh.state = TX_SENDING;
    fresh.window = kReceiveWindow;
    NoisyLine line(fresh);
    std::vector<uint32_t> sizes = line.run(0, c.largest_within);
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], kFirstFrame) << c.bit_rate;
    for (size_t i = 1; i < sizes.size(); ++i) {
      EXPECT_GE(sizes[i], sizes[i - 1]) << c.bit_rate << " frame " << i;
      EXPECT_LE(sizes[i], 2 * sizes[i - 1]) << c.bit_rate << " frame " << i;
    }
    EXPECT_EQ(sizes.back(), fresh.max_frame) << c.bit_rate;
    outgoing_close(fresh);
  }
}

// A single loss after a long clean stretch is taken as what it says of the
// line (about one error in that stretch), not as a reason to halve and
// wait for a count of clean frames: the size is the best one for that
// measure, and grows again with every frame that arrives whole after it.
TEST_F(FrameSizeTest, OneLossAfterALongCleanStretchMovesTheSizeByTheMeasure) {
  NoisyLine line(tx);
  line.run(0, 2 << 20);
  ASSERT_EQ(tx.frame_size, tx.max_frame);
  uint32_t offset = 0, length = 0;
  ASSERT_TRUE(outgoing_pick(tx, line.tsn++, 0, offset, length));  // lost
  line.run(0, 2 * tx.max_frame);                                  // the lost piece goes again; the loss is known
  double rate = outgoing_error_rate(tx);
  EXPECT_GT(rate, 0);
  EXPECT_LT(rate, 1.5 / (2 << 20));
  EXPECT_EQ(tx.frame_size, best_frame_size(outgoing_assumed_rate(tx), tx.max_frame));
  EXPECT_GT(tx.frame_size, tx.max_frame / 2);
  for (int i = 0; i < 4; ++i) {
    uint32_t before = tx.frame_size;
    line.run(0, 1);
    EXPECT_GT(tx.frame_size, before) << i;
  }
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

// A stream line (TCP) in front of a path of `rate` bytes per second and a
// round trip `rtt`: frames go onto the path as fast as it takes them (a
// kernel that is not the limit), and each acknowledgement comes back a
// round trip after its frame has passed the bottleneck. The window must
// grow from what the acknowledgements show until the path is full, up to a
// bandwidth-delay product of 4 MB, and stay within its ceiling; the speed
// measured must be the path's.
struct StreamPath {
  const char* name;
  double rate;  // bytes per second
  double rtt;
};

void PrintTo(const StreamPath& p, std::ostream* os) { *os << p.name; }

class StreamWindow : public ::testing::TestWithParam<StreamPath> {};

TEST_P(StreamWindow, FillsThePathFromWhatTheAcknowledgementsShow) {
  const StreamPath& p = GetParam();
  Outgoing tx;
  tx.offer.kind = OFFER_FILE;
  tx.offer.size = 1u << 30;
  tx.state = TX_SENDING;
  outgoing_stream(tx);
  struct Ack {
    double at;
    uint32_t upto;
  };
  std::deque<Ack> acks;
  double link_free = 0, delivered_late = 0;
  uint16_t tsn = 0;
  const double step = 0.001, end = 40 * p.rtt + 1;
  for (double t = 0; t < end; t += step) {
    while (!acks.empty() && acks.front().at <= t) {
      outgoing_ack(tx, acks.front().upto, acks.front().at);
      acks.pop_front();
    }
    uint32_t offset = 0, length = 0;
    while (link_free < t + step && outgoing_pick(tx, tsn++, t, offset, length)) {
      EXPECT_EQ(length, kMaxPayload) << "no damage on such a line: the largest frames at once";
      link_free = std::max(link_free, t) + (length + kFrameOverhead) / p.rate;
      acks.push_back({link_free + p.rtt, offset + length});
      if (t >= end - 1) delivered_late += length + kFrameOverhead;
    }
    ASSERT_LE(tx.window, kStreamMaxWindow);
  }
  EXPECT_GE(delivered_late, 0.9 * p.rate) << "the path is full in the last second";
  EXPECT_GE(tx.window, p.rate * p.rtt);
  EXPECT_NEAR(tx.delivery_rate, p.rate, 0.1 * p.rate);
  EXPECT_NEAR(tx.line_rate, p.rate, 0.1 * p.rate);
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamWindow,
                         ::testing::Values(StreamPath{"FourMegabytesInFlight", 40e6, 0.1},
                                           StreamPath{"FastAndNear", 6.25e6, 0.02},
                                           StreamPath{"SlowAndFar", 250e3, 0.3}),
                         [](const ::testing::TestParamInfo<StreamPath>& i) { return std::string(i.param.name); });

}  // namespace
