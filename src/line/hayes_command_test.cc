/*
 * Drives the modem machine through scripted conversations and compares everything it puts out.
 * Most of it is a table of cases: each is a list of steps that run() replays on a freshly reset
 * modem, gathering the output of all steps in one HayesOutput, so an expected string is the
 * answers of the whole conversation joined in order. Time is only a number in the steps, so guard
 * times are tested without waiting. Two further tests cover the reported command lines, an answer
 * in the caller's own words, and echo.
 */
#include "line/hayes_command.h"

#include <gtest/gtest.h>

namespace {

// One thing that happens to the modem: bytes from the program at a time, or
// an event from the far side or the line.
enum StepKind { SEND, CONNECTED, REFUSED, TIMED_OUT, FAILED, FAR_CLOSED, DTR_LOW, TIMER };
// SEND uses `text` and `at`, TIMER uses `at` alone, and the other kinds use neither. `at` is
// seconds on one clock for the whole case, not a delay since the step before, so a SEND or TIMER
// that leaves it out happens at 0 and belongs before the timed ones.
struct Step {
  StepKind kind;
  std::string text = "";
  double at = 0;
};

// The mode is compared only after the last step; modes passed through on the way show only in the
// output.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::string to_program;
  std::vector<HayesAction> actions;
  HayesMode mode;
  // Left out, it still checks something: that no byte reached the far side.
  std::string to_far = "";
};

// Three times the default S2. One SEND carries them, so they share one time and cannot be too far
// apart. They also go to the far side as data, so `to_far` includes them even when the escape
// succeeds.
const std::string kEsc = "\x01\x01\x01";

HayesModemState run(const Case& c, HayesOutput* out) {
  HayesModemState m;
  // Before the reset the S registers are all zero, and S3 does not yet hold the CR that ends a
  // command line.
  hayes_reset(m);
  // This leaves `reset_echo` true, so ATZ or AT&F inside a case turns echo on again. The ATZ case
  // therefore expects "ATS7?\r" in its output: that line comes after the reset, while the two
  // lines before it are not echoed.
  m.echo = false;  // most cases look at the answers alone
  for (const Step& s : c.steps) {
    switch (s.kind) {
      case SEND:
        // The length is passed along with the bytes, and the cast makes a char such as \xff arrive
        // as 255 even where char is signed.
        hayes_from_program(m, reinterpret_cast<const uint8_t*>(s.text.data()), s.text.size(), s.at, out);
        break;
      case CONNECTED:
        hayes_call_result(m, CALL_CONNECTED, out);
        break;
      case REFUSED:
        hayes_call_result(m, CALL_REFUSED, out);
        break;
      case TIMED_OUT:
        hayes_call_result(m, CALL_TIMED_OUT, out);
        break;
      case FAILED:
        hayes_call_result(m, CALL_FAILED, out);
        break;
      case FAR_CLOSED:
        hayes_far_closed(m, out);
        break;
      case DTR_LOW:
        hayes_dtr_low(m, out);
        break;
      // In the timer case the escape characters come at 2, so the call at 2.5 falls inside the 1
      // second guard time and the one at 3 on its end; a single OK is expected from the two.
      case TIMER:
        hayes_timer(m, s.at, out);
        break;
    }
  }
  return m;
}

