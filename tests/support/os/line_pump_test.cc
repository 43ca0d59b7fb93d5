/*
 * Runs the pump on real descriptors and checks the bytes that arrive, the time they take, the
 * counters and the reported end. Except for the pty test, PumpedLine joins two socket pairs, and
 * the test writes on one outer end and reads the other with lab_read. Larger or two-way traffic
 * goes out from an Exchange thread, so that writing and reading overlap. Final counters are read
 * only after pump_stop or a successful pump_wait, because the pump's thread publishes them later
 * than it delivers the bytes.
 */
#include "support/os/line_pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "os/os_clock.h"

namespace {

// Two socket pairs: the test talks on `a` and `b`, the pump carries between
// their partners.
struct PumpedLine {
  // Only these two ends belong to the test; the partners pass to the pump, which closes them.
  int a = -1, b = -1;
  LinePump pump;
  explicit PumpedLine(const PumpSettings& s) {
    int pa[2], pb[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pa));
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pb));
    a = pa[0];
    b = pb[0];
    EXPECT_TRUE(pump_start(pump, pa[1], pb[1], s));
  }
  // A test body may have stopped the pump already, and ~LinePump stops it once more, so pump_stop
  // has to bear repeated calls.
  ~PumpedLine() {
    pump_stop(pump);
    close(a);
    close(b);
  }
};

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // 131 is odd, so 256 bytes in a row are all different, and `i >> 8` shifts the next 256 by one:
  // with seed 1, byte 0 is 7 and byte 256 is 8. A lost or repeated block of 256 therefore shows.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

// Sends `out` on `fd` from a thread while reading `in_size` bytes from it.
struct Exchange {
  std::thread writer;
  // The thread holds its own copy of `out`. A failed write is not reported here; it shows as
  // missing bytes at the reader.
  Exchange(int fd, const std::string& out) : writer([fd, out] { lab_write_all(fd, out, 30); }) {}
  // Declared after the PumpedLine, an Exchange is destroyed first, so the writer is done before
  // its descriptor is closed.
  ~Exchange() { writer.join(); }
};

struct IntactCase {
  const char* name;
  uint32_t rate;
  size_t size;
};
void PrintTo(const IntactCase& c, std::ostream* os) { *os << c.name; }

class PumpIntact : public testing::TestWithParam<IntactCase> {};

TEST_P(PumpIntact, BytesArriveInOrderBothWays) {
  PumpSettings s;
  s.bit_rate = GetParam().rate;
  PumpedLine line(s);
  std::string ab = pattern(GetParam().size, 1), ba = pattern(GetParam().size, 2);
  LabRead at_b, at_a;
  {
    Exchange wa(line.a, ab), wb(line.b, ba);
    // B reads in small slow bites: A must still get all of B's bytes.
    std::thread slow_reader([&] {
      while (at_b.bytes.size() < ab.size()) {
        // The loop condition keeps this count at 1 or more; 0 would mean no limit to lab_read.
        LabRead r = lab_read(line.b, std::min<size_t>(4096, ab.size() - at_b.bytes.size()), "", 30);
        at_b.bytes += r.bytes;
        // An empty read means the 30 s ran out; without this the loop could go on for ever.
        if (r.ended || r.bytes.empty()) break;
        usleep(2000);
      }
    });
    at_a = lab_read(line.a, ba.size(), "", 30);
    slow_reader.join();
  }
  EXPECT_TRUE(at_b.bytes == ab) << "A to B: " << at_b.bytes.size() << " of " << ab.size();
  EXPECT_TRUE(at_a.bytes == ba) << "B to A: " << at_a.bytes.size() << " of " << ba.size();
  PumpCounters c = pump_stop(line.pump);  // the line was up until here
  EXPECT_EQ(ab.size(), c.a_to_b);
  EXPECT_EQ(ba.size(), c.b_to_a);
  EXPECT_EQ(0u, c.corrupted);
  EXPECT_EQ(PUMP_STOPPED, c.end);
}

// 1 MiB is four times the pump's base room of 256 KiB, so the slow reader can fill it and make the
// pump hold A back. At 230400 bit/s, 20000 bytes take about 0.87 s.
INSTANTIATE_TEST_SUITE_P(Rates, PumpIntact,
                         testing::Values(IntactCase{"Unpaced1MB", 0, 1 << 20},
                                         IntactCase{"Paced230400", 230400, 20000}),
                         [](const testing::TestParamInfo<IntactCase>& i) { return std::string(i.param.name); });

