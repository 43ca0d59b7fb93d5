#include "line/line_telnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "line/endpoint.h"
#include "line/serial_port.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/line/telnet_test_server.h"
#include "support/os/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Data that the telnet protocol must carry untouched: runs of FFh, CR, LF,
// NUL and what looks like commands.
Bytes awkward_bytes(size_t n, uint32_t seed) {
  static const Bytes kPieces[] = {{0xFF}, {0xFF, 0xFF}, {13}, {13, 0}, {13, 10}, {10, 13}, {0, 0}, {0xFF, 0xFB, 1}};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    if (rng() % 3 == 0) {
      const Bytes& p = kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
      out.insert(out.end(), p.begin(), p.end());
    } else {
      out.push_back(static_cast<uint8_t>(rng()));
    }
  }
  out.resize(n);
  return out;
}

struct KindCase {
  const char* name;
  TelnetServerSettings settings;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// COM1 as a telnet: line to the tests' server; the test holds the far system.
struct TelnetLineTest : ::testing::TestWithParam<KindCase> {
  TelnetTestServer server;
  int far = -1;

  void SetUp() override {
    call = {};
    port = {};
    line_driver = {};
    unsetenv("BBS");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    far = sv[1];
    ASSERT_TRUE(telnet_server_start(server, sv[0], GetParam().settings));
    setenv("QUOR_COM1", ("telnet:127.0.0.1:" + std::to_string(server.port)).c_str(), 1);
    call.calling_out = 1;
  }
  void TearDown() override {
    line_exit();
    if (far >= 0) close(far);
  }

