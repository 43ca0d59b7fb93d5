#include "fhslink/session.h"

#include <gtest/gtest.h>

#include <functional>

#include "fhslink/crc32.h"
#include "support/os/test_support.h"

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

// Two sessions joined by a line without delay in a virtual clock, one data
// frame per side every 10 ms; `drop` picks frames that the line loses, by
// the side (0: A, 1: B) and the frame as sent.
struct SessionPair {
  TempDir dir;
  Session side[2];
  std::vector<uint8_t> file;
  std::function<bool(int, const Frame&)> drop = [](int, const Frame&) { return false; };
  int dropped = 0;

  int status_while_busy[2] = {0, 0};  // STATUS frames sent while that side still had new data
  bool b_is_older = false;            // B's STATUS frames lose STATUS_WIDE on the way, as from an older program

  explicit SessionPair(size_t size, bool both_ways = false) : file(size) {
    for (size_t i = 0; i < size; ++i) file[i] = uint8_t(i * 7 + i / 251);
    write_file(dir / "send", file);
    write_file(dir / "back", std::vector<uint8_t>(file.rbegin(), file.rend()));
    for (int i = 0; i < 2; ++i) {
      make_dirs(dir / (i ? "b" : "a"));
      SessionConfig cfg;
      cfg.receive_dir = dir / (i ? "b" : "a");
      if (i == 0) cfg.send_path = dir / "send";
      if (i == 1 && both_ways) cfg.send_path = dir / "back";
      session_begin(side[i], cfg, 0);
    }
  }
  // Runs until both are over; the time at which B had the file, or -1.
  double run(double until) {
    double received_at = -1;
    for (double now = 0; now < until && !(side[0].over && side[1].over); now += 0.01) {
      for (int i = 0; i < 2; ++i) {
        session_tick(side[i], now);
        std::vector<uint8_t> out;
        bool busy = side[i].tx.state == TX_SENDING && side[i].tx.next_new < side[i].tx.offer.size;
        session_produce(side[i], out, 1, now);
        // Each frame as it was sent, whole: those not dropped go across.
        for (size_t at = 0; at < out.size();) {
          size_t length = kHeaderBytes + size_t(out[at + 3] | (out[at + 4] << 8)) + kCrcBytes;
          Frame f;
          FrameReader one;
          reader_push(one, out.data() + at, length);
          bool whole = reader_next(one, f);
          if (whole && busy && f.type == FRAME_STATUS) ++status_while_busy[i];
          Status st;
          if (whole && drop(i, f)) {
            ++dropped;
          } else if (whole && i == 1 && b_is_older && f.type == FRAME_STATUS &&
                     decode_status(f.payload, f.length, st)) {
            st.flags &= uint8_t(~STATUS_WIDE);
            std::vector<uint8_t> payload = encode_status(st), again;
            frame_append(again, FRAME_STATUS, f.tsn, f.offset, f.ack, payload.data(), payload.size());
            session_input(side[0], again.data(), again.size(), now);
          } else {
            session_input(side[1 - i], out.data() + at, length, now);
          }
          at += length;
        }
      }
      if (received_at < 0 && side[1].rx.state == RX_DONE) received_at = now;
    }
    return received_at;
  }
  bool received_intact() { return read_file(dir / "b/send") == file; }
  bool returned_intact() { return read_file(dir / "a/back") == std::vector<uint8_t>(file.rbegin(), file.rend()); }
};

// Data goes right behind the offer. When the offer is lost, the partner's
// answer to that data (still waiting for an offer) brings the offer again at
// once, not when the offer's own timer runs out, and the data sent behind
// the lost offer goes again.
TEST(SessionPairTest, ALostOfferGoesAgainAtThePartnersFirstAnswer) {
  SessionPair p(30000);
  p.drop = [](int from, const Frame& f) { return from == 0 && f.type == FRAME_OFFER && f.tsn == 0; };
  double received_at = p.run(30);
  EXPECT_EQ(p.dropped, 1);
  EXPECT_GE(p.side[0].offer_sends, 2u);
  ASSERT_GE(received_at, 0);
  EXPECT_LT(received_at, 1.0) << "the offer's timer is 2 s";
  EXPECT_TRUE(p.received_intact());
}

// The last frame of new data is lost: no later data frame shows the loss,
// but the POLL right behind it does, so the piece goes again within a few
// frames' time instead of after the retransmission timer.
TEST(SessionPairTest, TheLastDataFrameLostIsSentAgainWithoutWaitingForTheTimer) {
  SessionPair clean(30000);
  double clean_at = clean.run(30);
  ASSERT_GE(clean_at, 0);
  SessionPair p(30000);
  p.drop = [&](int from, const Frame& f) {
    return from == 0 && f.type == FRAME_DATA && f.offset + f.length == 30000 && p.dropped == 0;
  };
  double received_at = p.run(30);
  EXPECT_EQ(p.dropped, 1);
  ASSERT_GE(received_at, 0);
  EXPECT_LT(received_at, clean_at + 0.1) << "the timer would take over a second";
  EXPECT_TRUE(p.received_intact());
}

// Both ways at once on a line that loses one of B's data frames in seven:
// while A has data of its own, it reports those losses about once a second,
// many in one STATUS, rather than one STATUS per loss; an older partner (no
// STATUS_WIDE, here B's flags taken off) is answered at once as before.
TEST(SessionPairTest, LossReportsJoinWhileBusyWithAPartnerThatCanWait) {
  for (bool older : {false, true}) {
    SessionPair p(200000, true);
    int count = 0;
    p.drop = [&](int from, const Frame& f) { return from == 1 && f.type == FRAME_DATA && ++count % 7 == 0; };
    p.b_is_older = older;
    for (Session& side : p.side) outgoing_frame_cap(side.tx, 256);  // many frames: A stays busy for seconds
    double received_at = p.run(60);
    ASSERT_GE(received_at, 0) << older;
    EXPECT_TRUE(p.received_intact()) << older;
    EXPECT_TRUE(p.returned_intact()) << older;
    EXPECT_GT(p.dropped, 40);
    if (older) {
      EXPECT_GT(p.status_while_busy[0], p.dropped / 3) << "at once, as before";
    } else {
      EXPECT_LT(p.status_while_busy[0], p.dropped / 10);
      EXPECT_LE(p.status_while_busy[0], int(received_at / kReportDelay) + 6);
    }
  }
}
