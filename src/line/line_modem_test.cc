/*
 * Tests the modem: line against a real TCP listener on the loopback address, and the parsing of
 * its name. The fixture writes a one-entry phone book that leads to the listener and opens COM1 on
 * it. A test then plays both sides: commands and data go in through the serial port calls, while
 * the accepted socket `far` is the partner. The modem answers from a thread of its own, so the
 * readers poll with a time limit instead of expecting bytes at once.
 */
#include "line/line_modem.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "line/serial_port.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/os/test_support.h"

namespace {

// A rate is split off only when nothing but digits follows the last comma, so "a,b/PHONE.TXT" and
// "PHONE.TXT," stay whole as paths. 299 is below the lowest rate; 1000000 has seven digits and is
// refused before it is converted.
TEST(ModemLineName, TakesAPathAndARate) {
  struct Case {
    const char* rest;
    int ok;
    const char* book;
    uint32_t rate;
  } cases[] = {
      {"/srv/bbs/PHONE.TXT", 1, "/srv/bbs/PHONE.TXT", 19200},
      {"PHONE.TXT,9600", 1, "PHONE.TXT", 9600},
      {"a,b/PHONE.TXT", 1, "a,b/PHONE.TXT", 19200},
      {"PHONE.TXT,", 1, "PHONE.TXT,", 19200},
      {"PHONE.TXT,299", 0, "PHONE.TXT", 19200},
      {"PHONE.TXT,1000000", 0, "PHONE.TXT,1000000", 19200},
      {"", 0, "", 19200},
      {",9600", 0, "", 9600},
  };
  for (const Case& c : cases) {
    std::string book;
    uint32_t rate = 0;
    EXPECT_EQ(modem_line_name(c.rest, &book, &rate), c.ok) << c.rest;
    // Refused names have their outputs written too (",9600" leaves an empty book and the rate
    // 9600), so these are compared only on success.
    if (c.ok) {
      EXPECT_EQ(book, c.book) << c.rest;
      EXPECT_EQ(rate, c.rate) << c.rest;
    }
  }
}

// COM1 as a modem: line whose book sends 555-0002 to a listener of the test.
class ModemLineTest : public testing::Test {
 protected:
  TempDir dir;
  // `far` is the accepted end of the latest call. A test that closes it sets it to -1, or dial()
  // and TearDown would close the same number again.
  int listener = -1, far = -1;

  void SetUp() override {
    call = {};
    port = {};
    line_driver = {};
    unsetenv("BBS");
    // From here on `port` is the listener's TCP port and hides the object cleared above. The book
    // needs this number, and both book and variable must be in place before com_open.
    int port = 0;
    listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    write_file(dir / "book", "212-555-0002 tcp:127.0.0.1:" + std::to_string(port) + "\n");
    setenv("QUOR_COM1", ("modem:" + dir / "book").c_str(), 1);
    call.calling_out = 1;
    com_open(1);
    ASSERT_TRUE(line_driver.active) << line_driver.open_error;
  }
  void TearDown() override {
    line_exit();
    if (far >= 0) close(far);
    close(listener);
  }

