// Whole calls between two real relayer processes over the lab line: the
// caller dials "CON" (or a number through the lab modem), the front door
// hands the call to the answering relayer. Checked are the consoles, the exit
// codes and the callout lists the call leaves. The header phase's faults are
// played by a scripted partner on the same line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "line/block_layer.h"
#include "link/link_strings.h"
#include "support/call/lab_call.h"
#include "support/os/test_support.h"

namespace {

// The password of the first entry of a CALLOUT.NET text; "" when it has none.
std::string password_in(const std::string& path) {
  std::string text = file_text(path);
  size_t open = text.find('"');
  if (open == std::string::npos) return "";
  return text.substr(open + 1, text.find('"', open + 1) - open - 1);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The last line of a console (without its line feed): what the call did.
std::string last_line(const std::string& console) {
  std::string text = console;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

class LinkCall : public testing::Test {
 protected:
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  LabCallSettings settings(const std::vector<std::string>& args = {"-N2", "-PCON"}) {
    LabCallSettings s;
    s.relayer = RELAYER_BIN;
    s.caller_dir = pair.caller.root;
    s.answer_dir = pair.answer.root;
    s.caller_args = args;
    s.line.bit_rate = 115200;
    s.timeout = 60;
    return s;
  }
  // Both sides logged in and exchanged their headers.
  static void expect_through(const LabCallResult& r) {
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.caller.exit_code, 0) << lab_call_report(r);
    EXPECT_TRUE(has(r.caller.output, "(connected)\n\nSending data... Sent.\nWaiting for data... Got it.\n"))
        << lab_call_report(r);
    ASSERT_TRUE(r.door.started) << lab_call_report(r);
    EXPECT_EQ(r.door.answer.exit_code, 0) << lab_call_report(r);
    EXPECT_TRUE(has(r.door.answer.output, "(connected)\n\nWaiting for data... Got it.\nSending data... Sent.\n"))
        << lab_call_report(r);
  }
};

TEST_F(LinkCall, FirstCallAgreesAPasswordAndTheNextUsesIt) {
  LabCallResult r = lab_call(settings());
  expect_through(r);
  EXPECT_TRUE(has(r.caller.output, "\nConnected to @2, Sending: 0k, Receiving: 0k.\n")) << r.caller.output;
  EXPECT_TRUE(has(r.door.answer.output, "\nConnected to @1, Sending: 0k, Receiving: 0k.\n")) << r.door.answer.output;
  EXPECT_GE(r.door.prompts, 1);
  std::string agreed = password_in(callout_path(pair.caller));
  ASSERT_EQ(agreed.size(), 15u) << file_text(callout_path(pair.caller));
  EXPECT_EQ(agreed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << agreed;
  EXPECT_EQ(password_in(callout_path(pair.answer)), agreed);
  // The secret is never shown in clear.
  EXPECT_FALSE(has(r.caller.output, agreed));
  EXPECT_FALSE(has(r.door.answer.output, agreed));

  r = lab_call(settings());
  expect_through(r);
  EXPECT_FALSE(has(r.caller.output + r.door.answer.output, "Wrong password.")) << lab_call_report(r);
  EXPECT_EQ(password_in(callout_path(pair.caller)), agreed);
  EXPECT_EQ(password_in(callout_path(pair.answer)), agreed);
}

// The answering side acknowledges the caller's header and then hangs up. The
// caller notices the hang-up while it waits for the partner's header, or,
// when the two arrive together, already at the end of its send phase.
bool caller_saw_the_hang_up(const std::string& console) {
  return has(console, "Sending data... Sent.\nWaiting for data... <HANGUP>\n") ||
         has(console, "Sending data... Sent.\n<HANGUP>\n");
}

TEST_F(LinkCall, WrongPasswordIsRefusedByTheAnswer) {
  write_file(callout_path(pair.caller), "@2 \"GUESSEDWRONG\"\r\n");
  write_file(callout_path(pair.answer), "@1 \"THERIGHTONE\"\r\n");
  LabCallResult r = lab_call(settings());
  EXPECT_TRUE(has(r.door.answer.output, "Waiting for data... Got it.\nWrong password.\n")) << lab_call_report(r);
  EXPECT_TRUE(caller_saw_the_hang_up(r.caller.output)) << lab_call_report(r);
  EXPECT_EQ(password_in(callout_path(pair.caller)), "GUESSEDWRONG");
  EXPECT_EQ(password_in(callout_path(pair.answer)), "THERIGHTONE");
  EXPECT_FALSE(has(r.caller.output + r.door.answer.output, "THERIGHTONE"));
  EXPECT_EQ(last_line(r.caller.output), "Partner @2 refused our password: check its entry in " +
                                            callout_path(pair.caller) + " (and that @2 lists us).");
  EXPECT_EQ(last_line(r.door.answer.output),
            "Node @1 called with a wrong password: refused; check its entry in " + callout_path(pair.answer) + ".");
}

TEST_F(LinkCall, AnswerWithoutEntryForTheCallerRefusesIt) {
  write_file(callout_path(pair.answer), "@7\r\n");
  LabCallResult r = lab_call(settings());
  EXPECT_TRUE(has(r.door.answer.output, "Waiting for data... Got it.\nWrong password.\n")) << lab_call_report(r);
  EXPECT_TRUE(caller_saw_the_hang_up(r.caller.output)) << lab_call_report(r);
  EXPECT_EQ(password_in(callout_path(pair.caller)), "");
  EXPECT_EQ(file_text(callout_path(pair.answer)), "@7\r\n");
  EXPECT_EQ(last_line(r.door.answer.output), "Unknown node @1 called: it is not in " + callout_path(pair.answer) +
                                                 "; refused (relayer-config add-partner takes it in).");
}

// -N for a node our list does not name, on a line that reaches a partner
// (node 2 here): the partner refuses the call, and the caller says that the
// node it called is not in its list, not that a password was wrong.
TEST_F(LinkCall, CallerCallsANodeItsListDoesNotName) {
  LabCallResult r = lab_call(settings({"-N5", "-PCON"}));
  EXPECT_TRUE(has(r.door.answer.output, "Waiting for data... Got it.\nWrong password.\n")) << lab_call_report(r);
  EXPECT_EQ(last_line(r.caller.output), "Node @5 is not in " + callout_path(pair.caller) +
                                            " and the partner refused the call: add it there (relayer-config "
                                            "add-partner) or check -N; nothing moved.")
      << lab_call_report(r);
}

TEST_F(LinkCall, CallerNoticesTheWrongSystem) {
  write_file(callout_path(pair.caller), "@3\r\n");
  LabCallResult r = lab_call(settings({"-N3", "-PCON"}));
  EXPECT_TRUE(has(r.caller.output, "Waiting for data... Got it.\nCalled wrong system?\n")) << lab_call_report(r);
  EXPECT_FALSE(has(r.caller.output, "Now using password")) << lab_call_report(r);
  EXPECT_EQ(file_text(callout_path(pair.caller)), "@3\r\n");
  EXPECT_EQ(last_line(r.caller.output),
            "Called @3 but @2 answered: check the phone number (-P) or the line for @3; nothing moved.");
}

TEST_F(LinkCall, ConnectedLineNamesTheNetworkWithTwoNetworks) {
  // Both systems are in "labnet" and "second"; they list each other only in
  // "second", so the caller switches to it and tells the answer by name.
  LabSystem* systems[] = {&pair.caller, &pair.answer};
  for (LabSystem* s : systems) {
    LabNetwork second;
    second.name = "second";
    second.dir = s->root + "NET2/";
    second.node = s->node;
    s->networks.push_back(second);
    write_system(*s);
    write_file(callout_path(*s, 0), "@9\r\n");
    write_file(callout_path(*s, 1), "@" + std::to_string(s == &pair.caller ? 2 : 1) + "\r\n");
  }
  write_file(pair.answer.root + "NET2/Z1.net", "x");  // one byte waiting for the caller
  LabCallResult r = lab_call(settings({"-N2", "-PCON", "-A1"}));
  expect_through(r);
  EXPECT_TRUE(has(r.caller.output, "\nConnected to second @2, Sending: 0k, Receiving: 1k.\n")) << lab_call_report(r);
  EXPECT_TRUE(has(r.door.answer.output, "\nConnected to second @1, Sending: 1k, Receiving: 0k.\n"))
      << lab_call_report(r);
  EXPECT_EQ(password_in(callout_path(pair.caller, 1)).size(), 15u);
  EXPECT_EQ(password_in(callout_path(pair.caller, 1)), password_in(callout_path(pair.answer, 1)));
}

TEST_F(LinkCall, FirstCallThroughTheModem) {
  LabCallSettings s = settings({"-N2", "-P212-555-9876"});
  s.use_modem = true;
  s.modem.book = {{"555-9876", "CONNECT 9600"}};
  s.modem.answer_delay = 0.1;
  LabCallResult r = lab_call(s);
  expect_through(r);
  EXPECT_TRUE(has(r.caller.output, "Dialing: 'ATDT555-9876{', 'H' to abort.\nConnected.\nWaiting for NN:... Got it.\n"))
      << lab_call_report(r);
  ASSERT_EQ(r.modem.commands.size(), 1u);
  EXPECT_EQ(r.modem.commands[0], "ATDT555-9876");
  EXPECT_EQ(r.modem.connects, 1);
  EXPECT_EQ(r.modem.hangups, 1);
  std::string agreed = password_in(callout_path(pair.caller));
  EXPECT_EQ(agreed.size(), 15u);
  EXPECT_EQ(password_in(callout_path(pair.answer)), agreed);
}

TEST_F(LinkCall, UnixLoginPromptOnTheWay) {
  LabCallSettings s = settings();
  s.door.unix_login = true;
  LabCallResult r = lab_call(s);
  expect_through(r);
  EXPECT_TRUE(r.door.unix_answered);
  EXPECT_TRUE(has(r.caller.output, "Waiting for NN:... Got login: prompt (UNIX).\nGot it.\n")) << lab_call_report(r);
}

// ---- A scripted partner on the lab line for the header phase -----------------

// The calling relayer on one end of the lab line, a script on the other.
class ScriptedPartner : public LinkCall {
 protected:
  int far = -1;  // the script's end of the line
  LinePump pump;
  std::string received;  // bytes the script read

  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  ChildResult run_caller(const std::function<void()>& script) {
    int caller_end, line_a, line_b;
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    caller_end = sv[0];
    line_a = sv[1];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    line_b = sv[0];
    far = sv[1];
    PumpSettings line;
    line.bit_rate = 115200;
    EXPECT_TRUE(pump_start(pump, line_a, line_b, line));
    ChildLaunch launch;
    launch.argv = {RELAYER_BIN, "-N2", "-PCON"};
    launch.cwd = pair.caller.root;
    int capture = -1;
    int pid = start_on_line(launch, caller_end, &capture);
    close(caller_end);
    std::thread partner(script);
    ChildResult r = wait_child(pid, capture, 60);
    partner.join();
    lab_close_end(far);
    pump_stop(pump);
    return r;
  }
  std::string read(size_t count, const std::string& until = "", double timeout = 5) {
    std::string got = lab_read(far, count, until, timeout).bytes;
    received += got;
    return got;
  }
  void say(const std::string& bytes) { lab_write_all(far, bytes, 5); }
  // The BBS and the answering program's login, as the front door and
  // relayer would give them.
  void log_in() {
    read(0, LINK_NUDGE);
    say("\r\nNN:");
    read(0, link_ident_string());
    say(NET_IDENT);
    read(0, NET_RESP);
    say("\x02\x02\x02");
  }
  // One header block from the caller (SOH, 0, FFh, 128 bytes, CRC).
  bool read_block() { return read(133).size() == 133; }
  void send_header(const std::string& text) {
    std::string block(128, '\0');
    block.replace(0, text.size(), text);
    uint16_t crc = crc16_xmodem(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    say(std::string("\x01\x00\xff", 3) + block + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF));
  }
};

TEST_F(ScriptedPartner, NakTwiceThenAckSendsTheHeaderThreeTimes) {
  int blocks = 0;
  std::string reply;
  ChildResult r = run_caller([&] {
    log_in();
    for (char answer : {'\x15', '\x15', '\x06'}) {
      if (!read_block()) return;
      ++blocks;
      say(std::string(1, answer));
    }
    send_header("2 0 0 3 0 PARTNERSMADEUP 100 37 labnet");
    reply = read(1);
  });
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(reply, "\x06");

  EXPECT_TRUE(has(r.output, "Sending data... Sent.\nWaiting for data... Got it.\n\nConnected to @2")) << r.output;
  EXPECT_EQ(password_in(callout_path(pair.caller)), "PARTNERSMADEUP");
}

// A new password the partner made up is in the caller's CALLOUT.NET before
// the caller acknowledges the partner's header, which is what lets the
// partner keep it. When it cannot be stored (another line holds the file
// all the while) the header is not acknowledged: neither side keeps it.
TEST_F(ScriptedPartner, ANewPasswordIsStoredBeforeItIsAcknowledged) {
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "CALLOUT.NET held by another line" : "CALLOUT.NET free");
    write_file(callout_path(pair.caller), "@2\r\n");
    std::string reply, at_ack;
    ChildResult r = run_caller([&] {
      log_in();
      int held = -1;
      if (locked) {
        held = open(callout_path(pair.caller).c_str(), O_RDWR);
        flock(held, LOCK_EX);
      }
      if (read_block()) say("\x06");
      send_header("2 0 0 3 0 PARTNERSMADEUP 100 37 labnet");
      reply = read(1, "", 10);
      at_ack = file_text(callout_path(pair.caller));
      if (held >= 0) close(held);
    });
    if (locked) {
      EXPECT_NE(reply, "\x06") << "a header whose password could not be stored is not acknowledged\n" << r.output;
      EXPECT_TRUE(has(r.output, "New password NOT stored: CALLOUT.NET keeps the old one.\n")) << r.output;
      EXPECT_EQ(password_in(callout_path(pair.caller)), "");
    } else {
      ASSERT_EQ(reply, "\x06") << r.output;
      EXPECT_NE(at_ack.find("\"PARTNERSMADEUP\""), std::string::npos)
          << "stored before the acknowledgement: " << at_ack;
    }
  }
}

TEST_F(ScriptedPartner, CarrierCutWhileSending) {
  ChildResult r = run_caller([&] {
    log_in();
    read_block();
    lab_close_end(far);
  });
  EXPECT_TRUE(has(r.output, "Sending data... <HANGUP>\n")) << r.output;
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(ScriptedPartner, CarrierCutWhileReceiving) {
  ChildResult r = run_caller([&] {
    log_in();
    read_block();
    say("\x06");
    read(0, "", 0.3);
    lab_close_end(far);
  });
  EXPECT_TRUE(has(r.output, "Sending data... Sent.\nWaiting for data... <HANGUP>\n")) << r.output;
}

// A carrier cut between the start byte and the end of the header exchange is
// booked as a cut: a failed call ("NO NET"), no word of a password and no
// notice to the operator. A partner that refuses our password acknowledges
// our header and hangs up at once, before any of its own: that alone is
// booked "BAD PW".
enum CutAt { CUT_WHILE_OURS_GOES, CUT_BEFORE_THE_ACK, CUT_IN_THEIRS, REFUSED_ON_OURS };
struct HeaderCut {
  const char* name;
  CutAt at;
};
void PrintTo(const HeaderCut& c, std::ostream* os) { *os << c.name; }

class HeaderCutCall : public ScriptedPartner, public testing::WithParamInterface<HeaderCut> {
 protected:
  // The partner after the login, up to the cut.
  void play(CutAt at) {
    if (at == CUT_WHILE_OURS_GOES) {
      read(60);
      return;
    }
    read_block();
    if (at == CUT_BEFORE_THE_ACK) return;
    say("\x06");
    if (at == REFUSED_ON_OURS) return;
    read(0, "", 0.3);
    say(std::string("\x01\x00\xff", 3) + "2 0 0 3 0 PARTNERSMADEUP 100 37 labnet");  // a third of its block
  }
};

TEST_P(HeaderCutCall, IsBookedAsWhatItIs) {
  const HeaderCut& c = GetParam();
  const bool refused = c.at == REFUSED_ON_OURS;
  ChildResult r = run_caller([&] {
    log_in();
    play(c.at);
    lab_close_end(far);
  });
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string net_log = file_text(pair.caller.log_dir + "NET.LOG");
  EXPECT_TRUE(has(net_log.substr(0, net_log.find("\r\n")), refused ? ", BAD PW ," : ", NO NET ,"))
      << net_log << r.output;
  std::string log;
  for (const FiledPacket& p : filed_packets(pair.caller.networks[0].dir)) log += p.log;
  EXPECT_EQ(has(log, "  ! Maybe wrong password\r\n"), refused) << log;
  EXPECT_EQ(file_text(pair.caller.networks[0].dir + "LOCAL.NET").empty(), !refused) << "the operator's notice";
  EXPECT_EQ(password_in(callout_path(pair.caller)), "") << "no password stored";
}

const HeaderCut kHeaderCuts[] = {
    {"WhileOurHeaderGoes", CUT_WHILE_OURS_GOES},
    {"BeforeItIsAcknowledged", CUT_BEFORE_THE_ACK},
    {"InThePartnersHeader", CUT_IN_THEIRS},
    {"RefusedOnOurHeader", REFUSED_ON_OURS},
};
INSTANTIATE_TEST_SUITE_P(Cuts, HeaderCutCall, testing::ValuesIn(kHeaderCuts),
                         [](const testing::TestParamInfo<HeaderCut>& i) { return std::string(i.param.name); });

// ---- A scripted caller against the answering relayer -------------------------

// The answering relayer on one end of a slow lab line; on the other a caller
// that keeps to the header protocol to the letter: it sends its header as
// soon as the first start byte came, drops what has arrived once a block has
// gone out (or, the second kind, never drops anything), and takes any byte
// but ACK for a refusal. Such a caller reads our second and third start
// bytes as refusals and sends its header up to three times.
struct SlowLine {
  const char* name;
  uint32_t bit_rate;
  double delay;
  bool purges;
};
void PrintTo(const SlowLine& c, std::ostream* os) { *os << c.name; }

class ScriptedCaller : public LinkCall, public testing::WithParamInterface<SlowLine> {
 protected:
  int far = -1;  // the script's end of the line
  LinePump pump;

  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  ChildResult run_answer(const SlowLine& c, const std::function<void()>& script) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int answer_end = sv[0], line_a = sv[1];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int line_b = sv[0];
    far = sv[1];
    PumpSettings line;
    line.bit_rate = c.bit_rate;
    line.delay = c.delay;
    EXPECT_TRUE(pump_start(pump, line_a, line_b, line));
    ChildLaunch launch;
    launch.argv = {RELAYER_BIN};
    launch.cwd = pair.answer.root;
    int capture = -1;
    int pid = start_on_line(launch, answer_end, &capture);
    close(answer_end);
    std::thread caller(script);
    ChildResult r = wait_child(pid, capture, 60);
    caller.join();
    lab_close_end(far);
    pump_stop(pump);
    return r;
  }
  void say(const std::string& bytes) { lab_write_all(far, bytes, 5); }
  // One byte within `timeout` seconds; -1 when none came.
  int byte(double timeout) {
    unsigned char b = 0;
    struct pollfd p = {far, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout * 1000)) <= 0 || read(far, &b, 1) != 1) return -1;
    return b;
  }
  // What has arrived so far is dropped.
  void purge() {
    char buf[512];
    struct pollfd p = {far, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && read(far, buf, sizeof buf) > 0) {
    }
  }
  static std::string frame(const std::string& text) {
    std::string block(128, '\0');
    block.replace(0, text.size(), text);
    uint16_t crc = crc16_xmodem(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    return std::string("\x01\x00\xff", 3) + block + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF);
  }
  // NET_RESP after NET_IDENT, then bytes up to the first start byte.
  bool log_in() {
    if (!lab_read(far, 0, NET_IDENT, 10).bytes.size()) return false;
    say(NET_RESP);
    for (int b = byte(10); b >= 0; b = byte(10))
      if (b == LINK_START_BYTE) return true;
    return false;
  }
  // The send phase: the block until an ACK, at most six times. The blocks
  // sent, 0 when no ACK came.
  int send_header(const std::string& text, bool purges) {
    for (int sent = 1; sent <= 6; ++sent) {
      say(frame(text));
      if (purges) purge();
      if (byte(10) == CH_ACK) return sent;
    }
    return 0;
  }
  // The receive phase: the partner's header text, "" when none came.
  std::string receive_header() {
    for (int errors = 0; errors <= 5; ++errors) {
      int first = byte(10);
      if (first == CH_CAN) return "";
      if (first == CH_SOH) {
        std::string rest = lab_read(far, 132, "", 5).bytes;
        uint16_t crc = crc16_xmodem(reinterpret_cast<const uint8_t*>(rest.data()) + 2, 128);
        if (rest.size() == 132 && rest.compare(0, 2, "\x00\xff", 2) == 0 &&
            static_cast<uint8_t>(rest[130]) == (crc >> 8) && static_cast<uint8_t>(rest[131]) == (crc & 0xFF)) {
          say("\x06");
          return rest.substr(2, rest.find('\0', 2) - 2);
        }
      }
      say("\x15");
    }
    return "";
  }
};

