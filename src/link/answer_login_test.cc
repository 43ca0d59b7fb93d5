#include "link/answer_login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "line/received_text.h"
#include "link/link_strings.h"
#include "os/console.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/line/test_line.h"
#include "support/os/line_pump.h"

namespace {

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The answering side at a tenth of its real times: 2 s limit, resend every 0.6 s.
class AnswerLogin : public testing::Test {
 protected:
  TestLine line;
  std::string console;
  std::string seen;  // what the caller's end received
  void SetUp() override {
    line.open_port();
    call.calling_out = 0;
    memset(received_text, 0, sizeof received_text);
    received_len = 0;
    answer_login_times = {2.0, 0.6};
    console_capture = &console;
  }
  void TearDown() override { console_capture = nullptr; }
  void listen(double seconds) { seen += lab_read(line.peer, 0, "", seconds).bytes; }
  void say(const std::string& text) { lab_write_all(line.peer, text, 2.0); }
};

TEST_F(AnswerLogin, LateNetRespGetsTheStartBytes) {
  PeerThread peer([&] {
    listen(1.0);
    say(NET_RESP);
    listen(0.3);
  });
  EXPECT_EQ(answer_handshake(), 1);
  line_flush();  // the next stage's waits would move the start bytes out
  peer.thread.join();
  EXPECT_EQ(console, "Waiting for NET_RESP... Got it.\n(connected)\n\n");
  EXPECT_EQ(call.link_stage, 4);
  EXPECT_EQ(call.carrier_lost, 0);
  EXPECT_EQ(seen, std::string(NET_IDENT) + NET_IDENT + "\x02\x02\x02");
}

TEST_F(AnswerLogin, NetRespSplitOverSeveralReadsIsFound) {
  answer_login_times.limit = 0.6;
  PeerThread peer([&] {
    listen(0.1);
    const std::string resp = NET_RESP;
    for (size_t at = 0; at < resp.size(); at += 5) {
      say("xx" + resp.substr(at, 5));  // noise between the pieces is fine too
      listen(0.05);
    }
    listen(0.2);
  });
  EXPECT_EQ(answer_handshake(), 0);  // the noise broke the string
  peer.thread.join();

  TestLine again;
  again.open_port();
  call.calling_out = 0;
  received_len = 0;
  answer_login_times.limit = 2.0;
  PeerThread clean([&] {
    const std::string resp = NET_RESP;
    for (size_t at = 0; at < resp.size(); at += 5) {
      lab_write_all(again.peer, resp.substr(at, 5), 1.0);
      lab_read(again.peer, 0, "", 0.05);
    }
  });
  EXPECT_EQ(answer_handshake(), 1);
}

TEST_F(AnswerLogin, NoNetRespHangsUpAfterTheLimit) {
  PeerThread peer([&] { listen(2.5); });
  EXPECT_EQ(answer_handshake(), 0);
  peer.thread.join();
  EXPECT_EQ(console, "Waiting for NET_RESP... <TIMEOUT>\nNo connection.  Hanging up.\n");
  EXPECT_EQ(call.link_stage, 0);
  EXPECT_EQ(call.carrier_lost, 1);
  // At 0 s and then about every 0.6 s within 2 s.
  EXPECT_EQ(count(seen, NET_IDENT), 4u) << seen.size();
}

TEST_F(AnswerLogin, EndlessTextEndsAtTheLimit) {
  // Never NET_RESP, only ever more text, some of it nearly NET_RESP: the wait
  // only looks at what has arrived, so the limit holds.
  const std::string resp = NET_RESP;
  const std::string text = std::string(300, 'x') + resp.substr(0, resp.size() - 1);
  std::atomic<bool> stop{false};
  PeerThread peer([&] {
    while (!stop) {
      lab_write_all(line.peer, text, 0.1);
      listen(0.001);
    }
  });
  const double started = os_monotonic();
  EXPECT_EQ(answer_handshake(), 0);
  const double took = os_monotonic() - started;
  stop = true;
  peer.thread.join();
  EXPECT_EQ(console, "Waiting for NET_RESP... <TIMEOUT>\nNo connection.  Hanging up.\n");
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 3.0);
}

TEST_F(AnswerLogin, CallerHangingUpEndsTheWait) {
  PeerThread peer([&] {
    listen(0.1);
    line.hang_up();
  });
  EXPECT_EQ(answer_handshake(), 0);
  peer.thread.join();
  EXPECT_EQ(console, "Waiting for NET_RESP... <HANGUP>\nNo connection.  Hanging up.\n");
  EXPECT_EQ(call.carrier_lost, 1);
}

}  // namespace
