/*
 * Drives the lab's Hayes modem from both ends and checks the bytes, ends and counts that come out.
 * Each test builds a rig, which starts the modem in its own thread between a program-side
 * descriptor and a far-side one, then dials and writes on one side and reads on the other.
 * Parameterized suites repeat the same checks over command lines, phone book entries, line kinds
 * and data that resembles an escape. Bytes travel through descriptors, while the counts come from
 * the modem's locked report, so a test waits for those that may lag behind the bytes.
 */
#include "support/line/hayes_modem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os/os_clock.h"
#include "support/os/line_pump.h"

namespace {

// Short so that the tests run fast. The modem stores it in S12 in fiftieths of a second: 0.2 * 50
// + 0.5 is cut to 10, which is exactly 0.2 s.
constexpr double kGuard = 0.2;
const char* const kConnect = "\r\nCONNECT 14400/ARQ/V42BIS\r\n";

// On a socket pair or a pty the modem ends once carrier drops; on TCP it holds a listening socket
// and goes on to the next caller, so only that kind can dial in twice.
enum LineKind { SOCKET_LINE, PTY_LINE, TCP_LINE };

ModemSettings lab_modem() {
  ModemSettings s;
  // Numbers match as dialed, with no normalizing, so 1-415-555-9876 and 555-9876 are separate
  // entries. The empty result stands for a call that never gets an answer.
  s.book = {{"555-9876", "CONNECT 14400/ARQ/V42BIS"},
            {"1-415-555-9876", "BUSY"},
            {"555-1111", "NO CARRIER"},
            {"555-2222", ""}};
  s.answer_delay = 0.05;
  s.escape_guard = kGuard;
  return s;
}

// A modem between the test's end of the program's line (`prog`) and the
// test's end of the far side (`far`).
struct Rig {
  int prog = -1, far = -1;
  std::string tcp_address;  // for TCP_LINE, where the modem listens
  HayesModem modem;
  // Checks here are EXPECT, since Google Test's ASSERT macros return from the function and cannot
  // be used in a constructor.
  explicit Rig(const ModemSettings& s, LineKind kind = SOCKET_LINE) {
    int pf[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pf));
    far = pf[0];
    int line = -1;
    std::string detail;
    if (kind == SOCKET_LINE) {
      int pl[2];
      EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pl));
      prog = pl[0];
      line = pl[1];
    } else if (kind == PTY_LINE) {
      line = lab_open_pty(&detail);
      // The slave's path comes back in `detail`. O_NOCTTY keeps the pty from becoming the test
      // process's controlling terminal.
      prog = open(detail.c_str(), O_RDWR | O_NOCTTY);
    } else {
      // Port 0 lets the system pick a free port; the address actually bound lands in `tcp_address`
      // for dial_in().
      line = lab_endpoint("listen:127.0.0.1:0", &tcp_address);
    }
    EXPECT_GE(line, 0);
    // From here the modem owns `line` and pf[1] and closes them itself; the rig closes only `prog`
    // and `far`. The thread keeps its own copy of the settings, so a temporary will do for `s`.
    EXPECT_TRUE(modem_start(modem, line, pf[1], s));
    if (kind == TCP_LINE) dial_in();
  }
  ~Rig() {
    // Joins the modem's thread before the test's ends close, so it is not still working on them.
    modem_stop(modem);
    close(prog);
    close(far);
  }
  // A new connection to the modem's TCP line (the program raising DTR).
  void dial_in() {
    std::string detail;
    // The old connection goes first, as the modem serves one caller at a time. On the first call
    // `prog` is -1 and this close merely fails.
    close(prog);
    prog = lab_endpoint("tcp:" + tcp_address, &detail);
    EXPECT_GE(prog, 0) << detail;
  }
  std::string ask(const std::string& command, const std::string& until, double timeout = 2) {
    EXPECT_TRUE(lab_write_all(prog, command, 1));
    return lab_read(prog, 0, until, timeout).bytes;
  }
  void connect_call() { ASSERT_EQ(kConnect, ask("ATDT555-9876\r", "V42BIS\r\n")); }
  // The three 01h bytes with the silence the modem wants around them. On line
  // the modem answers OK once the silence after them has passed; in command
  // mode they are noise.
  void escape(bool on_line = true) {
    pause();
    ASSERT_TRUE(lab_write_all(prog, "\x01\x01\x01", 1));
    pause();
    if (on_line) {
      EXPECT_EQ("\r\nOK\r\n", lab_read(prog, 0, "OK\r\n", 2).bytes);
    }
  }
  // 0.2 + 0.15 gives 0.35 s, a margin over the guard so that a slow wake-up of the modem does not
  // spoil the silence.
  static void pause() { usleep(static_cast<useconds_t>((kGuard + 0.15) * 1e6)); }
};