  // Moves `up` from the program to the far system and `down` the other way
  // at once; what each end got.
  void exchange(const Bytes& up, const Bytes& down, Bytes& got_up, Bytes& got_down) {
    size_t sent_up = 0, sent_down = 0;
    const double end = os_monotonic() + 30;
    while ((got_up.size() < up.size() || got_down.size() < down.size()) && os_monotonic() < end) {
      if (sent_up < up.size()) {
        const size_t n = std::min<size_t>(3000, up.size() - sent_up);
        com_put_bytes(up.data() + sent_up, n);
        sent_up += n;
      }
      struct pollfd p = {far, static_cast<short>(POLLIN | (sent_down < down.size() ? POLLOUT : 0)), 0};
      poll(&p, 1, 5);
      if ((p.revents & POLLOUT) && sent_down < down.size()) {
        const ssize_t w = send(far, down.data() + sent_down, std::min<size_t>(4000, down.size() - sent_down),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) sent_down += static_cast<size_t>(w);
      }
      uint8_t buf[8192];
      const ssize_t r = recv(far, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) got_up.insert(got_up.end(), buf, buf + r);
      com_status();
      size_t k;
      while ((k = com_get_buffered(buf, sizeof buf)) > 0) got_down.insert(got_down.end(), buf, buf + k);
    }
  }
};

TEST_P(TelnetLineTest, CarriesEveryByteBothWaysAndHangsUpOnDtr) {
  const double start = os_monotonic();
  com_open(1);
  const double opened = os_monotonic() - start;
  ASSERT_TRUE(line_driver.active) << line_driver.open_error;
  EXPECT_LT(opened, kTelnetSettleSeconds);  // the tests' server answers at once: no wait for the bound
  int no_delay = 0;
  socklen_t len = sizeof no_delay;
  ASSERT_EQ(getsockopt(line_driver.in_fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &len), 0);
  EXPECT_NE(no_delay, 0);  // its bytes never wait for the server's acknowledgement of those before
  // The server has our answers to its own requests too (its thread notes them a moment later).
  for (int i = 0; i < 100 && !telnet_server_log(server).settled; ++i) usleep(10000);
  EXPECT_TRUE(telnet_server_log(server).settled);
  EXPECT_EQ(com_carrier(), 1);

  const Bytes up = awkward_bytes(200000, 1), down = awkward_bytes(200000, 2);
  Bytes got_up, got_down;
  exchange(up, down, got_up, got_down);
  EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size();
  EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size();

  com_set_dtr(0);
  EXPECT_EQ(com_carrier(), 0);
  const double end = os_monotonic() + 5;
  while (!telnet_server_log(server).ended && os_monotonic() < end) usleep(10000);
  EXPECT_TRUE(telnet_server_log(server).ended);
}

// An external program gets plain bytes on the descriptors it is lent; what
// came for it that it did not read is the line's again afterwards, in order.
TEST_P(TelnetLineTest, LendsPlainBytesAndGivesBackWhatTheProgramLeft) {
  com_open(1);
  ASSERT_TRUE(line_driver.active) << line_driver.open_error;
  const LineChildFds child = line_hand_to_child(0);
  ASSERT_GE(child.in_fd, 0);

  const Bytes from_child = awkward_bytes(50000, 3), to_child = awkward_bytes(30000, 4);
  ASSERT_EQ(write(child.out_fd, from_child.data(), from_child.size()), static_cast<ssize_t>(from_child.size()));
  ASSERT_EQ(send(far, to_child.data(), to_child.size(), 0), static_cast<ssize_t>(to_child.size()));
  Bytes got_far, got_child;
  const double end = os_monotonic() + 10;
  while ((got_far.size() < from_child.size() || got_child.size() < 10000) && os_monotonic() < end) {
    struct pollfd p[2] = {{far, POLLIN, 0}, {child.in_fd, POLLIN, 0}};
    poll(p, 2, 20);
    uint8_t buf[8192];
    ssize_t r = recv(far, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) got_far.insert(got_far.end(), buf, buf + r);
    if (got_child.size() < 10000) {
      r = recv(child.in_fd, buf, std::min<size_t>(sizeof buf, 10000 - got_child.size()), MSG_DONTWAIT);
      if (r > 0) got_child.insert(got_child.end(), buf, buf + r);
    }
  }
  EXPECT_TRUE(got_far == from_child) << got_far.size() << " of " << from_child.size();
  ASSERT_EQ(got_child.size(), 10000u);

  // The line back: the rest, once, in order.
  Bytes rest;
  const double until = os_monotonic() + 10;
  while (got_child.size() + rest.size() < to_child.size() && os_monotonic() < until) {
    com_status();
    uint8_t buf[8192];
    const size_t k = com_get_buffered(buf, sizeof buf);
    rest.insert(rest.end(), buf, buf + k);
    if (k == 0) usleep(2000);
  }
  got_child.insert(got_child.end(), rest.begin(), rest.end());
  EXPECT_TRUE(got_child == to_child) << got_child.size() << " of " << to_child.size();
}

INSTANTIATE_TEST_SUITE_P(Kinds, TelnetLineTest,
                         ::testing::Values(KindCase{"Binary", {}},
                                           KindCase{"NvtBothWays",
                                                    {.refuse_binary_in = true, .refuse_binary_out = true}},
                                           KindCase{"NvtTowardUs", {.refuse_binary_out = true}}),
                         [](const ::testing::TestParamInfo<KindCase>& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// What an endpoint that cannot be opened says: the errno a dialer tells a
// refused call from others by, and the system's text.
TEST(Endpoint, OpenErrors) {
  const std::string closed = std::to_string(closed_loopback_port());
  const struct {
    std::string address;
    int error;
    const char* text;
  } kCases[] = {{"tcp:127.0.0.1:" + closed, ECONNREFUSED, "Connection refused"},
                {"telnet:127.0.0.1:" + closed, ECONNREFUSED, "Connection refused"},
                {"telnet:127.0.0.1", EINVAL, "not an address HOST:PORT"},
                {"ssh:127.0.0.1:22", EINVAL, "not a telnet: or tcp: address"}};
  for (const auto& c : kCases) {
    int error = 0;
    std::string text;
    EXPECT_EQ(endpoint_open(c.address, error, text), nullptr) << c.address;
    EXPECT_EQ(error, c.error) << c.address;
    EXPECT_EQ(text, c.text) << c.address;
  }
}

}  // namespace