TEST(LinePump, PacesTenKilobytesAt38400InAboutTwoAndAHalfSeconds) {
  PumpSettings s;
  s.bit_rate = 38400;
  PumpedLine line(s);
  std::string data = pattern(10000, 3);
  double start = os_monotonic();
  ASSERT_TRUE(lab_write_all(line.a, data, 10));
  LabRead r = lab_read(line.b, data.size(), "", 10);
  double took = os_monotonic() - start;
  ASSERT_EQ(data.size(), r.bytes.size());
  EXPECT_GT(took, 2.45);  // 10000 bytes x 10 bits / 38400 = 2.60 s
  EXPECT_LT(took, 3.2);
}

struct DelayCase {
  uint32_t rate;
  double delay;
};
void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.rate << " bit/s, " << c.delay << " s"; }

class PumpDelay : public testing::TestWithParam<DelayCase> {};

TEST_P(PumpDelay, OneByteArrivesAfterTheDelayBothWays) {
  PumpSettings s;
  s.bit_rate = GetParam().rate;
  s.delay = GetParam().delay;
  PumpedLine line(s);
  double floor = s.delay + (s.bit_rate ? 10.0 / s.bit_rate : 0);
  for (int dir = 0; dir < 2; dir++) {
    int from = dir ? line.b : line.a, to = dir ? line.a : line.b;
    double start = os_monotonic();
    ASSERT_TRUE(lab_write_all(from, "x", 1));
    ASSERT_EQ("x", lab_read(to, 1, "", 3).bytes);
    double took = os_monotonic() - start;
    // The pump stamps a byte with the time taken at the top of its pass, which can be just before
    // the write, so the byte may seem slightly early.
    EXPECT_GE(took, floor - 0.002);
    EXPECT_LT(took, floor + 0.2);
  }
}

INSTANTIATE_TEST_SUITE_P(Delays, PumpDelay, testing::Values(DelayCase{0, 0.3}, DelayCase{9600, 0.2}));

// Sends `n` bytes unpaced over a line with errors and returns what arrived.
std::string noisy_run(uint64_t seed, size_t n, PumpCounters* c) {
  PumpSettings s;
  s.error_rate = 1e-2;
  s.seed = seed;
  PumpedLine line(s);
  std::string sent = pattern(n, 4);
  // Only A sends. Its wire draws from its own generator in byte order, so the errors do not depend
  // on how the reads split the data.
  Exchange w(line.a, sent);
  std::string got = lab_read(line.b, n, "", 20).bytes;
  *c = pump_stop(line.pump);
  return got;
}

TEST(LinePump, ErrorRateCorruptsAboutThatShareAndReplaysWithItsSeed) {
  const size_t n = 100000;
  std::string sent = pattern(n, 4);
  PumpCounters c;
  std::string got = noisy_run(7, n, &c);
  ASSERT_EQ(n, got.size());
  size_t differ = 0;
  for (size_t i = 0; i < n; i++) differ += got[i] != sent[i];
  EXPECT_GT(differ, 800u);  // 1000 expected; the spread is about 32
  EXPECT_LT(differ, 1200u);
  EXPECT_EQ(differ, c.corrupted);  // a replaced byte always has another value
  PumpCounters again;
  EXPECT_TRUE(noisy_run(7, n, &again) == got);
  EXPECT_FALSE(noisy_run(8, n, &again) == got);
}

TEST(LinePump, ErrorsStartOnlyAfterTheSparedBytes) {
  PumpSettings s;
  // The random draw is below 1, so at this rate each byte past the spared ones is replaced: 300 -
  // 100 = 200.
  s.error_rate = 1.0;
  s.errors_after_bytes = 100;
  PumpedLine line(s);
  std::string sent = pattern(300, 2);
  Exchange w(line.a, sent);
  std::string got = lab_read(line.b, sent.size(), "", 20).bytes;
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_EQ(got.substr(0, 100), sent.substr(0, 100));
  for (size_t i = 100; i < sent.size(); i++) EXPECT_NE(got[i], sent[i]) << i;
  EXPECT_EQ(pump_stop(line.pump).corrupted, 200u);
}

