#include "line/descriptor_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "line/line_kinds.h"
#include "os/idle.h"
#include "os/line_driver.h"
#include "os/os_clock.h"

namespace {

// The driver on port 0 (QUOR_COM1) with the line kinds of the table, here
// the ones on descriptors (a device, fd:, tcp:); the test holds the far end
// of the line.
struct LineDriverTest : ::testing::Test {
  int far_in = -1;   // the far end reads what the driver sends here
  int far_out = -1;  // and writes what the driver receives here

  void SetUp() override {
    line_driver = {};
    line_kinds_install();
    unsetenv("QUOR_COM1");
  }
  void TearDown() override {
    line_exit();
    for (int fd : {far_in, far_out})
      if (fd >= 0) close(fd);
  }

  void use_line(const std::string& name) { setenv("QUOR_COM1", name.c_str(), 1); }
  void use_socket() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    far_in = sv[0];
    far_out = dup(sv[0]);
    use_line("fd:" + std::to_string(sv[1]));
  }
  // Two pipes, fd:R,W.
  void use_pipes() {
    int to_driver[2], from_driver[2];
    ASSERT_EQ(pipe(to_driver), 0);
    ASSERT_EQ(pipe(from_driver), 0);
    far_out = to_driver[1];
    far_in = from_driver[0];
    use_line("fd:" + std::to_string(to_driver[0]) + "," + std::to_string(from_driver[1]));
  }
  void use_pty() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    far_in = master;
    far_out = dup(master);
    use_line(ptsname(master));
  }
  void close_far() {
    for (int* fd : {&far_in, &far_out}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  void send(const std::string& s) {
    for (char c : s) line_transmit(0, static_cast<uint8_t>(c));
  }
  // Takes up to `n` received bytes as the program does, within `seconds`.
  std::string take(size_t n, double seconds = 2.0) {
    std::string got;
    double end = os_monotonic() + seconds;
    while (got.size() < n && os_monotonic() < end) {
      if (line_status(0) & LINE_DATA_READY)
        got.push_back(static_cast<char>(line_receive(0)));
      else
        os_idle(0.005);
    }
    return got;
  }
  bool carrier() { return (line_status(0) & LINE_CARRIER) != 0; }
  // Polls the carrier until it is `want` or a second has passed.
  bool carrier_becomes(bool want) {
    double end = os_monotonic() + 1.0;
    while (carrier() != want && os_monotonic() < end) os_idle(0.005);
    return carrier() == want;
  }
};

std::string far_read(int fd, size_t n, double seconds = 2.0) {
  std::string got;
  double end = os_monotonic() + seconds;
  while (got.size() < n && os_monotonic() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// True when `fd` reads end of file within a second.
bool reads_eof(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 1000) <= 0) return false;
  char c;
  return read(fd, &c, 1) == 0;
}

bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A listening socket on the loopback address.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  // The next connection within `seconds`, -1 when none came.
  int accept_within(double seconds) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return -1;
    return accept(fd, nullptr, nullptr);
  }
  std::string line_name() const { return "tcp:127.0.0.1:" + std::to_string(port); }
};

TEST_F(LineDriverTest, TcpConnectsOnInitialisationAndDtrDropClosesIt) {
  Listener server;
  use_line(server.line_name());
  ASSERT_EQ(line_init_extended(0), kDriverSignature);
  int peer = server.accept_within(2.0);
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(carrier());
  send("hello");
  line_push();
  EXPECT_EQ(far_read(peer, 5), "hello");
  ASSERT_EQ(write(peer, "back", 4), 4);
  EXPECT_EQ(take(4), "back");

  send("bye");
  line_dtr(0, 0);
  EXPECT_EQ(far_read(peer, 3), "bye");  // what was queued went out before the hang-up
  EXPECT_TRUE(reads_eof(peer));
  EXPECT_FALSE(carrier());
  close(peer);

  // Raising DTR again calls again, as a modem is ready again after DTR returns.
  line_dtr(0, 1);
  peer = server.accept_within(2.0);
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(carrier());
  send("again");
  line_push();
  EXPECT_EQ(far_read(peer, 5), "again");
  close(peer);
}

bool no_delay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

