#include "fhslink/session.h"

#include <gtest/gtest.h>

#include "fhslink/crc32.h"
#include "fhslink/test_listing.h"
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

}  // namespace
