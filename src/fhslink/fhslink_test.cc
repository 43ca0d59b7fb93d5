// Two ends of a link joined by the lab line or a TCP connection: fhslink
// processes (or, for a hostile partner, the protocol core in a thread)
// moving files both ways, today's program and an older one too.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "fhslink/line_loop.h"
#include "support/os/line_pump.h"
#include "support/os/test_support.h"

namespace {

// A partner session run in this process writes to a line the child may have
// closed already; as in fhslink's own main, that is an error to see, not a
// signal that ends the whole test program (the reset restores it).
void ignore_closed_line_signal() { signal(SIGPIPE, SIG_IGN); }

constexpr long kNothing = -1;  // no file to send

// A log line as the caller reads it: cut at blanks and tabs.
struct LogLine {
  char code = 0;
  std::string path;  // the eleventh field
  size_t fields = 0;
};

std::vector<LogLine> read_log(const std::string& path) {
  std::vector<LogLine> lines;
  std::string text = file_text(path);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty()) continue;
    EXPECT_EQ(line.find("  "), std::string::npos) << "one blank between fields: " << line;
    std::vector<std::string> fields;
    size_t f = 0;
    while ((f = line.find_first_not_of(" \t", f)) != std::string::npos) {
      size_t e = line.find_first_of(" \t", f);
      fields.push_back(line.substr(f, e == std::string::npos ? std::string::npos : e - f));
      f = e;
    }
    LogLine l;
    l.code = line[0];
    l.fields = fields.size();
    if (fields.size() >= 11) l.path = fields[10];
    lines.push_back(l);
  }
  return lines;
}

std::vector<uint8_t> random_bytes(long n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(size_t(n < 0 ? 0 : n));
  for (auto& b : out) b = uint8_t(gen());
  return out;
}

// One end: a folder with in/ to receive into, maybe a file to send, a log.
struct End {
  std::string dir;
  std::string send;  // path given on the command line, "" for nothing
  std::vector<uint8_t> bytes;
  std::string in() const { return dir + "in"; }
  std::string log() const { return dir + "hslinklg.001"; }
};

End make_end(const TempDir& root, const std::string& name, const std::string& file, long size, uint32_t seed) {
  End e;
  e.dir = root / (name + "/");
  make_dirs(e.in());
  if (size != kNothing) {
    e.send = e.dir + file;
    e.bytes = random_bytes(size, seed);
    write_file(e.send, e.bytes);
  }
  return e;
}

ChildLaunch fhslink_child(const End& e, bool calling, const char* program = FHSLINK_BIN) {
  ChildLaunch c;
  // As the caller builds it: split at every blank, so a trailing blank gives
  // an empty last argument.
  c.argv = {program, "-P1", "-HC", "-HR", "-u" + e.in(), "-e115200"};
  if (calling) c.argv.push_back("-!");
  c.argv.push_back(e.send);
  c.cwd = e.dir;
  c.env = {{"DSZLOG", e.log()}};
  return c;
}

struct LineEnds {
  int a = -1, b = -1;  // the programs' ends
};

// Starts a lab line and returns the two program ends.
LineEnds start_line(LinePump& pump, const PumpSettings& s) {
  int sa[2], sb[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sa), 0);
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sb), 0);
  EXPECT_TRUE(pump_start(pump, sa[1], sb[1], s));
  return {sa[0], sb[0]};
}

struct PairResult {
  ChildResult a, b;
};

// The two programs on the two ends of a line, until both have ended. The
// ends stay open here (for a look at them afterwards) unless `close_ends`.
PairResult run_programs(const End& a, const End& b, LineEnds ends, bool close_ends, const char* program_a = FHSLINK_BIN,
                        const char* program_b = FHSLINK_BIN) {
  ChildLaunch ca = fhslink_child(a, true, program_a), cb = fhslink_child(b, false, program_b);
  ca.stdin_fd = ca.stdout_fd = ends.a;
  cb.stdin_fd = cb.stdout_fd = ends.b;
  int cap_a = -1, cap_b = -1;
  int pid_a = start_child(ca, &cap_a);
  int pid_b = start_child(cb, &cap_b);
  if (close_ends) {
    close(ends.a);
    close(ends.b);
  }
  PairResult r;
  r.a = wait_child(pid_a, cap_a, 120);
  r.b = wait_child(pid_b, cap_b, 120);
  return r;
}