// A TCP line sends what it is given at once (no Nagle): the driver's own
// connection and one handed in as fd:, which also counts as a socket line.
TEST_F(LineDriverTest, TcpLinesSendWithoutDelayAndAreSocketLines) {
  Listener server;
  use_line(server.line_name());
  ASSERT_EQ(line_init(0), kDriverSignature);
  int peer = server.accept_within(2.0);
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(no_delay(line_driver.in_fd));
  EXPECT_TRUE(line_is_socket());
  line_exit();
  close(peer);

  int handed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(handed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  peer = server.accept_within(2.0);
  ASSERT_GE(peer, 0);
  ASSERT_FALSE(no_delay(handed));
  use_line("fd:" + std::to_string(handed));
  ASSERT_EQ(line_init(0), kDriverSignature);
  EXPECT_TRUE(no_delay(handed));
  EXPECT_TRUE(line_is_socket());
  line_exit();
  close(peer);
  close(handed);
}

TEST_F(LineDriverTest, OnlySocketsAreSocketLines) {
  use_pipes();
  ASSERT_EQ(line_init(0), kDriverSignature);
  EXPECT_FALSE(line_is_socket());
  line_exit();
  close_far();
  use_socket();
  EXPECT_FALSE(line_is_socket());  // not open yet
  ASSERT_EQ(line_init(0), kDriverSignature);
  EXPECT_TRUE(line_is_socket());
}

TEST_F(LineDriverTest, TcpInitialisingAgainKeepsTheConnection) {
  Listener server;
  use_line(server.line_name());
  ASSERT_EQ(line_init(0), kDriverSignature);
  int peer = server.accept_within(2.0);
  ASSERT_GE(peer, 0);
  int fd = line_driver.in_fd;
  ASSERT_EQ(line_init_extended(0), kDriverSignature);
  EXPECT_EQ(line_driver.in_fd, fd);
  EXPECT_LT(server.accept_within(0.2), 0);
  EXPECT_TRUE(carrier());
  close(peer);
}

TEST_F(LineDriverTest, TcpFarEndClosingIsCarrierLossThatDtrDoesNotUndo) {
  Listener server;
  use_line(server.line_name());
  ASSERT_EQ(line_init(0), kDriverSignature);
  int peer = server.accept_within(2.0);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(peer, "last", 4), 4);
  close(peer);
  EXPECT_EQ(take(4), "last");  // what came before the hang-up is still read
  EXPECT_TRUE(carrier_becomes(false));
  line_dtr(0, 1);
  EXPECT_LT(server.accept_within(0.2), 0);
  EXPECT_FALSE(carrier());
}

TEST_F(LineDriverTest, TcpWithNothingListeningRefusesInitialisation) {
  int port;
  {
    Listener gone;
    port = gone.port;
  }
  use_line("tcp:127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(line_init_extended(0), 0);
  EXPECT_EQ(line_init(0), 0);
  EXPECT_FALSE(carrier());
  line_transmit(0, 'x');  // goes nowhere, and nothing breaks
  EXPECT_EQ(line_receive(0), 0);
}

TEST_F(LineDriverTest, ExtendedInitialisationCanBeRefused) {
  use_socket();
  line_driver.accept_extended = false;
  EXPECT_EQ(line_init_extended(0), 0);
  EXPECT_FALSE(line_driver.active);
  EXPECT_EQ(line_init(0), kDriverSignature);
}

// The lines the kind tests run on: a socket and a pair of pipes handed in
// (fd:), a pseudo-terminal (a device).
struct LineSetup {
  const char* name;
  void (LineDriverTest::*use)();
};
void PrintTo(const LineSetup& s, std::ostream* os) { *os << s.name; }

struct LineDriverKind : LineDriverTest, ::testing::WithParamInterface<LineSetup> {
  void use_kind() { (this->*GetParam().use)(); }
  bool on_socket() const { return GetParam().use == &LineDriverTest::use_socket; }
};

TEST_P(LineDriverKind, CarrierLastsUntilTheFarEndHangsUp) {
  use_kind();
  ASSERT_EQ(line_init(0), kDriverSignature);
  EXPECT_TRUE(carrier());
  ASSERT_EQ(write(far_out, "ab", 2), 2);
  EXPECT_EQ(take(2), "ab");
  close_far();
  EXPECT_TRUE(carrier_becomes(false));
  EXPECT_EQ(idle_line_fd, -1);  // an ended line no longer wakes the waits
}

TEST_P(LineDriverKind, HangUpIsSeenWhileReceivedBytesWait) {
  use_kind();
  ASSERT_EQ(line_init(0), kDriverSignature);
  ASSERT_EQ(write(far_out, "abc", 3), 3);
  EXPECT_EQ(take(1), "a");
  close_far();
  EXPECT_TRUE(carrier_becomes(false));
  EXPECT_EQ(take(2), "bc");  // what came before the hang-up is still there
}

TEST_P(LineDriverKind, DtrHangsUpOnlyASocket) {
  use_kind();
  ASSERT_EQ(line_init(0), kDriverSignature);
  line_dtr(0, 0);
  line_dtr(0, 1);
  bool socket = on_socket();
  EXPECT_EQ(carrier(), !socket);
  EXPECT_EQ(reads_eof(far_in), socket);
  EXPECT_FALSE(line_driver.modem_lines);
}

TEST_P(LineDriverKind, ManyBytesKeepTheirOrderThroughAFullLine) {
  use_kind();
  ASSERT_EQ(line_init(0), kDriverSignature);
  const size_t n = 300000;  // more than any kernel buffer of the line holds
  std::string got;
  std::thread reader([&] {
    os_sleep(0.2);  // the driver's buffer and the kernel's fill up meanwhile
    got = far_read(far_in, n, 20.0);
  });
  for (size_t i = 0; i < n; ++i) line_transmit(0, static_cast<uint8_t>(i % 251));
  line_flush();
  reader.join();
  ASSERT_EQ(got.size(), n);
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) wrong += static_cast<uint8_t>(got[i]) != i % 251;
  EXPECT_EQ(wrong, 0u);
}