TEST_P(ScriptedCaller, HeaderExchangePassesOnASlowLine) {
  const SlowLine& c = GetParam();
  int sent = -1;
  std::string theirs;
  ChildResult r = run_answer(c, [&] {
    if (!log_in()) return;
    sent = send_header("1 0 0 2 0 NONE 100 37 labnet", c.purges);
    if (sent > 0) theirs = receive_header();
    lab_read(far, 0, "", 3);  // until the answer side hangs up
  });
  EXPECT_GT(sent, 0) << r.output;
  if (!c.purges) {
    EXPECT_EQ(sent, 3) << "each start byte after the first is taken for a refusal";
  }
  EXPECT_EQ(theirs.rfind("2 0 0 2 0 ", 0), 0u) << theirs << "\n" << r.output;
  EXPECT_TRUE(has(r.output, "(connected)\n\nWaiting for data... Got it.\nSending data... Sent.\n")) << r.output;
  EXPECT_TRUE(has(r.output, "\nConnected to @1, Sending: 0k, Receiving: 0k.\n")) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Lines, ScriptedCaller,
                         testing::Values(SlowLine{"At2400", 2400, 0, true}, SlowLine{"At2400NoPurge", 2400, 0, false},
                                         SlowLine{"At9600Delay50ms", 9600, 0.05, true},
                                         SlowLine{"At1200Delay300ms", 1200, 0.3, true}),
                         [](const testing::TestParamInfo<SlowLine>& i) { return std::string(i.param.name); });

// Two of our own relayers on the same slow lines.
class SlowCall : public LinkCall, public testing::WithParamInterface<SlowLine> {};

TEST_P(SlowCall, HeadersGoThrough) {
  LabCallSettings s = settings();
  s.line.bit_rate = GetParam().bit_rate;
  s.line.delay = GetParam().delay;
  expect_through(lab_call(s));
}

INSTANTIATE_TEST_SUITE_P(Lines, SlowCall,
                         testing::Values(SlowLine{"At2400", 2400, 0, true},
                                         SlowLine{"At9600Delay50ms", 9600, 0.05, true},
                                         SlowLine{"At1200Delay300ms", 1200, 0.3, true}),
                         [](const testing::TestParamInfo<SlowLine>& i) { return std::string(i.param.name); });

}  // namespace