PairResult run_pair(const End& a, const End& b, const PumpSettings& s, const char* program_a = FHSLINK_BIN,
                    const char* program_b = FHSLINK_BIN) {
  LinePump pump;
  LineEnds ends = start_line(pump, s);
  PairResult r = run_programs(a, b, ends, true, program_a, program_b);
  pump_stop(pump);
  return r;
}

// A TCP connection over the loopback: its two ends.
LineEnds tcp_line() {
  int port = 0;
  const int listener = listen_loopback(&port);
  EXPECT_GE(listener, 0);
  const int a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(a, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const int b = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(b, 0);
  close(listener);
  return {a, b};
}

int tcp_option(int fd, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, option, &v, &len), 0);
  return v;
}

// What an end's log and folder must show after a run in which everything moved.
void expect_moved(const End& self, const End& partner, const std::string& partner_file) {
  std::vector<LogLine> log = read_log(self.log());
  size_t expected = (self.send.empty() ? 0 : 1) + (partner.send.empty() ? 0 : 1);
  ASSERT_EQ(log.size(), expected) << file_text(self.log());
  for (const LogLine& l : log) {
    EXPECT_GE(l.fields, 11u);
    if (l.code == 'S') {
      EXPECT_EQ(l.path, self.send);
    } else {
      ASSERT_EQ(l.code, 'R');
      EXPECT_EQ(l.path, self.in() + "/" + partner_file);
    }
  }
  if (partner.send.empty()) {
    EXPECT_TRUE(names_in(self.in()).empty());
  } else {
    EXPECT_EQ(names_in(self.in()), std::vector<std::string>{partner_file});
    EXPECT_TRUE(read_file(self.in() + "/" + partner_file) == partner.bytes) << "file differs";
  }
}

struct TransferCase {
  const char* name;
  long size_a;
  long size_b;
  uint32_t bit_rate;
  double delay;
  double error_rate;
};
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class FhslinkTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(FhslinkTransfer, EverythingArrivesIdenticalAndIsLogged) {
  const TransferCase& c = GetParam();
  TempDir root;
  End a = make_end(root, "a", "P1-0-2.002", c.size_a, 1);
  End b = make_end(root, "b", "S3.NET", c.size_b, 2);
  PumpSettings s;
  s.bit_rate = c.bit_rate;
  s.delay = c.delay;
  s.error_rate = c.error_rate;
  s.seed = 7;
  PairResult r = run_pair(a, b, s);
  EXPECT_EQ(r.a.exit_code, 0) << r.a.output;
  EXPECT_EQ(r.b.exit_code, 0) << r.b.output;
  expect_moved(a, b, "S3.NET");
  expect_moved(b, a, "P1-0-2.002");
}

INSTANTIATE_TEST_SUITE_P(Lines, FhslinkTransfer,
                         ::testing::Values(TransferCase{"EmptyAndOneByte", 0, 1, 0, 0, 0},
                                           TransferCase{"BothWaysDifferentSizes", 300000, 200003, 0, 0, 0},
                                           TransferCase{"OneWay", 70000, kNothing, 0, 0, 0},
                                           TransferCase{"OtherWayOnly", kNothing, 5000, 0, 0, 0},
                                           TransferCase{"NothingEitherWay", kNothing, kNothing, 0, 0, 0},
                                           TransferCase{"SlowLineWithDelay", 30000, 20000, 115200, 0.02, 0},
                                           TransferCase{"NoisyLine", 150000, 100000, 0, 0, 1e-3},
                                           TransferCase{"NoisySlowLine", 20000, 30000, 115200, 0.02, 1e-3}),
                         [](const ::testing::TestParamInfo<TransferCase>& i) { return std::string(i.param.name); });