TEST(HayesCommand, AnswersAsAPlainModem) {
  // The number stands without T or P and without the blank after it: "DT555-0002" and "DP
  // 555-0002" must both give this action.
  const HayesAction dial{HAYES_DIAL, "555-0002"};
  const HayesAction hang_up{HAYES_HANG_UP, ""};
  const HayesAction abort_dial{HAYES_ABORT_DIAL, ""};
  // The timed cases rest on the default S12 of 50, which is 50/50 = 1 second. In "escape, then
  // ATH" the silences are 11.5 - 10 = 1.5 and 14.5 - 11.5 = 3 seconds, so the escape holds, and
  // its OK comes out when the ATH bytes arrive, with no TIMER step needed. In "no silence before"
  // 10.5 - 10 = 0.5 is too short, and in "too far apart" the third character comes 1.5 seconds
  // after the second; in both, ATH is plain data.
  const Case cases[] = {
      {"plain AT", {{SEND, "AT\r"}}, "\r\nOK\r\n", {}, HAYES_COMMAND},
      {"noise before AT, lower case", {{SEND, "x\r\nat\r"}}, "\r\nOK\r\n", {}, HAYES_COMMAND},
      {"a typical init string",
       {{SEND, "AT&F&C1&D2 X4 M0 L1 \\N3 %C1 +MS=V34;B0S0=0\r"}},
       "\r\nOK\r\n",
       {},
       HAYES_COMMAND},
      {"unknown command", {{SEND, "ATJ\r"}}, "\r\nERROR\r\n", {}, HAYES_COMMAND},
      {"value out of range",
       {{SEND, "ATE2\r"}, {SEND, "ATS256=1\r"}, {SEND, "ATS7=256\r"}},
       "\r\nERROR\r\n\r\nERROR\r\n\r\nERROR\r\n",
       {},
       HAYES_COMMAND},
      {"backspace", {{SEND, "ATJ\bE0\r"}}, "\r\nOK\r\n", {}, HAYES_COMMAND},
      {"too long", {{SEND, "AT" + std::string(300, 'M') + "\r"}}, "\r\nERROR\r\n", {}, HAYES_COMMAND},
      {"numeric results", {{SEND, "ATV0\r"}, {SEND, "ATJ\r"}}, "0\r4\r", {}, HAYES_COMMAND},
      {"quiet", {{SEND, "ATQ1\r"}, {SEND, "AT\r"}}, "", {}, HAYES_COMMAND},
      {"identity", {{SEND, "ATI\r"}}, "\r\nRELAYER MODEM\r\n\r\nOK\r\n", {}, HAYES_COMMAND},
      {"register set and read", {{SEND, "ATS7=5S7?\r"}}, "\r\n005\r\n\r\nOK\r\n", {}, HAYES_COMMAND},
      {"ATZ puts registers back",
       {{SEND, "ATS7=5V0\r"}, {SEND, "ATZ\r"}, {SEND, "ATS7?\r"}},
       "0\r\r\nOK\r\nATS7?\r\r\n030\r\n\r\nOK\r\n",
       {},
       HAYES_COMMAND},
      {"AT&F too", {{SEND, "ATS12=9&FS12?\r"}}, "\r\n050\r\n\r\nOK\r\n", {}, HAYES_COMMAND},
      {"dial and connect", {{SEND, "ATDT555-0002\r"}, {CONNECTED}}, "\r\nCONNECT 19200\r\n", {dial}, HAYES_ONLINE},
      {"dial pulse, settings before it",
       {{SEND, "ATE0S7=2DP 555-0002\r"}, {CONNECTED}},
       "\r\nCONNECT 19200\r\n",
       {dial},
       HAYES_ONLINE},
      {"connect numeric", {{SEND, "ATV0D555-0002\r"}, {CONNECTED}}, "16\r", {dial}, HAYES_ONLINE},
      {"connect with X0", {{SEND, "ATX0D555-0002\r"}, {CONNECTED}}, "\r\nCONNECT\r\n", {dial}, HAYES_ONLINE},
      {"busy", {{SEND, "ATD555-0002\r"}, {REFUSED}}, "\r\nBUSY\r\n", {dial}, HAYES_COMMAND},
      {"busy numeric", {{SEND, "ATV0D555-0002\r"}, {REFUSED}}, "7\r", {dial}, HAYES_COMMAND},
      {"no answer", {{SEND, "ATD555-0002\r"}, {TIMED_OUT}}, "\r\nNO ANSWER\r\n", {dial}, HAYES_COMMAND},
      {"no answer with X0", {{SEND, "ATX0D555-0002\r"}, {TIMED_OUT}}, "\r\nNO CARRIER\r\n", {dial}, HAYES_COMMAND},
      {"nowhere to dial", {{SEND, "ATD555-0002\r"}, {FAILED}}, "\r\nNO CARRIER\r\n", {dial}, HAYES_COMMAND},
      {"a byte stops the dial",
       {{SEND, "ATD555-0002\r"}, {SEND, " "}, {CONNECTED}},
       "\r\nNO CARRIER\r\n",
       {dial, abort_dial},
       HAYES_COMMAND},
      {"data on line",
       {{SEND, "ATD555-0002\r"}, {CONNECTED}, {SEND, "AT\r\x01\xff"}},
       "\r\nCONNECT 19200\r\n",
       {dial},
       HAYES_ONLINE,
       "AT\r\x01\xff"},
      {"far side closes",
       {{SEND, "ATD555-0002\r"}, {CONNECTED}, {FAR_CLOSED}, {SEND, "AT\r"}},
       "\r\nCONNECT 19200\r\n\r\nNO CARRIER\r\n\r\nOK\r\n",
       {dial},
       HAYES_COMMAND},
      {"DTR low ends the call",
       {{SEND, "ATD555-0002\r"}, {CONNECTED}, {DTR_LOW}},
       "\r\nCONNECT 19200\r\n",
       {dial, hang_up},
       HAYES_COMMAND},
      {"DTR low stops a dial", {{SEND, "ATD555-0002\r"}, {DTR_LOW}}, "", {dial, abort_dial}, HAYES_COMMAND},
      {"escape, then ATH",
       {{SEND, "ATD555-0002\r"}, {CONNECTED}, {SEND, "data", 10}, {SEND, kEsc, 11.5}, {SEND, "ATH\r", 14.5}},
       "\r\nCONNECT 19200\r\n\r\nOK\r\n\r\nOK\r\n",
       {dial, hang_up},
       HAYES_COMMAND,
       "data" + kEsc},
      {"escape on the timer, then ATO",
       {{SEND, "ATD555-0002\r"},
        {CONNECTED},
        {SEND, kEsc, 2},
        {TIMER, "", 2.5},
        {TIMER, "", 3},
        {SEND, "ATO\r", 4},
        {SEND, "more", 5}},
       "\r\nCONNECT 19200\r\n\r\nOK\r\n\r\nCONNECT 19200\r\n",
       {dial},
       HAYES_ONLINE,
       kEsc + "more"},
      {"no silence before: data",
       {{SEND, "ATD555-0002\r"}, {CONNECTED}, {SEND, "x", 10}, {SEND, kEsc, 10.5}, {SEND, "ATH\r", 13}},
       "\r\nCONNECT 19200\r\n",
       {dial},
       HAYES_ONLINE,
       "x" + kEsc + "ATH\r"},
      {"no silence after: data",
       {{SEND, "ATD555-0002\r"}, {CONNECTED}, {SEND, kEsc, 10}, {SEND, "y", 10.5}, {SEND, "ATH\r", 13}},
       "\r\nCONNECT 19200\r\n",
       {dial},
       HAYES_ONLINE,
       kEsc + "yATH\r"},
      {"escape characters too far apart",
       {{SEND, "ATD555-0002\r"}, {CONNECTED}, {SEND, "\x01\x01", 10}, {SEND, "\x01", 11.5}, {SEND, "ATH\r", 14}},
       "\r\nCONNECT 19200\r\n",
       {dial},
       HAYES_ONLINE,
       kEsc + "ATH\r"},
      {"the escape character is a register",
       {{SEND, "ATS2=43D555-0002\r"}, {CONNECTED}, {SEND, "+++", 10}, {SEND, "ATH\r", 12}},
       "\r\nCONNECT 19200\r\n\r\nOK\r\n\r\nOK\r\n",
       {dial, hang_up},
       HAYES_COMMAND,
       "+++"},
      {"escaped: no second dial",
       {{SEND, "ATD555-0002\r"}, {CONNECTED}, {SEND, kEsc, 2}, {SEND, "ATD1\r", 4}},
       "\r\nCONNECT 19200\r\n\r\nOK\r\n\r\nERROR\r\n",
       {dial},
       HAYES_ESCAPED,
       kEsc},
      {"ATZ while escaped hangs up",
       {{SEND, "ATD555-0002\r"}, {CONNECTED}, {SEND, kEsc, 2}, {SEND, "ATZ\r", 4}},
       "\r\nCONNECT 19200\r\n\r\nOK\r\n\r\nOK\r\n",
       {dial, hang_up},
       HAYES_COMMAND,
       kEsc},
      {"ATO without a call", {{SEND, "ATO\r"}}, "\r\nNO CARRIER\r\n", {}, HAYES_COMMAND},
      // Answer lines of ATI and ATSn? go before whatever ends the line, in
      // the form (V) of the moment and with the S3 and S4 the line came with.
      {"identity before the dial", {{SEND, "ATID555-0002\r"}}, "\r\nRELAYER MODEM\r\n", {dial}, HAYES_DIALING},
      {"identity before an error", {{SEND, "ATIJ\r"}}, "\r\nRELAYER MODEM\r\n\r\nERROR\r\n", {}, HAYES_COMMAND},
      {"identity before ATA", {{SEND, "ATS7?A\r"}}, "\r\n030\r\n\r\nNO CARRIER\r\n", {}, HAYES_COMMAND},
      {"identity in numeric form", {{SEND, "ATV0IS7?\r"}}, "RELAYER MODEM\r\n030\r\n0\r", {}, HAYES_COMMAND},
      {"line ends changed on the line", {{SEND, "ATS4=65I\r"}}, "\r\nRELAYER MODEM\r\n\rAOK\rA", {}, HAYES_COMMAND},
      {"escaped: a dial error drops the answer lines",
       {{SEND, "ATD555-0002\r"}, {CONNECTED}, {SEND, kEsc, 2}, {SEND, "ATID1\r", 4}},
       "\r\nCONNECT 19200\r\n\r\nOK\r\n\r\nERROR\r\n",
       {dial},
       HAYES_ESCAPED,
       kEsc},
      {"no guard time",
       {{SEND, "ATS12=0D555-0002\r"},
        {CONNECTED},
        {SEND,
         "x\x01\x01\x01"
         "ATH\r",
         10}},
       "\r\nCONNECT 19200\r\n\r\nOK\r\n\r\nOK\r\n",
       {dial, hang_up},
       HAYES_COMMAND,
       "x" + kEsc},
  };
  for (const Case& c : cases) {
    HayesOutput out;
    HayesModemState m = run(c, &out);
    EXPECT_EQ(out.to_program, c.to_program) << c.name;
    // Whole lists are compared, so an extra, missing or reordered action fails the case.
    EXPECT_EQ(out.actions, c.actions) << c.name;
    // In "a byte stops the dial" a CONNECTED still arrives after the abort; it must not put the
    // modem on line.
    EXPECT_EQ(m.mode, c.mode) << c.name;
    EXPECT_EQ(out.to_far, c.to_far) << c.name;
  }
}