struct CommandCase {
  const char* name;
  bool echo;
  const char* input;
  const char* answer;
};
// Google Test finds this by argument type and prints the case's name in a failure.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class ModemCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(ModemCommand, AnswersOk) {
  ModemSettings s = lab_modem();
  s.echo = GetParam().echo;
  Rig rig(s);
  EXPECT_EQ(GetParam().answer, rig.ask(GetParam().input, "OK\r\n"));
}

// In the noise case the literal is split before ATH because a hex escape takes every hex digit
// after it: \x01A would be read as one escape. In the echo case the first CR is the echoed one and
// the next belongs to the answer.
INSTANTIATE_TEST_SUITE_P(Commands, ModemCommand,
                         testing::Values(CommandCase{"At", false, "AT\r", "\r\nOK\r\n"},
                                         CommandCase{"Reset", false, "ATZ\r", "\r\nOK\r\n"},
                                         CommandCase{"HangUpLowerCase", false, "ath\r", "\r\nOK\r\n"},
                                         CommandCase{"Settings", false, "AT&D2 S0=0 E0\r", "\r\nOK\r\n"},
                                         CommandCase{"NoiseBeforeAtSkipped", false,
                                                     "NOISE\r\x01\x01\x01"
                                                     "ATH\r",
                                                     "\r\nOK\r\n"},
                                         CommandCase{"Echo", true, "AT\r", "AT\r\r\nOK\r\n"}),
                         [](const testing::TestParamInfo<CommandCase>& i) { return std::string(i.param.name); });

struct DialCase {
  const char* name;
  const char* dial;
  const char* unknown;  // nullptr: the default
  const char* answer;
};
void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

class ModemDial : public testing::TestWithParam<DialCase> {};

