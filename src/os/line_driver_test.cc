#include "os/line_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "os/idle.h"
#include "os/os_clock.h"

namespace {

// Kinds of the test's own: a line is one end of a socket pair whose other end
// the test holds; the kind notes how it was opened, and its DTR answers what
// the test asks for. A line opened as "early"/"late" holds "hi" from its
// opening, which its descriptor does not announce, and says so (or not).
struct PairLine {
  int fd = -1;
  LineDtrEffect dtr = LINE_DTR_KEPT;
  std::string held;
  bool says_early = false;
};
struct Opened {
  const char* prefix = nullptr;
  std::string rest;
  bool adopt = false;
  int far = -1;
  PairLine* line = nullptr;
};
Opened opened;

template <const char* Prefix>
void* pair_open(const char* rest, bool adopt, std::string& error) {
  int sv[2];
  if (std::string(rest) == "refused" || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    error = "refused here";
    return nullptr;
  }
  opened = {Prefix, rest, adopt, sv[1], new PairLine};
  opened.line->fd = sv[0];
  if (opened.rest == "early" || opened.rest == "late") opened.line->held = "hi";
  opened.line->says_early = opened.rest == "early";
  return opened.line;
}
PairLine& as_pair(void* line) { return *static_cast<PairLine*>(line); }
ssize_t pair_read(void* line, uint8_t* p, size_t n) {
  PairLine& l = as_pair(line);
  if (l.held.empty()) return recv(l.fd, p, n, MSG_DONTWAIT);
  const size_t k = std::min(n, l.held.size());
  memcpy(p, l.held.data(), k);
  l.held.erase(0, k);
  return static_cast<ssize_t>(k);
}
ssize_t pair_write(void* line, const uint8_t* p, size_t n) {
  return send(as_pair(line).fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
}
size_t pair_unsent(void*) { return 0; }
LineFacts pair_facts(void* line) {
  LineFacts f;
  f.in_fd = f.out_fd = as_pair(line).fd;
  f.early_input = as_pair(line).says_early;
  return f;
}
uint8_t pair_status(void*, bool) { return LINE_CARRIER; }
LineDtrEffect pair_dtr(void* line, bool, bool) { return as_pair(line).dtr; }
LineChildFds pair_lend(void* line) { return {as_pair(line).fd, as_pair(line).fd, 0}; }
void pair_take_back(void*, std::vector<uint8_t>&) {}
void pair_close(void* line) {
  close(as_pair(line).fd);
  delete &as_pair(line);
}

constexpr char kShort[] = "p:";
constexpr char kLong[] = "pa:";
const LineKindOps short_kind = {kShort,      pair_open<kShort>, pair_read, pair_write,     pair_unsent, pair_facts,
                                pair_status, pair_dtr,          pair_lend, pair_take_back, pair_close};
const LineKindOps long_kind = {kLong,       pair_open<kLong>, pair_read, pair_write,     pair_unsent, pair_facts,
                               pair_status, pair_dtr,         pair_lend, pair_take_back, pair_close};

struct LineKindRegistry : ::testing::Test {
  void SetUp() override {
    line_driver = {};
    opened = {};
    line_register_kind(&short_kind);
    line_register_kind(&long_kind);
  }
  void TearDown() override {
    line_exit();
    if (opened.far >= 0) close(opened.far);
    unsetenv("QUOR_COM1");
  }
  std::string take(size_t n) {
    std::string got;
    const double end = os_monotonic() + 2.0;
    while (got.size() < n && os_monotonic() < end)
      if (line_status(0) & LINE_DATA_READY) got.push_back(static_cast<char>(line_receive(0)));
    return got;
  }
};

TEST_F(LineKindRegistry, TheLongestPrefixPicksTheKindAndGetsTheRest) {
  const struct {
    const char* value;
    const char* prefix;  // null: no kind takes it
    const char* rest;
  } cases[] = {{"pa:x:1", kLong, "x:1"}, {"p:pa:", kShort, "pa:"}, {"p:", kShort, ""}, {"q:1", nullptr, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    opened = {};
    setenv("QUOR_COM1", c.value, 1);
    EXPECT_EQ(line_init(0), c.prefix ? kDriverSignature : 0);
    EXPECT_EQ(opened.prefix, c.prefix);
    if (c.prefix) {
      EXPECT_EQ(opened.rest, c.rest);
    } else {
      EXPECT_EQ(line_driver.open_error, std::string("no line kind takes \"") + c.value + "\"");
    }
    line_exit();
    if (opened.far >= 0) close(opened.far);
    opened.far = -1;
  }
}

TEST_F(LineKindRegistry, RegisteringAPrefixAgainReplacesItsKind) {
  LineKindOps other = short_kind;
  other.open = pair_open<kLong>;  // notes the other prefix
  line_register_kind(&other);
  setenv("QUOR_COM1", "p:1", 1);
  ASSERT_EQ(line_init(0), kDriverSignature);
  EXPECT_EQ(opened.prefix, kLong);
  line_exit();
  line_register_kind(&short_kind);
}

TEST_F(LineKindRegistry, AKindThatRefusesLeavesTheErrorItGave) {
  setenv("QUOR_COM1", "p:refused", 1);
  EXPECT_EQ(line_init(0), 0);
  EXPECT_EQ(line_driver.open_error, "refused here");
  EXPECT_TRUE(line_driver.open_failed);
}

// What a kind took in while it opened is taken into the driver's buffer at
// once when the kind says it holds such input (the waits would not see it);
// a kind of plain descriptors gets no read before the program asks.
TEST_F(LineKindRegistry, InputFromTheOpeningIsTakenWhenTheKindSaysSo) {
  for (const char* rest : {"early", "late"}) {
    SCOPED_TRACE(rest);
    setenv("QUOR_COM1", (std::string("p:") + rest).c_str(), 1);
    ASSERT_EQ(line_init(0), kDriverSignature);
    const bool early = std::string(rest) == "early";
    EXPECT_EQ(idle_line_buffered, early);
    EXPECT_EQ(opened.line->held.empty(), early);
    EXPECT_EQ(take(2), "hi");
    line_exit();
    close(opened.far);
    opened.far = -1;
  }
}

// A line taken up by its first character call is adopted (the host opened
// it); one initialised is the program's own. The bytes go through the kind.
TEST_F(LineKindRegistry, BytesMoveThroughTheKindOfAnAdoptedOrInitialisedLine) {
  setenv("QUOR_COM1", "p:1", 1);
  for (bool adopt : {true, false}) {
    SCOPED_TRACE(adopt ? "adopted" : "initialised");
    if (adopt) {
      line_status(0);  // the first character call takes the line up
    } else {
      ASSERT_EQ(line_init(0), kDriverSignature);
    }
    ASSERT_EQ(write(opened.far, "ab", 2), 2);
    EXPECT_EQ(take(2), "ab");
    EXPECT_EQ(opened.adopt, adopt);
    line_transmit(0, 'z');
    char c = 0;
    EXPECT_EQ(read(opened.far, &c, 1), 1);
    EXPECT_EQ(c, 'z');
    line_exit();
    close(opened.far);
    opened.far = -1;
  }
}

// What the kind says a DTR change did: a hang-up drops what was received
// and not taken; a line ended for good reads and writes no more, and no
// carrier shows until a raise makes it fresh.
TEST_F(LineKindRegistry, TheDriverFollowsWhatDtrDid) {
  setenv("QUOR_COM1", "p:1", 1);
  ASSERT_EQ(line_init(0), kDriverSignature);
  const struct {
    LineDtrEffect effect;
    bool on;
    bool input_kept;
    bool carrier;
  } cases[] = {{LINE_DTR_KEPT, false, true, true},
               {LINE_DTR_HUNG_UP, false, false, true},
               {LINE_DTR_ENDED, false, false, false},
               {LINE_DTR_FRESH, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effect);
    ASSERT_EQ(write(opened.far, "x", 1), 1);
    const double end = os_monotonic() + 2.0;
    while (!line_driver.input_ended && !(line_status(0) & LINE_DATA_READY) && os_monotonic() < end) os_sleep(0.001);
    opened.line->dtr = c.effect;
    line_dtr(0, c.on);
    EXPECT_EQ((line_status(0) & LINE_DATA_READY) != 0, c.input_kept);
    EXPECT_EQ((line_status(0) & LINE_CARRIER) != 0, c.carrier);
    line_purge_input(0);
  }
}

TEST(LineName, StandardStreamsAsTheLine) {
  struct Case {
    const char* value;
    bool stdio;
  } cases[] = {{"fd:0", true},   {"fd:1", true},     {"fd:0,1", true},      {"fd:5,1", true},
               {"fd:0,7", true}, {"fd:3", false},    {"fd:3,4", false},     {"fd:", false},
               {"fd:1x", false}, {"tcp:h:1", false}, {"/dev/ttyS0", false}, {"fd:10", false}};
  for (const Case& c : cases) EXPECT_EQ(line_names_stdio(c.value), c.stdio) << c.value;
}

}  // namespace