TEST(HayesCommand, ReportsEveryCommandLineAndAnswersWithTheCallersText) {
  HayesModemState m;
  // Set before the reset, which takes `echo` from it. The AT&F in the bytes below does the same,
  // so echo stays off throughout.
  m.reset_echo = false;
  hayes_reset(m);
  HayesOutput out;
  // "noise" holds no AT, so it is not reported as a command; the other two lines are, in the case
  // they were sent and without their CR.
  const std::string bytes = "noise\rat&f\rATdt 555\r";
  hayes_from_program(m, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, &out);
  // The code 1 would show only under V0; with words on, the text goes out between line ends.
  hayes_answer(m, 1, "CONNECT 14400/ARQ", true, &out);
  EXPECT_EQ(out.commands, (std::vector<std::string>{"at&f", "ATdt 555"}));
  EXPECT_EQ(out.to_program, "\r\nOK\r\n\r\nCONNECT 14400/ARQ\r\n");
  EXPECT_EQ(m.mode, HAYES_ONLINE);
}

TEST(HayesCommand, EchoesCommandsButNotData) {
  HayesModemState m;
  hayes_reset(m);
  m.connect_rate = 9600;
  HayesOutput out;
  const std::string bytes = "ATDT555\r";
  hayes_from_program(m, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, &out);
  hayes_call_result(m, CALL_CONNECTED, &out);
  hayes_from_program(m, reinterpret_cast<const uint8_t*>("xyz"), 3, 1, &out);
  // The echoed line keeps its own CR, and the result then starts with another CR LF, hence the
  // double \r. The "xyz" sent on line is missing here because data is not echoed.
  EXPECT_EQ(out.to_program, "ATDT555\r\r\nCONNECT 9600\r\n");
  EXPECT_EQ(out.to_far, "xyz");
}

}  // namespace