TEST_P(ModemDial, AnswersTheBookEntryThenTakesCommandsAgain) {
  ModemSettings s = lab_modem();
  if (GetParam().unknown) s.unknown_result = GetParam().unknown;
  Rig rig(s);
  std::string dial = GetParam().dial;
  double start = os_monotonic();
  std::string answer = std::string("\r\n") + GetParam().answer + "\r\n";
  EXPECT_EQ(answer, rig.ask(dial + "\r", answer));
  // `start` is taken before the command is written and the modem counts its delay from receiving
  // it, so the 0.05 s is a sure lower bound.
  EXPECT_GE(os_monotonic() - start, s.answer_delay);
  // Needs no wait: the modem publishes the command before it schedules the answer just read. The
  // recorded line lacks the closing CR.
  EXPECT_EQ(dial, modem_report(rig.modem).commands.back());
  EXPECT_EQ("\r\nOK\r\n", rig.ask("AT\r", "OK\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Book, ModemDial,
                         testing::Values(DialCase{"Busy", "ATDT1-415-555-9876", nullptr, "BUSY"},
                                         DialCase{"NoCarrier", "ATDP555-1111", nullptr, "NO CARRIER"},
                                         DialCase{"UnknownDefault", "ATD 555-0000", nullptr, "NO CARRIER"},
                                         DialCase{"UnknownSetting", "ATX4DT555-0000", "NO DIALTONE", "NO DIALTONE"}),
                         [](const testing::TestParamInfo<DialCase>& i) { return std::string(i.param.name); });

TEST(HayesModem, ConnectEntryAnswersItsLine) {
  Rig rig(lab_modem());
  rig.connect_call();
  // The arguments are minimums: one command, one call, zero hangups, within 1 s. The zero
  // therefore does not prove that nothing hung up.
  EXPECT_TRUE(modem_wait(rig.modem, 1, 1, 0, 1));
}

TEST(HayesModem, SilentEntryNeverAnswersUntilAByteAbandonsTheDial) {
  Rig rig(lab_modem());
  ASSERT_TRUE(lab_write_all(rig.prog, "ATDT555-2222\r", 1));
  // Half a second is ten times the answer delay, so a result that was merely due would have shown
  // up.
  EXPECT_EQ("", lab_read(rig.prog, 0, "", 0.5).bytes);
  EXPECT_EQ("\r\nNO CARRIER\r\n", rig.ask(" ", "CARRIER\r\n"));
  EXPECT_EQ("\r\nOK\r\n", rig.ask("AT\r", "OK\r\n"));
}

class ModemOnLine : public testing::TestWithParam<LineKind> {};

TEST_P(ModemOnLine, ConnectJoinsBothWaysUntilTheFarSideLeaves) {
  Rig rig(lab_modem(), GetParam());
  rig.connect_call();
  // The length is given because the text holds NUL bytes; without it the string would stop after
  // the CR, at 12 bytes instead of 18. The 01h bytes have no silence around them and so pass as
  // data.
  const std::string up("hello\x01\x01\x01 AT\r\0data\0", 18);
  ASSERT_TRUE(lab_write_all(rig.prog, up, 1));
  EXPECT_TRUE(lab_read(rig.far, up.size(), "", 2).bytes == up);
  ASSERT_TRUE(lab_write_all(rig.far, "reply\r\n", 1));
  EXPECT_EQ("reply\r\n", lab_read(rig.prog, 7, "", 2).bytes);
  // The modem reads end of file on its far side, queues NO CARRIER and closes the line only once
  // that is out, or a short time limit passes. Hence the next read expects both the text and the
  // end.
  shutdown(rig.far, SHUT_RDWR);
  LabRead end = lab_read(rig.prog, 0, "", 3);
  EXPECT_EQ("\r\nNO CARRIER\r\n", end.bytes);
  EXPECT_TRUE(end.ended);
  EXPECT_TRUE(modem_wait(rig.modem, 1, 1, 1, 1));
}

TEST_P(ModemOnLine, EscapeThenAthDropsCarrier) {
  Rig rig(lab_modem(), GetParam());
  rig.connect_call();
  ASSERT_TRUE(lab_write_all(rig.prog, "data", 1));
  rig.escape();
  EXPECT_EQ("\r\nOK\r\n", rig.ask("ATH\r", "OK\r\n"));
  EXPECT_TRUE(lab_read(rig.prog, 0, "", 2).ended);
  // What was sent before the modem closed its end stays readable, so the far side can be checked
  // last.
  LabRead far = lab_read(rig.far, 0, "", 2);
  EXPECT_EQ("data\x01\x01\x01", far.bytes);  // ATH itself stays with the modem
  EXPECT_TRUE(far.ended);
}

INSTANTIATE_TEST_SUITE_P(Lines, ModemOnLine, testing::Values(SOCKET_LINE, PTY_LINE, TCP_LINE));

struct DataCase {
  const char* name;
  bool pause_before;
  const char* first;
  const char* second;  // sent after a pause longer than the guard
};
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class ModemData : public testing::TestWithParam<DataCase> {};

// Y-modem blocks start with 01h: three of them in data are no escape unless
// the line was silent before and after them.
TEST_P(ModemData, OneHexBytesWithoutSilenceStayData) {
  Rig rig(lab_modem());
  rig.connect_call();
  if (GetParam().pause_before) Rig::pause();
  // If the first part were taken as an escape, the modem would answer OK during the pause and keep
  // ATH for itself. Finding both parts at the far side and nothing on the line rules that out.
  std::string all = std::string(GetParam().first) + GetParam().second;
  ASSERT_TRUE(lab_write_all(rig.prog, GetParam().first, 1));
  Rig::pause();
  ASSERT_TRUE(lab_write_all(rig.prog, GetParam().second, 1));
  EXPECT_EQ(all, lab_read(rig.far, all.size(), "", 2).bytes);
  LabRead quiet = lab_read(rig.prog, 0, "", 0.3);
  EXPECT_EQ("", quiet.bytes);
  EXPECT_FALSE(quiet.ended);
}

INSTANTIATE_TEST_SUITE_P(Escapes, ModemData,
                         testing::Values(DataCase{"NoSilenceBefore", false, "x\x01\x01\x01", "ATH\r"},
                                         DataCase{"NoSilenceAfter", true, "\x01\x01\x01y", "ATH\r"},
                                         DataCase{"FourInARow", true, "\x01\x01\x01\x01", "ATH\r"}),
                         [](const testing::TestParamInfo<DataCase>& i) { return std::string(i.param.name); });

TEST(HayesModem, IgnoreHangupKeepsTheCallThroughEscapeAndAth) {
  ModemSettings s = lab_modem();
  s.ignore_hangup = true;
  Rig rig(s);
  rig.connect_call();
  // After an ignored ATH the modem stays in command mode with the call up, so the second round of
  // 01h bytes gets no OK and is skipped ahead of the next AT.
  for (int attempt = 0; attempt < 2; attempt++) {  // the program tries twice
    rig.escape(attempt == 0);                      // the ignored ATH left the modem taking commands
    EXPECT_EQ("\r\nOK\r\n", rig.ask("ATH\r", "OK\r\n"));
  }
  LabRead far = lab_read(rig.far, 0, "", 0.3);
  EXPECT_FALSE(far.ended);
  // The rate is the run of digits after "CONNECT " in the book's line: 14400/ARQ/V42BIS stops at
  // the slash and gives 14400.
  EXPECT_EQ("\r\nCONNECT 14400\r\n", rig.ask("ATO\r", "14400\r\n"));
  ASSERT_TRUE(lab_write_all(rig.prog, "still here", 1));
  EXPECT_EQ("still here", lab_read(rig.far, 10, "", 2).bytes);
  EXPECT_EQ(0, modem_report(rig.modem).hangups);
}

TEST(HayesModem, DtrFallOnTcpLineEndsTheCallAndTheNextCallerFindsCommandMode) {
  Rig rig(lab_modem(), TCP_LINE);
  rig.connect_call();
  shutdown(rig.prog, SHUT_RDWR);  // DTR low closes the connection
  EXPECT_TRUE(lab_read(rig.far, 0, "", 2).ended);
  // Waits for the hangup to be counted, since the far side is closed before the report is
  // published.
  EXPECT_TRUE(modem_wait(rig.modem, 1, 1, 1, 2));
  rig.dial_in();
  EXPECT_EQ("\r\nOK\r\n", rig.ask("AT\r", "OK\r\n"));
}

TEST(HayesModem, IgnoreHangupKeepsTheCallWhenDtrFallsOnTcp) {
  ModemSettings s = lab_modem();
  s.ignore_hangup = true;
  Rig rig(s, TCP_LINE);
  rig.connect_call();
  shutdown(rig.prog, SHUT_RDWR);
  EXPECT_FALSE(lab_read(rig.far, 0, "", 0.3).ended);
  // The call outlived its connection, so the modem puts the new caller straight on line; "on" must
  // reach the far side with no dial or ATO first.
  rig.dial_in();  // DTR up again: still on line
  ASSERT_TRUE(lab_write_all(rig.prog, "on", 1));
  EXPECT_EQ("on", lab_read(rig.far, 2, "", 2).bytes);
  ASSERT_TRUE(lab_write_all(rig.far, "and back", 1));
  EXPECT_EQ("and back", lab_read(rig.prog, 8, "", 2).bytes);
}

}  // namespace