  // Hides the socket call of the same name, which is why the tests write ::send for the partner's
  // side.
  void send(const std::string& text) {
    com_put_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    line_flush();
  }
  // What the modem says until `until` has come (or a few seconds passed).
  std::string read_until(const std::string& until) {
    std::string got;
    const double end = os_monotonic() + 5;
    while (got.find(until) == std::string::npos && os_monotonic() < end) {
      com_status();
      uint8_t buf[256];
      size_t k = com_get_buffered(buf, sizeof buf);
      got.append(reinterpret_cast<char*>(buf), k);
      if (k == 0) usleep(2000);
    }
    // After a timeout this is whatever did come, so a failed comparison shows it.
    return got;
  }
  std::string far_reads(size_t n) {
    std::string got;
    const double end = os_monotonic() + 5;
    while (got.size() < n && os_monotonic() < end) {
      struct pollfd p = {far, POLLIN, 0};
      poll(&p, 1, 20);
      char buf[256];
      ssize_t r = recv(far, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0) break;
      if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // A recv of 0 is the end of the stream. Unread data would give 1 instead, so a test first reads
  // what it expects.
  bool far_ended() {
    struct pollfd p = {far, POLLIN, 0};
    char c;
    return poll(&p, 1, 3000) == 1 && recv(far, &c, 1, 0) == 0;
  }
  void dial() {
    send("ATE0S12=5D1-212-555-0002\r");
    const std::string answer = read_until("CONNECT 19200\r\n");
    // Echoed the first time only: E0 stays.
    EXPECT_TRUE(answer == "ATE0S12=5D1-212-555-0002\r\r\nCONNECT 19200\r\n" || answer == "\r\nCONNECT 19200\r\n")
        << answer;
    if (far >= 0) close(far);
    // The kernel completes connections into the listen queue, so CONNECT can arrive before this
    // accept.
    far = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(far, 0);
    EXPECT_EQ(com_carrier(), 1);
    EXPECT_TRUE(connection_sends_at_once());
  }
  // The modem's connection (this process's socket whose peer is `far`) has
  // TCP_NODELAY: its bytes never wait for the acknowledgement of those before.
  bool connection_sends_at_once() {
    struct sockaddr_storage theirs = {};
    socklen_t theirs_len = sizeof theirs;
    if (getsockname(far, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) return false;
    for (const std::string& name : names_in("/proc/self/fd")) {
      const int fd = std::stoi(name);
      struct sockaddr_storage peer = {};
      socklen_t len = sizeof peer;
      if (fd == far || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || len != theirs_len ||
          memcmp(&peer, &theirs, len) != 0)
        continue;
      int on = 0;
      len = sizeof on;
      return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
    }
    return false;
  }
};

TEST_F(ModemLineTest, EscapeAndAthEndTheCall) {
  dial();
  send("AT\r\x01\x01\x01");  // data: no silence before the escape characters
  EXPECT_EQ(far_reads(6), "AT\r\x01\x01\x01");
  ASSERT_EQ(::send(far, "back", 4, 0), 4);
  EXPECT_EQ(read_until("back"), "back");
  usleep(150000);  // S12=5: a tenth of a second of silence around the escape
  send("\x01\x01\x01");
  EXPECT_EQ(read_until("OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(com_carrier(), 1);  // back to commands with the call up
  send("ATH\r");
  EXPECT_EQ(read_until("OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(com_carrier(), 0);
  // The escape characters went to the partner as data too; they must be read before far_ended,
  // which takes one byte and expects none.
  EXPECT_EQ(far_reads(3), "\x01\x01\x01");
  EXPECT_TRUE(far_ended());
}

TEST_F(ModemLineTest, TheFarSideLeavingGivesNoCarrierAlsoAfterTheEscape) {
  // Online, the modem polls the connection for input; after the escape it polls for the hang-up
  // alone. Each way has to notice the close.
  for (bool escaped : {false, true}) {
    dial();
    if (escaped) {
      usleep(150000);
      send("\x01\x01\x01");
      EXPECT_EQ(read_until("OK\r\n"), "\r\nOK\r\n");
    }
    close(far);
    far = -1;
    EXPECT_EQ(read_until("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n") << escaped;
    EXPECT_EQ(com_carrier(), 0);
  }
}

TEST_F(ModemLineTest, DtrLowEndsTheCallAndTheModemDialsAgain) {
  dial();
  com_set_dtr(0);
  // No waiting is needed: lowering DTR blocks until the modem thread acknowledges, which it does
  // after clearing the carrier.
  EXPECT_EQ(com_carrier(), 0);
  EXPECT_TRUE(far_ended());
  com_set_dtr(1);
  dial();
  ASSERT_EQ(::send(far, "x", 1, 0), 1);
  EXPECT_EQ(read_until("x"), "x");
}

TEST_F(ModemLineTest, AnExternalProgramGetsThePlainStream) {
  dial();
  const LineChildFds child = line_hand_to_child(0);
  ASSERT_GE(child.in_fd, 0);
  // The lengths are given because both strings hold a NUL. 0xff, special to telnet, has to pass
  // unchanged on a tcp: call.
  const std::string up("\xff\x01\r\n\0up", 7), down("\0\xff\r\rdown", 8);
  ASSERT_EQ(write(child.out_fd, up.data(), up.size()), 7);
  EXPECT_EQ(far_reads(7), up);
  ASSERT_EQ(::send(far, down.data(), down.size(), 0), 8);
  std::string got(8, '\0');
  size_t n = 0;
  while (n < 8) {
    ssize_t r = read(child.in_fd, &got[n], 8 - n);
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  EXPECT_EQ(got, down);
}

}  // namespace