TEST_P(LineDriverKind, HangupSignalIsALostCarrierWhileTheLineStillWorks) {
  use_kind();
  line_take_hangup_signal();
  ASSERT_EQ(line_init(0), kDriverSignature);
  ASSERT_EQ(write(far_out, "abc", 3), 3);
  EXPECT_EQ(take(1), "a");
  EXPECT_TRUE(carrier());
  ASSERT_EQ(raise(SIGHUP), 0);  // without the handler this ends the test program
  EXPECT_FALSE(carrier());
  EXPECT_EQ(take(2), "bc");  // what came before it can still be read
  send("x");
  line_flush();
  EXPECT_EQ(far_read(far_in, 1, 5.0), "x");
  EXPECT_FALSE(carrier()) << "for the rest of the run";
}

TEST_F(LineDriverTest, IgnoredHangupSignalStaysIgnored) {
  signal(SIGHUP, SIG_IGN);
  line_take_hangup_signal();
  struct sigaction now;
  ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  use_socket();
  ASSERT_EQ(line_init(0), kDriverSignature);
  raise(SIGHUP);
  EXPECT_TRUE(carrier());
}

INSTANTIATE_TEST_SUITE_P(Lines, LineDriverKind,
                         ::testing::Values(LineSetup{"Socket", &LineDriverTest::use_socket},
                                           LineSetup{"Pipes", &LineDriverTest::use_pipes},
                                           LineSetup{"Pty", &LineDriverTest::use_pty}),
                         [](const ::testing::TestParamInfo<LineSetup>& i) { return std::string(i.param.name); });

TEST_F(LineDriverTest, WritingIntoAGonePipeIsALostCarrier) {
  use_pipes();
  ASSERT_EQ(line_init(0), kDriverSignature);
  close(far_in);
  far_in = -1;
  send("nobody reads this");
  line_flush();
  EXPECT_TRUE(line_driver.output_broken);
  EXPECT_FALSE(carrier());
}

TEST_F(LineDriverTest, PurgeAlsoDropsWhatTheKernelHolds) {
  use_socket();
  ASSERT_EQ(line_init(0), kDriverSignature);
  ASSERT_EQ(write(far_out, "stale", 5), 5);
  os_sleep(0.05);
  line_purge_input(0);
  EXPECT_EQ(line_status(0) & LINE_DATA_READY, 0);
  ASSERT_EQ(write(far_out, "fresh", 5), 5);
  EXPECT_EQ(take(5), "fresh");
}