struct CutCase {
  const char* name;
  long size_a;
  long size_b;
  uint64_t cut_after;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FhslinkCut : public ::testing::TestWithParam<CutCase> {};

// Whatever did not finish before the cut is not under its final name, no
// partial file is left, the log says E (or nothing) for it, and both ends
// report failure.
TEST_P(FhslinkCut, UnfinishedFilesLeaveNothingBehind) {
  const CutCase& c = GetParam();
  TempDir root;
  End a = make_end(root, "a", "P1-0-2.002", c.size_a, 3);
  End b = make_end(root, "b", "S3.NET", c.size_b, 4);
  PumpSettings s;
  s.cut_after_bytes = c.cut_after;
  PairResult r = run_pair(a, b, s);
  EXPECT_NE(r.a.exit_code, 0) << r.a.output;
  EXPECT_NE(r.b.exit_code, 0) << r.b.output;
  EXPECT_TRUE(names_in(b.in()).empty() || names_in(b.in()) == std::vector<std::string>{"P1-0-2.002"});
  EXPECT_TRUE(names_in(a.in()).empty()) << "the large file cannot have arrived";
  // Only the small file may be logged as moved; the cut one is E or absent.
  for (const End* e : {&a, &b}) {
    for (const LogLine& l : read_log(e->log())) {
      EXPECT_GE(l.fields, 11u);
      EXPECT_TRUE(l.code == 'E' || l.code == 'S' || l.code == 'R') << l.code;
      if (l.code == 'R') {
        EXPECT_TRUE(e == &b && read_file(l.path) == a.bytes) << l.path;
      }
      if (l.code == 'S') {
        EXPECT_EQ(e, &a);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, FhslinkCut,
                         ::testing::Values(CutCase{"BothWaysMidway", 300000, 300000, 150000},
                                           CutCase{"AfterTheSmallFile", 1000, 300000, 100000}),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

// A partner that announces a hostile name: the protocol core in a thread, the
// program under test as the receiver.
struct HostileCase {
  const char* announced;
  const char* stored;  // "" when it must be refused
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << '"' << c.announced << "\" to \"" << c.stored << '"'; }

class FhslinkHostileName : public ::testing::TestWithParam<HostileCase> {};

TEST_P(FhslinkHostileName, LandsAsABaseNameInsideTheFolderOrNotAtAll) {
  const HostileCase& c = GetParam();
  TempDir root;
  End a = make_end(root, "a", "packet", 4000, 5);
  End b = make_end(root, "b", "", kNothing, 0);
  LinePump pump;
  LineEnds ends = start_line(pump, PumpSettings{});
  int sender_result = -1;
  ignore_closed_line_signal();
  std::thread sender([&] {
    Session s;
    SessionConfig cfg;
    cfg.send_path = a.send;
    cfg.send_name = c.announced;
    cfg.receive_dir = a.in();
    session_begin(s, cfg, line_clock());
    sender_result = run_on_line(s, ends.a, ends.a);
    close(ends.a);
  });
  ChildLaunch cb = fhslink_child(b, false);
  cb.stdin_fd = cb.stdout_fd = ends.b;
  ChildResult rb = run_child(cb, 120);
  close(ends.b);
  sender.join();
  pump_stop(pump);
  std::vector<LogLine> log = read_log(b.log());
  ASSERT_EQ(log.size(), 1u);
  if (*c.stored) {
    EXPECT_EQ(rb.exit_code, 0) << rb.output;
    EXPECT_EQ(sender_result, 0);
    EXPECT_EQ(log[0].code, 'R');
    EXPECT_EQ(log[0].path, b.in() + "/" + c.stored);
    EXPECT_EQ(names_in(b.in()), std::vector<std::string>{c.stored});
    EXPECT_TRUE(read_file(log[0].path) == a.bytes);
  } else {
    EXPECT_NE(rb.exit_code, 0);
    EXPECT_NE(sender_result, 0);
    EXPECT_EQ(log[0].code, 'E');
    EXPECT_TRUE(names_in(b.in()).empty());
  }
  // Nothing anywhere else under the test's folders.
  EXPECT_EQ(names_in(root.path), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names_in(b.dir), (std::vector<std::string>{"hslinklg.001", "in"}));
}

INSTANTIATE_TEST_SUITE_P(Names, FhslinkHostileName,
                         ::testing::Values(HostileCase{"../../x", "x"}, HostileCase{"../b/in/../../y", "y"},
                                           HostileCase{"sub/dir\\evil.pkt", "evil.pkt"}, HostileCase{"..\\..\\z", "z"},
                                           HostileCase{"..", ""}, HostileCase{"dir/", ""}));

// The program held to the limits its caller hands over: a partner offering
// more than the receive limit is refused while our own file still goes to
// it; a partner that never finishes is given up on at the time limit.
struct LimitCase {
  const char* name;
  long partner_size;  // the partner's file (the protocol core in a thread)
  const char* receive_limit;
  const char* time_limit;
  bool partner_silent;  // the partner's end is held open and never read
  double at_most;       // seconds the program may take
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FhslinkLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FhslinkLimits, TheRunStaysWithinItsLimits) {
  const LimitCase& c = GetParam();
  TempDir root;
  End a = make_end(root, "a", "P1-0-2.002", c.partner_size, 5);
  End b = make_end(root, "b", "S3.NET", 30000, 6);
  LinePump pump;
  LineEnds ends = start_line(pump, PumpSettings{});
  int partner_result = -1;
  Session partner;
  ignore_closed_line_signal();
  std::thread sender([&] {
    if (c.partner_silent) return;
    SessionConfig cfg;
    cfg.send_path = a.send;
    cfg.receive_dir = a.in();
    session_begin(partner, cfg, line_clock());
    partner_result = run_on_line(partner, ends.a, ends.a);
  });
  ChildLaunch cb = fhslink_child(b, false);
  cb.stdin_fd = cb.stdout_fd = ends.b;
  if (c.receive_limit) cb.env.push_back({"RELAYER_RECEIVE_LIMIT", c.receive_limit});
  if (c.time_limit) cb.env.push_back({"RELAYER_TIME_LIMIT", c.time_limit});
  const double start = line_clock();
  ChildResult rb = run_child(cb, 120);
  const double took = line_clock() - start;
  close(ends.b);
  sender.join();
  close(ends.a);
  pump_stop(pump);
  EXPECT_NE(rb.exit_code, 0) << rb.output;
  EXPECT_LE(took, c.at_most) << rb.output;
  EXPECT_TRUE(names_in(b.in()).empty()) << "nothing received, nothing partial";
  std::vector<LogLine> log = read_log(b.log());
  if (c.partner_silent) {
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 'E');
    EXPECT_NE(rb.output.find("the time limit ran out"), std::string::npos) << rb.output;
  } else {
    EXPECT_NE(partner_result, 0);
    EXPECT_EQ(partner.tx.state, TX_FAILED) << "the partner was told, so it keeps its file";
    ASSERT_EQ(log.size(), 2u);
    for (const LogLine& l : log) EXPECT_TRUE(l.code == 'S' || (l.code == 'E' && l.path == b.in() + "/P1-0-2.002"));
    EXPECT_TRUE(read_file(a.in() + "/S3.NET") == b.bytes) << "our own file still went";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FhslinkLimits,
                         ::testing::Values(LimitCase{"OneByteOverTheLimit", 21025, "21024", nullptr, false, 60},
                                           LimitCase{"FarOverTheLimit", 3000000, "21024", "60", false, 60},
                                           LimitCase{"SilentPartner", kNothing, nullptr, "2", true, 6}),
                         [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

// On a TCP connection the program paces itself by what the kernel has not
// sent and grows its window from what the acknowledgements show; the files
// move as on any line (3 MB: more than the 1 MiB an older receiver takes
// past a hole, were there one), and the socket options it sets for the run
// are as it found them afterwards.
TEST(FhslinkTcp, EverythingArrivesAndTheSocketIsGivenBackAsFound) {
  TempDir root;
  End a = make_end(root, "a", "P1-0-2.002", 3000000, 11);
  End b = make_end(root, "b", "S3.NET", 200003, 12);
  LineEnds ends = tcp_line();
  const int lowat = 12345;
  setsockopt(ends.a, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  PairResult r = run_programs(a, b, ends, false);
  EXPECT_EQ(r.a.exit_code, 0) << r.a.output;
  EXPECT_EQ(r.b.exit_code, 0) << r.b.output;
  expect_moved(a, b, "S3.NET");
  expect_moved(b, a, "P1-0-2.002");
  EXPECT_EQ(tcp_option(ends.a, TCP_NOTSENT_LOWAT), lowat);
  EXPECT_EQ(tcp_option(ends.b, TCP_NOTSENT_LOWAT), 0);
  EXPECT_EQ(tcp_option(ends.a, TCP_NODELAY), 0);
  EXPECT_EQ(tcp_option(ends.b, TCP_NODELAY), 0);
  close(ends.a);
  close(ends.b);
}

// Today's program against the one older systems run (tests/fhslink_v1),
// each in either role, over TCP and over a noisy line (where frames are
// lost and sent again): both files move both ways.
struct CompatCase {
  const char* name;
  bool tcp;          // else the lab line, unpaced, with errors
  bool older_calls;  // the older program is side A, else side B
};

void PrintTo(const CompatCase& c, std::ostream* os) { *os << c.name; }

// The frames the program's last line says it sent again.
long sent_again(const std::string& output) {
  size_t at = output.find(" sent again;");
  if (at == std::string::npos) return -1;
  size_t start = output.rfind(' ', at - 1);
  return strtol(output.c_str() + start + 1, nullptr, 10);
}

class FhslinkWithAnOlderPartner : public ::testing::TestWithParam<CompatCase> {};

TEST_P(FhslinkWithAnOlderPartner, BothFilesMoveBothWays) {
  const CompatCase& c = GetParam();
  TempDir root;
  End a = make_end(root, "a", "P1-0-2.002", c.tcp ? 3000000 : 150000, 13);
  End b = make_end(root, "b", "S3.NET", c.tcp ? 2000000 : 100000, 14);
  const char* program_a = c.older_calls ? FHSLINK_V1_BIN : FHSLINK_BIN;
  const char* program_b = c.older_calls ? FHSLINK_BIN : FHSLINK_V1_BIN;
  PairResult r;
  if (c.tcp) {
    r = run_programs(a, b, tcp_line(), true, program_a, program_b);
  } else {
    PumpSettings s;
    s.error_rate = 1e-3;
    s.seed = 9;
    r = run_pair(a, b, s, program_a, program_b);
  }
  EXPECT_EQ(r.a.exit_code, 0) << r.a.output;
  EXPECT_EQ(r.b.exit_code, 0) << r.b.output;
  expect_moved(a, b, "S3.NET");
  expect_moved(b, a, "P1-0-2.002");
  if (!c.tcp) {  // the noise did its part: both sent frames again
    EXPECT_GT(sent_again(r.a.output), 0) << r.a.output;
    EXPECT_GT(sent_again(r.b.output), 0) << r.b.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, FhslinkWithAnOlderPartner,
                         ::testing::Values(CompatCase{"TcpOlderCalls", true, true},
                                           CompatCase{"TcpOlderAnswers", true, false},
                                           CompatCase{"NoisyLineOlderCalls", false, true},
                                           CompatCase{"NoisyLineOlderAnswers", false, false}),
                         [](const ::testing::TestParamInfo<CompatCase>& i) { return std::string(i.param.name); });

TEST(FhslinkProgram, RefusesABadCommandLineWithoutTouchingTheLine) {
  ChildLaunch c;
  c.argv = {FHSLINK_BIN, "-P1", "-Zz"};
  ChildResult r = run_child(c, 30);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.output.find("unknown option -Zz"), std::string::npos) << r.output;
}

TEST(FhslinkProgram, AnswersHelpAndVersion) {
  const struct {
    const char* arg;
    const char* begins;
  } cases[] = {{"--help", "usage: fhslink -P<port>"}, {"--version", "fhslink (relayer 37)\n"}};
  for (const auto& k : cases) {
    ChildLaunch c;
    c.argv = {FHSLINK_BIN, k.arg};
    const ChildResult r = run_child(c, 30);
    EXPECT_EQ(r.exit_code, 0) << k.arg << ": " << r.output;
    EXPECT_EQ(r.output.rfind(k.begins, 0), 0u) << r.output;
  }
}

}  // namespace
