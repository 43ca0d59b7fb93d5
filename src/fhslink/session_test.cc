#include "fhslink/session.h"

#include <gtest/gtest.h>

#include "fhslink/crc32.h"
#include "support/test_support.h"

namespace {

struct SessionTest : ::testing::Test {
  TempDir dir;
  Session s;
  void SetUp() override {
    make_dirs(dir / "in");
    SessionConfig cfg;
    cfg.receive_dir = dir.path + "in";
    cfg.log_path = dir / "log";
    session_begin(s, cfg, 100.0);
  }
  // Steps the clock from one deadline to the next until the run gives up;
  // returns the number of steps.
  int run_silent_until_lost(double from) {
    double now = from;
    int steps = 0;
    std::vector<uint8_t> out;
    while (!s.line_lost && steps < 1000) {
      session_tick(s, now);
      session_produce(s, out, 1, now);
      double next = session_deadline(s);
      if (!s.line_lost) {
        EXPECT_GT(next, now) << "a deadline already past would make the wait spin";
      }
      now = std::max(next, now + 0.001);
      ++steps;
    }
    return steps;
  }
};

TEST_F(SessionTest, ADeadLineEndsTheRunWithinAMinuteWithoutSpinning) {
  int steps = run_silent_until_lost(100.0);
  EXPECT_TRUE(s.line_lost);
  EXPECT_LT(steps, 200);
  EXPECT_EQ(session_end(s, 100.0 + kSilenceSeconds + 1), 1);
  EXPECT_LE(kSilenceSeconds, 60.0);
}

TEST_F(SessionTest, SilenceInTheMiddleRemovesThePartialFileAndLogsE) {
  std::vector<uint8_t> file(4000, 0x42);
  Offer o;
  o.kind = OFFER_FILE;
  o.size = uint32_t(file.size());
  o.crc = crc32_update(0, file.data(), file.size());
  o.name = "S3.NET";
  std::vector<uint8_t> payload = encode_offer(o);
  std::vector<uint8_t> wire;
  frame_append(wire, FRAME_OFFER, 0, 0, 0, payload.data(), payload.size());
  frame_append(wire, FRAME_DATA, 1, 0, 0, file.data(), 1000);
  session_input(s, wire.data(), wire.size(), 101.0);
  ASSERT_EQ(s.rx.state, RX_RECEIVING);
  EXPECT_EQ(names_in(dir / "in").size(), 1u);  // the temporary file
  session_tick(s, 101.0 + kSilenceSeconds - 1);
  EXPECT_FALSE(s.line_lost);
  run_silent_until_lost(101.0 + kSilenceSeconds - 1);
  EXPECT_EQ(session_end(s, 101.0 + kSilenceSeconds + 1), 1);
  EXPECT_EQ(names_in(dir / "in").size(), 0u);
  std::string log = file_text(dir / "log");
  EXPECT_EQ(log.substr(0, 2), "E ");
  EXPECT_NE(log.find(" " + dir.path + "in/S3.NET 0\r\n"), std::string::npos) << log;
}

TEST_F(SessionTest, DamagedFramesAreNeverTaken) {
  std::vector<uint8_t> payload = encode_offer(Offer{OFFER_FILE, 10, 0, "x"});
  std::vector<uint8_t> wire;
  frame_append(wire, FRAME_OFFER, 0, 0, 0, payload.data(), payload.size());
  for (size_t at = 0; at < wire.size(); ++at) {
    std::vector<uint8_t> damaged = wire;
    damaged[at] ^= 0x01;
    session_input(s, damaged.data(), damaged.size(), 101.0);
    EXPECT_EQ(s.rx.state, RX_WAITING) << "damage at " << at;
  }
  session_input(s, wire.data(), wire.size(), 101.0);
  EXPECT_EQ(s.rx.state, RX_RECEIVING);
}

// An offer frame for a file of `size` bytes named S3.NET, and its data.
std::vector<uint8_t> offer_wire(const std::vector<uint8_t>& file, uint16_t tsn) {
  Offer o;
  o.kind = OFFER_FILE;
  o.size = uint32_t(file.size());
  o.crc = crc32_update(0, file.data(), file.size());
  o.name = "S3.NET";
  std::vector<uint8_t> payload = encode_offer(o);
  std::vector<uint8_t> wire;
  frame_append(wire, FRAME_OFFER, tsn, 0, 0, payload.data(), payload.size());
  return wire;
}

TEST_F(SessionTest, AnOfferAboveTheReceiveLimitIsRefused) {
  struct Case {
    size_t size;
    int64_t limit;
    uint8_t state;
  } cases[] = {{5024, 5024, RX_RECEIVING}, {5025, 5024, RX_FAILED}, {1, 0, RX_FAILED}, {0, 0, RX_DONE}};
  for (const Case& c : cases) {
    Session t;
    SessionConfig cfg = s.cfg;
    cfg.receive_limit = c.limit;
    session_begin(t, cfg, 100.0);
    std::vector<uint8_t> wire = offer_wire(std::vector<uint8_t>(c.size, 0x42), 0);
    session_input(t, wire.data(), wire.size(), 101.0);
    EXPECT_EQ(t.rx.state, c.state) << c.size << " for " << c.limit;
    if (c.state == RX_FAILED) {
      EXPECT_TRUE(names_in(dir / "in").empty());
      // The partner hears of it at once, so its sender fails and keeps its file.
      std::vector<uint8_t> out;
      session_produce(t, out, 0, 101.0);
      Frame f;
      FrameReader reader;
      reader_push(reader, out.data(), out.size());
      Status st;
      bool status_seen = false;
      while (!status_seen && reader_next(reader, f))
        status_seen = f.type == FRAME_STATUS && decode_status(f.payload, f.length, st);
      ASSERT_TRUE(status_seen);
      EXPECT_EQ(st.rx_state, RX_FAILED);
    }
    session_end(t, 102.0);
  }
  std::string log = file_text(dir / "log");
  EXPECT_EQ(log.substr(0, 2), "E ") << log;
}

// A partner that keeps the line busy (a data frame every second, never the
// end of the file) is held to the time limit: the run ends then, however
// fresh the last frame, and the partial file goes.
TEST_F(SessionTest, TheTimeLimitEndsABusyRun) {
  Session t;
  SessionConfig cfg = s.cfg;
  cfg.time_limit = 30;
  session_begin(t, cfg, 100.0);
  std::vector<uint8_t> file(100000, 0x42);
  std::vector<uint8_t> wire = offer_wire(file, 0);
  session_input(t, wire.data(), wire.size(), 100.5);
  ASSERT_EQ(t.rx.state, RX_RECEIVING);
  uint16_t tsn = 1;
  std::vector<uint8_t> out;
  for (double now = 101; now < 130; now += 1, ++tsn) {
    wire.clear();
    frame_append(wire, FRAME_DATA, tsn, uint32_t(tsn - 1), 0, file.data(), 1);
    session_input(t, wire.data(), wire.size(), now);
    session_tick(t, now);
    session_produce(t, out, 1, now);
    EXPECT_FALSE(t.line_lost) << now;
    EXPECT_LE(session_deadline(t), 130.0) << "the wait wakes for the limit";
  }
  session_tick(t, 130.0);
  EXPECT_TRUE(t.line_lost);
  EXPECT_EQ(t.lost_reason, "the time limit ran out");
  EXPECT_EQ(session_end(t, 130.0), 1);
  EXPECT_TRUE(names_in(dir / "in").empty());
}

}  // namespace