TEST_F(LineDriverTest, AdoptedTerminalGetsItsModesBack) {
  use_pty();
  struct termios t;
  ASSERT_EQ(tcgetattr(far_in, &t), 0);
  t.c_lflag |= ICANON | ECHO;
  t.c_iflag |= ICRNL;
  cfsetospeed(&t, B2400);
  cfsetispeed(&t, B2400);
  ASSERT_EQ(tcsetattr(far_in, TCSANOW, &t), 0);

  // No initialisation: the first character call takes the line up.
  EXPECT_EQ(line_status(0) & LINE_DATA_READY, 0);
  EXPECT_TRUE(line_driver.adopted);
  ASSERT_EQ(write(far_out, "a\r", 2), 2);
  EXPECT_EQ(take(2), "a\r");  // neither waiting for a line end nor translating CR
  ASSERT_EQ(tcgetattr(far_in, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(cfgetospeed(&t), B2400);  // speed and format stay the host's

  line_deinit(0);
  ASSERT_EQ(tcgetattr(far_in, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  EXPECT_NE(t.c_iflag & ICRNL, 0u);
}

TEST_F(LineDriverTest, LineThatCannotBeOpenedIsTriedOnceUntilTheNextInitialisation) {
  use_line("/nonexistent/tty");
  EXPECT_EQ(line_status(0), LINE_ALWAYS_SET);
  EXPECT_TRUE(line_driver.open_failed);
  use_socket();
  EXPECT_FALSE(carrier());  // not opened again by a character call
  EXPECT_EQ(line_init(0), kDriverSignature);
  EXPECT_TRUE(carrier());
}

TEST_F(LineDriverTest, InheritedDescriptorsGetTheirFlagsBack) {
  use_pipes();
  ASSERT_EQ(line_init(0), kDriverSignature);
  int r = line_driver.in_fd, w = line_driver.out_fd;
  EXPECT_TRUE(nonblocking(r));
  EXPECT_TRUE(nonblocking(w));
  line_deinit(0);
  EXPECT_FALSE(nonblocking(r));
  EXPECT_FALSE(nonblocking(w));
  EXPECT_GE(fcntl(r, F_GETFD), 0);  // the host's descriptors stay open
}

TEST_F(LineDriverTest, HandingTheLineToAChild) {
  use_pipes();
  ASSERT_EQ(line_init(0), kDriverSignature);
  send("ab");
  ASSERT_EQ(write(far_out, "zz", 2), 2);
  os_sleep(0.05);
  ASSERT_TRUE(line_status(0) & LINE_DATA_READY);

  LineChildFds fds = line_hand_to_child(0);
  EXPECT_EQ(fds.dropped, 2u);
  EXPECT_EQ(far_read(far_in, 2), "ab");
  EXPECT_FALSE(nonblocking(fds.in_fd));
  EXPECT_FALSE(nonblocking(fds.out_fd));
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    bool ok = read(fds.in_fd, &c, 1) == 1 && c == 'q' && write(fds.out_fd, "c", 1) == 1;
    _exit(ok ? 0 : 1);
  }
  ASSERT_EQ(write(far_out, "q", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  send("d");  // the next call takes the line back
  EXPECT_TRUE(nonblocking(fds.in_fd));
  line_push();
  EXPECT_EQ(far_read(far_in, 2), "cd");
  ASSERT_EQ(write(far_out, "e", 1), 1);
  EXPECT_EQ(take(1), "e");
}

TEST_F(LineDriverTest, LoneByteGoesOutAtOnceABurstAtTheNextLook) {
  use_socket();
  ASSERT_EQ(line_init(0), kDriverSignature);
  line_status(0);
  line_transmit(0, 0x06);
  EXPECT_EQ(far_read(far_in, 8, 0.05), "\x06");  // nothing else was called
  send("abc");                                   // the same burst: held back
  EXPECT_EQ(far_read(far_in, 8, 0.05), "");
  line_status(0);
  EXPECT_EQ(far_read(far_in, 8, 0.05), "abc");
}

TEST_F(LineDriverTest, WaitWakesWhenTheLineHasInput) {
  use_socket();
  ASSERT_EQ(line_init(0), kDriverSignature);
  std::thread writer([&] {
    os_sleep(0.1);
    EXPECT_EQ(write(far_out, "x", 1), 1);
  });
  double start = os_monotonic();
  os_idle(5.0);
  double took = os_monotonic() - start;
  writer.join();
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(idle_line_buffered);
  EXPECT_EQ(take(1), "x");
  EXPECT_FALSE(idle_line_buffered);
}

// A silent line keeps a wait blocked for its whole time; on a device whose
// carrier is a modem line, which wakes no poll(), the wait comes back soon
// so that its caller looks at the carrier.
TEST_F(LineDriverTest, WaitOnASilentLineEndsAtItsTimeOrToLookAtTheCarrier) {
  use_socket();
  ASSERT_EQ(line_init(0), kDriverSignature);
  double start = os_monotonic();
  os_idle(0.3);
  EXPECT_GE(os_monotonic() - start, 0.29);
  line_driver.modem_lines = true;
  start = os_monotonic();
  os_idle(3.0);
  EXPECT_LT(os_monotonic() - start, 1.5);
  line_driver.modem_lines = false;
}

TEST_F(LineDriverTest, WaitMovesPendingOutput) {
  use_socket();
  ASSERT_EQ(line_init(0), kDriverSignature);
  send("queued");
  os_idle(0.01);
  EXPECT_EQ(far_read(far_in, 6, 0.1), "queued");
}

TEST_F(LineDriverTest, WaitEndsWhenTheLineEndsThenBlocksForItsTime) {
  use_socket();
  ASSERT_EQ(line_init(0), kDriverSignature);
  std::thread closer([&] {
    os_sleep(0.1);
    close_far();
  });
  double start = os_monotonic();
  os_idle(5.0);  // the end wakes it: the caller finds the carrier gone at once
  double took = os_monotonic() - start;
  closer.join();
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(line_status(0) & LINE_CARRIER, 0);
  for (int i = 0; i < 3; ++i) {
    double start = os_monotonic();
    os_idle(0.1);
    EXPECT_GE(os_monotonic() - start, 0.09);  // slept, not returned at once
  }
}

}  // namespace
