#include "link/caller_login.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>

#include "line/received_text.h"
#include "line/serial_port.h"
#include "link/link_strings.h"
#include "os/console.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/line/test_line.h"
#include "support/os/line_pump.h"

namespace {

// The three steps at a tenth of their real length.
CallerLoginTimes short_times() {
  CallerLoginTimes t;
  t.prompt_limit = 1.0;
  t.unix_extension = 1.0;
  t.nudge = 0.05;
  t.carriage_return = 0.7;
  t.ident_limit = 0.6;
  t.confirm_limit = 0.6;
  t.resend = 0.2;
  return t;
}

const std::string kIdent = link_ident_string();
const std::string kFailure = "\nCouldn't access Network account.  Disconnecting.\n";
const std::string kSuccess = "Waiting for NET_IDENT... Got it.\nWaiting for confirmation... Got it.\n(connected)\n\n";

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class CallerLogin : public testing::Test {
 protected:
  TestLine line;
  std::string console;
  void SetUp() override {
    line.open_port();
    memset(received_text, 0, sizeof received_text);
    received_len = 0;
    caller_login_times = short_times();
    console_capture = &console;
  }
  void TearDown() override { console_capture = nullptr; }
  std::string read_until(const std::string& text, double timeout = 2.0) {
    return lab_read(line.peer, 0, text, timeout).bytes;
  }
  void say(const std::string& text) { lab_write_all(line.peer, text, 2.0); }
  // The partner's program from NET_IDENT on: it answers the identification
  // and gives the start signal after NET_RESP.
  void answer_from_ident() {
    read_until(kIdent);
    say(NET_IDENT);
    read_until(NET_RESP);
    say("\x02\x02\x02");
  }
};

TEST_F(CallerLogin, PromptAfterAWhileGetsTheIdentification) {
  std::string before_prompt;
  PeerThread peer([&] {
    before_prompt = lab_read(line.peer, 0, "", 0.3).bytes;
    say("Welcome to the BBS\r\nNN:");
    answer_from_ident();
  });
  EXPECT_EQ(caller_handshake(), 1);
  peer.thread.join();
  EXPECT_EQ(call.link_stage, 4);
  EXPECT_EQ(call.carrier_lost, 0);
  EXPECT_EQ(com_char_ready(), 0);  // the other start bytes are gone
  EXPECT_EQ(console, "Waiting for NN:... Got it.\n" + kSuccess);
  // Nudges about every half (here: twentieth) second, and no CR yet.
  EXPECT_GE(count(before_prompt, "N "), 4u) << before_prompt;
  EXPECT_EQ(before_prompt.find_first_not_of("N "), std::string::npos) << before_prompt;
}

TEST_F(CallerLogin, UnixLoginIsAnsweredOnceAndGivesMoreTime) {
  std::string typed;
  PeerThread peer([&] {
    for (int i = 0; i < 3; ++i) {
      say("\r\nlogin: ");
      typed += lab_read(line.peer, 0, "", 0.1).bytes;
    }
    // Past the first limit of 1.0 s, inside the extended one.
    typed += lab_read(line.peer, 0, "", 1.0).bytes;
    say("NN:");
    answer_from_ident();
  });
  EXPECT_EQ(caller_handshake(), 1);
  peer.thread.join();
  EXPECT_EQ(console, "Waiting for NN:... Got login: prompt (UNIX).\nGot it.\n" + kSuccess);
  EXPECT_EQ(count(typed, LINK_UNIX_ANSWER), 1u);
}

TEST_F(CallerLogin, NoPromptStillIdentifiesBlindly) {
  std::string typed;
  PeerThread peer([&] {
    typed = read_until(kIdent, 3.0);
    say(NET_IDENT);
    read_until(NET_RESP);
    say("noise\x7f\x02");  // bytes before the start byte are dropped
  });
  EXPECT_EQ(caller_handshake(), 1);
  peer.thread.join();
  EXPECT_EQ(console, "Waiting for NN:... <TIMEOUT>\n" + kSuccess);
  EXPECT_EQ(call.link_stage, 4);
  EXPECT_GE(count(typed, "\r"), 2u);  // a CR at 0.7 s and one more in the CR of the identification
}

TEST_F(CallerLogin, NoNetIdentGivesUp) {
  std::string typed;
  PeerThread peer([&] {
    read_until("N ");
    say("NN:");
    typed = lab_read(line.peer, 0, "", 1.0).bytes;
  });
  EXPECT_EQ(caller_handshake(), 0);
  peer.thread.join();
  EXPECT_EQ(call.link_stage, 2);
  EXPECT_EQ(call.carrier_lost, 1);
  EXPECT_EQ(console, "Waiting for NN:... Got it.\nWaiting for NET_IDENT... <TIMEOUT>\n(Giving up...)\n" + kFailure);
  // Sent at once and again every 0.2 s within 0.6 s.
  EXPECT_GE(count(typed, kIdent), 3u);
  EXPECT_LE(count(typed, kIdent), 4u);
}

TEST_F(CallerLogin, NoStartByteTimesOut) {
  std::string typed;
  PeerThread peer([&] {
    read_until("N ");
    say("NN:");
    read_until(kIdent);
    say(NET_IDENT);
    typed = lab_read(line.peer, 0, "", 1.0).bytes;
  });
  EXPECT_EQ(caller_handshake(), 0);
  peer.thread.join();
  EXPECT_EQ(call.link_stage, 3);
  EXPECT_EQ(console,
            "Waiting for NN:... Got it.\nWaiting for NET_IDENT... Got it.\nWaiting for confirmation... <TIMEOUT>\n" +
                kFailure);
  EXPECT_GE(count(typed, NET_RESP), 3u);
}

TEST_F(CallerLogin, StartBytesThatLagAreTakenOffTheLine) {
  PeerThread peer([&] {
    read_until("N ");
    say("NN:");
    read_until(kIdent);
    say(NET_IDENT);
    read_until(NET_RESP);
    for (int i = 0; i < 3; ++i) {
      say("\x02");
      os_sleep(0.05);
    }
    say("\x06");  // what the header phase would wait for
  });
  EXPECT_EQ(caller_handshake(), 1);
  peer.thread.join();
  ASSERT_EQ(com_char_ready(), 1);
  EXPECT_EQ(com_get_char(), 0x06);
}

// A partner that never stops talking and never says what a step waits for:
// each step still ends at its own limit (the first one extended once for
// the UNIX prompt), since the waits only look at what has arrived.
struct FloodCase {
  const char* name;
  int from_step;     // the partner answers properly before this step
  std::string text;  // then sends this over and over
  const char* console;
  double limit;  // the steps' limits from the flood on, in all
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class CallerLoginFlood : public CallerLogin, public testing::WithParamInterface<FloodCase> {};

TEST_P(CallerLoginFlood, EndsAtTheLimits) {
  const FloodCase& c = GetParam();
  std::atomic<bool> stop{false};
  PeerThread peer([&] {
    if (c.from_step > 1) {
      read_until("N ");
      say("NN:");
    }
    if (c.from_step > 2) {
      read_until(kIdent);
      say(NET_IDENT);
    }
    while (!stop) {
      lab_write_all(line.peer, c.text, 0.1);
      lab_read(line.peer, 0, "", 0.001);  // keeps our output moving
    }
  });
  const double started = os_monotonic();
  EXPECT_EQ(caller_handshake(), 0);
  const double took = os_monotonic() - started;
  stop = true;
  peer.thread.join();
  EXPECT_EQ(console, c.console + kFailure);
  EXPECT_GE(took, c.limit);
  EXPECT_LT(took, c.limit + 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CallerLoginFlood,
    testing::Values(FloodCase{"UnixPromptsThenText", 1, "login: " + std::string(500, 'A'),
                              "Waiting for NN:... Got login: prompt (UNIX).\n<TIMEOUT>\nWaiting for NET_IDENT... "
                              "<TIMEOUT>\n(Giving up...)\n",
                              1.0 + 1.0 + 0.6},
                    FloodCase{"TextInsteadOfNetIdent", 2, std::string(1000, 'N') + "\x1b[8m",
                              "Waiting for NN:... Got it.\nWaiting for NET_IDENT... <TIMEOUT>\n(Giving up...)\n", 0.6},
                    FloodCase{"BytesButNoStartByte", 3, std::string(1000, '\x01'),
                              "Waiting for NN:... Got it.\nWaiting for NET_IDENT... Got it.\n"
                              "Waiting for confirmation... <TIMEOUT>\n",
                              0.6}),
    [](const testing::TestParamInfo<FloodCase>& i) { return std::string(i.param.name); });

struct HangupCase {
  const char* name;
  int step;  // the step during which the partner hangs up
  const char* console;
};
void PrintTo(const HangupCase& c, std::ostream* os) { *os << c.name; }

class CallerLoginHangup : public CallerLogin, public testing::WithParamInterface<HangupCase> {};

TEST_P(CallerLoginHangup, EndsTheHandshake) {
  const HangupCase& c = GetParam();
  PeerThread peer([&] {
    read_until("N ");
    if (c.step > 1) {
      say("NN:");
      read_until(kIdent);
    }
    if (c.step > 2) {
      say(NET_IDENT);
      read_until(NET_RESP);
    }
    line.hang_up();
  });
  EXPECT_EQ(caller_handshake(), 0);
  peer.thread.join();
  EXPECT_EQ(call.link_stage, c.step);
  EXPECT_EQ(call.carrier_lost, 1);
  EXPECT_EQ(console, c.console + kFailure);
}

INSTANTIATE_TEST_SUITE_P(Steps, CallerLoginHangup,
                         testing::Values(HangupCase{"Prompt", 1, "Waiting for NN:... <HANGUP>\n"},
                                         HangupCase{"NetIdent", 2,
                                                    "Waiting for NN:... Got it.\nWaiting for NET_IDENT... <HANGUP>\n"},
                                         HangupCase{"Confirmation", 3,
                                                    "Waiting for NN:... Got it.\nWaiting for NET_IDENT... Got it.\n"
                                                    "Waiting for confirmation... "}),
                         [](const testing::TestParamInfo<HangupCase>& i) { return std::string(i.param.name); });

// With the real waits (a resend every 6 s): a partner that says it is busy,
// or hangs up after what it says, ends the handshake at once, not at the
// next resend or limit.
struct EndCase {
  const char* name;
  int step;          // the step in which the partner ends the call
  const char* says;  // what it says then
  bool hangs_up;     // and whether it hangs up after it
  const char* console;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class CallerLoginEnd : public CallerLogin, public testing::WithParamInterface<EndCase> {};

TEST_P(CallerLoginEnd, GivesUpAtOnce) {
  const EndCase& c = GetParam();
  caller_login_times = CallerLoginTimes{};
  std::atomic<double> ended{0};
  PeerThread peer([&] {
    read_until("N ");
    if (c.step > 1) {
      say("NN:");
      read_until(kIdent);
    }
    if (c.step > 2) {
      say(NET_IDENT);
      read_until(NET_RESP);
    }
    ended = os_monotonic();
    say(c.says);
    if (c.hangs_up) line.hang_up();
  });
  EXPECT_EQ(caller_handshake(), 0);
  const double after = os_monotonic() - ended;
  peer.thread.join();
  EXPECT_EQ(call.carrier_lost, 1);
  EXPECT_EQ(call.partner_busy, std::string(c.says).find("All lines are busy") != std::string::npos ? 1 : 0);
  EXPECT_EQ(console, c.console + kFailure);
  EXPECT_LT(after, 1.0);  // not a resend's 6 s
}

const char kBusyLine[] = "\r\nAll lines are busy. Call again later.\r\n";

INSTANTIATE_TEST_SUITE_P(Partners, CallerLoginEnd,
                         testing::Values(EndCase{"BusyBeforeThePrompt", 1, kBusyLine, false,
                                                 "Waiting for NN:... <BUSY>\n"},
                                         EndCase{"BusyAfterTheIdentification", 2, kBusyLine, true,
                                                 "Waiting for NN:... Got it.\nWaiting for NET_IDENT... <BUSY>\n"},
                                         EndCase{"BusyAndTheLineStaysUp", 2, kBusyLine, false,
                                                 "Waiting for NN:... Got it.\nWaiting for NET_IDENT... <BUSY>\n"},
                                         EndCase{"TextThenHangupAfterTheIdentification", 2, "\r\nNo access.\r\n", true,
                                                 "Waiting for NN:... Got it.\nWaiting for NET_IDENT... <HANGUP>\n"},
                                         EndCase{"TextThenHangupBeforeTheStartByte", 3, "\r\nBye.\r\n", true,
                                                 "Waiting for NN:... Got it.\nWaiting for NET_IDENT... Got it.\n"
                                                 "Waiting for confirmation... "}),
                         [](const testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// Identify-only mode ends the process: run it in a child and watch the line.
struct IdentifyCase {
  const char* name;
  const char* text;
  const char* sent;  // what follows the nudges, "" for nothing
};
void PrintTo(const IdentifyCase& c, std::ostream* os) { *os << c.name; }

class IdentifyOnly : public testing::TestWithParam<IdentifyCase> {};

TEST_P(IdentifyOnly, ExitsWithZeroAfterTheNNStep) {
  const IdentifyCase& c = GetParam();
  TestLine line;
  pid_t pid = fork();
  if (pid == 0) {
    std::string console;
    console_capture = &console;
    line.open_port();
    caller_login_times = short_times();
    call.has_identify_text = true;
    call.identify_text = c.text;
    caller_handshake();
    _exit(99);  // not reached: the handshake ends the process
  }
  std::string typed = lab_read(line.peer, 0, "N ", 2.0).bytes;
  lab_write_all(line.peer, "NN:", 1.0);
  EXPECT_EQ(wait_exit_code(pid), 0);
  typed += lab_read(line.peer, 0, "", 0.2).bytes;
  std::string after = typed.substr(typed.find_last_of(' ') + 1);
  EXPECT_EQ(after, c.sent) << typed;
  EXPECT_EQ(typed.find(NET_RESP), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Texts, IdentifyOnly,
                         testing::Values(IdentifyCase{"WithText", "HELLO", "\x18HELLO\r"},
                                         IdentifyCase{"Empty", "", ""}),
                         [](const testing::TestParamInfo<IdentifyCase>& i) { return std::string(i.param.name); });

}  // namespace