// A zero in `bytes` or `seconds` turns that cut off; each case uses one of them.
struct CutCase {
  const char* name;
  uint32_t rate;
  uint64_t bytes;
  double seconds;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class PumpCut : public testing::TestWithParam<CutCase> {};

TEST_P(PumpCut, ClosesBothEnds) {
  PumpSettings s;
  s.bit_rate = GetParam().rate;
  s.cut_after_bytes = GetParam().bytes;
  s.cut_after_seconds = GetParam().seconds;
  PumpedLine line(s);
  std::string data = pattern(5000, 5);
  double start = os_monotonic();
  LabRead at_a, at_b;
  {
    Exchange wa(line.a, data), wb(line.b, data);
    // With no count and no `until`, lab_read returns only at the end of the line or after 5 s, and
    // `ended` tells which.
    std::thread reader([&] { at_b = lab_read(line.b, 0, "", 5); });
    at_a = lab_read(line.a, 0, "", 5);
    reader.join();
  }
  double took = os_monotonic() - start;
  EXPECT_TRUE(at_a.ended);
  EXPECT_TRUE(at_b.ended);
  // The pump closes both ends before it publishes the final counters, so seeing the end of file is
  // not enough to read them.
  ASSERT_TRUE(pump_wait(line.pump, 2));
  PumpCounters c = pump_counters(line.pump);
  EXPECT_EQ(PUMP_CUT, c.end);
  EXPECT_EQ(at_b.bytes.size(), c.a_to_b);
  EXPECT_EQ(at_a.bytes.size(), c.b_to_a);
  EXPECT_TRUE(data.compare(0, at_b.bytes.size(), at_b.bytes) == 0);
  if (s.cut_after_bytes) {
    // How the 1234 bytes divide between the directions depends on timing; only their sum is fixed.
    EXPECT_EQ(s.cut_after_bytes, c.a_to_b + c.b_to_a);
  }
  if (s.cut_after_seconds) {
    // The pump counts from its own start, which may come shortly before `start` is taken.
    EXPECT_GT(took, s.cut_after_seconds - 0.01);
    EXPECT_LT(took, s.cut_after_seconds + 1.0);
    EXPECT_LT(c.a_to_b, data.size());  // 9600 bit/s cannot carry it all in time
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, PumpCut,
                         testing::Values(CutCase{"AfterBytes", 0, 1234, 0}, CutCase{"AfterSeconds", 9600, 0, 0.5}),
                         [](const testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

TEST(LinePump, HangUpDeliversWhatWasSentThenClosesTheOtherSide) {
  PumpSettings s;
  s.bit_rate = 19200;
  s.delay = 0.2;
  PumpedLine line(s);
  std::string data = pattern(500, 6);
  ASSERT_TRUE(lab_write_all(line.a, data, 2));
  shutdown(line.a, SHUT_RDWR);  // A hangs up with its bytes still on the wire
  // 500 bytes at 19200 bit/s take 0.26 s, plus 0.2 s of delay. The pump goes on reading A until
  // its end of file, and closes B only once that wire is empty.
  LabRead r = lab_read(line.b, 0, "", 5);
  EXPECT_TRUE(r.bytes == data) << r.bytes.size();
  EXPECT_TRUE(r.ended);
  EXPECT_TRUE(pump_wait(line.pump, 2));
  EXPECT_EQ(PUMP_HANGUP_A, pump_counters(line.pump).end);
}

TEST(LinePump, PtyMasterSideHangsUpWhenItsSlaveCloses) {
  std::string slave_path;
  int master = lab_open_pty(&slave_path);
  ASSERT_GE(master, 0);
  int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  int pb[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pb));
  LinePump pump;
  ASSERT_TRUE(pump_start(pump, master, pb[1], PumpSettings{}));
  // With a terminal's usual output processing, "\n" would come out as "\r\n" and the three bytes
  // read would differ.
  ASSERT_TRUE(lab_write_all(slave, "\r\x01\n", 1));  // raw: passes unchanged
  EXPECT_EQ("\r\x01\n", lab_read(pb[0], 3, "", 2).bytes);
  // There is no newline here: a slave in line mode would hold these bytes back.
  ASSERT_TRUE(lab_write_all(pb[0], "back", 1));
  EXPECT_EQ("back", lab_read(slave, 4, "", 2).bytes);
  close(slave);
  EXPECT_TRUE(lab_read(pb[0], 0, "", 3).ended);
  // The end was settled before the pump closed pb[1], so stopping now cannot turn it into
  // PUMP_STOPPED.
  EXPECT_EQ(PUMP_HANGUP_A, pump_stop(pump).end);
  close(pb[0]);
}

}  // namespace
