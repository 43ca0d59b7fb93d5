/*
 * Checks the statement reader, the percent escapes and the number reader on plain text, then whole
 * macros on a live line. For the runs, a fixture resets the shared globals, catches the console in
 * a string and can put COM1 on one end of a socket pair, so that the test plays the partner at the
 * other. The dialing tests go through place_call instead, with a lab modem on a pseudo-terminal
 * between the program and the far side.
 */
#include "line/modem_macro.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "line/dialer.h"
#include "line/serial_port.h"
#include "netfiles/config_records.h"
#include "netfiles/network_table.h"
#include "os/console.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/line/hayes_modem.h"
#include "support/os/line_pump.h"
#include "support/os/test_support.h"

namespace {

// ---- Reading statements ----

std::vector<MacroStatement> statements(const std::string& text) {
  std::vector<MacroStatement> out;
  size_t pos = 0;
  MacroStatement st;
  while (next_macro_statement(text, pos, st)) out.push_back(st);
  return out;
}

// Writes each statement as KEYWORD(argument), so that an empty argument still shows, as in
// DEBUG().
std::string show(const std::vector<MacroStatement>& list) {
  std::string s;
  for (const MacroStatement& st : list) s += st.keyword + "(" + st.argument + ")";
  return s;
}

TEST(MacroReader, Statements) {
  dialed_number = {"212", "555-1234"};
  const std::string long_word(100, 'k');
  const std::string long_text(100, 'x');
  // Texts with a NUL inside are built with their length, as 5+1+10+1+5+1+4 = 27, because a plain
  // literal would end at the first NUL.
  struct {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"keywords and quoted arguments", "send \"ATZ{\"\r\nWaitFor \"OK\"", "SEND(ATZ{)WAITFOR(OK)"},
      {"argument keeps its case, spaces and line breaks", "SEND   \"Hi There\r\nyou\"", "SEND(Hi There\r\nyou)"},
      {"CR, LF and NUL separate", std::string("DEBUG\rCONNECTION\nDEBUG\0DIAL", 27),
       "DEBUG()CONNECTION()DEBUG()DIAL()"},
      {"a tab does not", "DEBUG\tSEND", "DEBUG\tSEND()"},
      {"only spaces before the quote", "SEND\r\"x\"", "SEND()\"X\"()"},
      {"unquoted text is further keywords", "WAITFOR CONNECT 9600", "WAITFOR()CONNECT()9600()"},
      {"a quote inside a word is part of it", "SEND\"x y\"", "SEND\"X()Y\"()"},
      {"missing closing quote: the rest is the argument", "SEND \"abc WAITFOR", "SEND(abc WAITFOR)"},
      {"empty quotes", "SEND \"\" DEBUG", "SEND()DEBUG()"},
      {"long keyword cut, read whole", long_word + " DEBUG", std::string(81, 'K') + "()DEBUG()"},
      {"long argument cut, its tail not read as keywords", "SEND \"" + long_text + " DIAL\" DEBUG",
       "SEND(" + std::string(81, 'x') + ")DEBUG()"},
      {"nothing but separators", std::string(" \r\n\0 ", 5), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(statements(c.text)), c.expected);
  }
}

TEST(MacroReader, PercentEscapes) {
  dialed_number = {"212", "555-1234"};
  // The escapes are read from left to right in one pass: in "%%%" the first two give a percent
  // sign and the third is dropped at the end.
  struct {
    std::string raw;
    std::string expanded;
  } cases[] = {
      {"ATDT%1%2{", "ATDT212555-1234{"},
      {"100%%X", "100%X"},
      {"a%3b", "ab"},
      {"%x%y", ""},
      {"end%", "end"},
      {"%%%", "%"},
      {"%%1", "%1"},
      {std::string(78, 'a') + "%2", std::string(78, 'a') + "555"},  // cut at 81 after expansion
      {"%2%2%2%2%2%2%2%2%2%2%2",
       std::string("555-1234555-1234555-1234555-1234555-1234555-1234555-1234555-1234555-1234555-1234555-1234")
           .substr(0, 81)},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_macro_argument(c.raw), c.expanded) << c.raw;
}

// "0x20" gives 0 because reading stops at the x after the digit 0, whereas "inf" gives 0 for want
// of any digit. "1e" keeps the 1, since no digit follows the letter.
TEST(MacroReader, NumbersAreDecimalOnly) {
  struct {
    std::string text;
    double value;
  } cases[] = {
      {"3", 3},      {"0.5", 0.5},  {" 2.5", 2.5},   {"\t+4", 4},      {"-3", -3},     {".5", 0.5},
      {"5.", 5},     {"12abc", 12}, {"1e2", 100},    {"2.5E-1", 0.25}, {"1e", 1},      {"1e+", 1},
      {"7 8", 7},    {"", 0},       {"abc", 0},      {".", 0},         {"-", 0},       {"0x20", 0},
      {"0x3", 0},    {"0X1A", 0},   {"infinity", 0}, {"inf", 0},       {"-INF", 0},    {"nan", 0},
      {"NaN(1)", 0}, {"1e999", 0},  {"-1e999", 0},   {"1e-999", 0},    {"1.2.3", 1.2}, {"0020", 20},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(macro_number(c.text), c.value) << c.text;
}

// ---- Runs on a line ----

void set_config_text(size_t offset, size_t size, const std::string& text) {
  memset(config.bytes + offset, 0, size);
  memcpy(config.bytes + offset, text.data(), std::min(text.size(), size));
}

class MacroLine : public ::testing::Test {
 protected:
  TempDir dir;
  std::string console;
  int peer = -1;

  void SetUp() override {
    call = {};
    port = {};
    config = {};
    macro_state = {};
    call.script_timeout = 20.0;
    call.calling_out = 1;
    call.partner_node = 7;
    set_instance_port(1);
    networks.current_net_dir = dir.path;
    console_capture = &console;
    dialed_number = {"212", "555-9876"};
  }
  void TearDown() override {
    com_close();
    if (peer >= 0) close(peer);
    // The string belongs to this fixture and goes away with it, so the global pointer must not
    // outlast it.
    console_capture = nullptr;
    // Otherwise a later test could open COM1 on a descriptor number that is closed by then.
    unsetenv("QUOR_COM1");
  }
  // COM1 on one end of a socket pair; the test is the partner at the other.
  void open_socket_line() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The line driver gets its end by number; the test keeps the other in `peer` and closes it in
    // TearDown.
    setenv("QUOR_COM1", ("fd:" + std::to_string(sv[0])).c_str(), 1);
    com_open(1);
    peer = sv[1];
  }
  std::string write_macro(int number, const std::string& text) {
    const std::string path = dir / ('M' + std::to_string(number) + ".NET");
    write_file(path, text);
    return path;
  }
  // What reached the partner so far (output the driver still holds goes out
  // first, as it does at the program's next wait).
  std::string partner_got(double wait = 0.2) {
    line_flush();
    return lab_read(peer, 0, "", wait).bytes;
  }
};

struct RunCase {
  const char* what;
  std::string macro;
  std::string partner_says;  // before the macro starts
  int result;
  std::string console;  // after the "Running macro:" line
  std::string partner_gets;
  uint16_t error_code = 0;
  uint16_t connected_node = 0;
  uint16_t call_failed = 0;
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.what; }

// Apart from the run state of the same name in modem_macro.cc: both stand in unnamed namespaces,
// so they do not clash.
class MacroRun : public MacroLine, public ::testing::WithParamInterface<RunCase> {};

TEST_P(MacroRun, Outcome) {
  const RunCase& c = GetParam();
  open_socket_line();
  if (!c.partner_says.empty()) {
    // Sent before the macro starts, yet still found: it waits unread in the socket when
    // wait_for_string clears the text received so far.
    ASSERT_TRUE(lab_write_all(peer, c.partner_says, 1.0));
  }
  const std::string path = write_macro(5, c.macro);
  EXPECT_EQ(run_modem_macro(path), c.result);
  EXPECT_EQ(console, "Running macro: " + path + "\n" + c.console);
  EXPECT_EQ(partner_got(), c.partner_gets);
  EXPECT_EQ(call.error_code, c.error_code);
  EXPECT_EQ(call.connected_node, c.connected_node);
  EXPECT_EQ(call.call_failed, c.call_failed);
  // connect_time is below 0 after the reset in SetUp, and a run that succeeds puts the time in it.
  if (c.result) {
    EXPECT_GE(call.connect_time, 0);
  } else {
    EXPECT_LT(call.connect_time, 0);
  }
}

// In debug_messages the 0.5 is raised to 2.00, 0.4 seconds print as 0, and 76800 and the small e
// are refused without a message. The TIMEOUTCONT there lets its 2 seconds run out and the macro
// goes on to ERRCODE, whose -1 the success then clears. Cases with SEND "x" after a wait that ends
// the run check that nothing is sent once a flag is up.
const RunCase kRunCases[] = {
    {"waitfor_prompt", "WAITFOR \"NN:\" SEND \"on{\"", "Welcome\r\nNN:", 1, "Succeeded.\n", "on\r"},
    {"waitfor_pattern_braces", "WAITFOR \"OK{\"", "OK\r\n", 1, "Succeeded.\n", ""},
    {"waitfor_times_out", "TIMEOUT \"2\" WAITFOR \"never\" SEND \"x\"", "", 0, "Failed.\n", ""},
    {"debug_messages",
     "debug send \"Hi%%{\" timeout \"0.5\" setbaud \"14400\" setbaud \"76800\" parity \"e\" "
     "parity \"O\" success \"OK\" failure \"NO\" wait \"0.4\" waitfor \"go\" timeoutcont \"x\" errcode \"-1\"",
     "go", 1,
     "Sending: 'Hi%{'\nTimeout now:    2.00\nBaud rate  now: 14400\nParity now 'O'\nSuccess string now 'OK'\n"
     "Failure string now 'NO'\nWaiting 0 seconds\nWaiting for: 'go'\nWaiting for (timeoutcont): 'x'\n"
     "Errcode now: -1\nSucceeded.\n",
     "Hi%\r"},
    {"no_debug_no_messages", "SEND \"Hi\" TIMEOUT \"3\"", "", 1, "Succeeded.\n", "Hi"},
    {"success_text_first", "SUCCESS \"CONNECT\" WAITFOR \"never\" SEND \"x\"", "CONNECT 9600", 1, "Succeeded.\n", ""},
    {"failure_text", "FAILURE \"BUSY\" WAITFOR \"NN:\" SEND \"x\"", "BUSY", 0, "Failed.\n", ""},
    {"timeoutcont_runs_out_and_goes_on", "TIMEOUT \"2\" TIMEOUTCONT \"never\" SEND \"go{\"", "", 1, "Succeeded.\n",
     "go\r"},
    {"timeoutcont_failure_text", "FAILURE \"NO CARRIER\" TIMEOUTCONT \"never\" SEND \"x\"", "NO CARRIER", 0,
     "Failed.\n", ""},
    {"errcode_makes_failure_final", "ERRCODE \"3\" TIMEOUT \"2\" WAITFOR \"never\"", "", 0, "Failed.\n", "", 3, 7, 1},
    {"errcode_cleared_by_success", "ERRCODE \"3\"", "", 1, "Succeeded.\n", ""},
    {"errcode_cut_to_16_bits", "ERRCODE \"65539\" FAILURE \"x\" WAITFOR \"y\"", "x", 0, "Failed.\n", "", 3, 7, 1},
    {"failure_without_errcode_not_counted", "FAILURE \"x\" WAITFOR \"y\"", "x", 0, "Failed.\n", ""},
    {"connection", "CONNECTION", "", 1, "Succeeded.\n", "", 0, 7},
    {"plain_words_do_nothing", "hello world\r\nfoo", "", 1, "Succeeded.\n", ""},
};
// GoogleTest takes only letters, digits and underscores in these names, and no name twice, which
// binds the `what` texts above.
INSTANTIATE_TEST_SUITE_P(Macros, MacroRun, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(MacroLine, LineSettings) {
  struct {
    std::string macro;
    uint16_t speed;
    char parity;
  } cases[] = {
      {"SETBAUD \"115200\"", 49664, 'N'}, {"SETBAUD \"49664\"", 49664, 'N'}, {"SETBAUD \"14400\"", 14400, 'N'},
      {"SETBAUD \"76800\"", 2400, 'N'},  // not taken: the speed before stays
      {"SETBAUD \"\"", 0, 'N'},           {"PARITY \"E\"", 2400, 'E'},       {"PARITY \"e\"", 2400, 'N'},
      {"PARITY \"Odd\"", 2400, 'O'},      {"PARITY \"X\"", 2400, 'N'},
  };
  open_socket_line();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.macro);
    // Back to a known state before each case, so that 2400 or N afterwards means that the macro
    // left that setting alone.
    com_set_speed(2400);
    com_set_parity('N');
    EXPECT_EQ(run_modem_macro(write_macro(1, c.macro)), 1);
    EXPECT_EQ(port.com_speed, c.speed);
    EXPECT_EQ(port.com_parity, c.parity);
  }
}

TEST_F(MacroLine, StateOutlivesTheRun) {
  open_socket_line();
  set_config_dial_prefix("ATDT");
  EXPECT_EQ(run_modem_macro(write_macro(1, "SUCCESS \"Welcome\" TIMEOUT \"0.5\" PREFIX \"ATX3DP\"")), 1);
  // The 0.5 was raised to the least timeout, and it stays in force for the second macro below, as
  // does the success text.
  EXPECT_EQ(call.script_timeout, 2.0);
  EXPECT_EQ(config_dial_prefix(), "ATX3DP");
  // A later macro still ends with success on the earlier success text.
  ASSERT_TRUE(lab_write_all(peer, "Welcome aboard", 1.0));
  const double start = os_monotonic();
  EXPECT_EQ(run_modem_macro(write_macro(2, "WAITFOR \"never\" SEND \"x\"")), 1);
  // The 2-second timeout would have made WAITFOR fail later than this; an early end shows that the
  // success text ended the wait, and SEND is not reached.
  EXPECT_LT(os_monotonic() - start, 1.5);
  EXPECT_EQ(partner_got(), "");
}

TEST_F(MacroLine, TimeoutAndWaitReadDecimalNumbersOnly) {
  open_socket_line();
  EXPECT_EQ(run_modem_macro(write_macro(1, "TIMEOUT \"32\"")), 1);
  EXPECT_EQ(call.script_timeout, 32.0);
  // None of these is a number: TIMEOUT takes its least, WAIT does not wait.
  for (const char* arg : {"0x20", "0x3", "infinity", "nan", "1e999"}) {
    SCOPED_TRACE(arg);
    console.clear();
    const std::string quoted = std::string("\"") + arg + "\"";
    EXPECT_EQ(run_modem_macro(write_macro(1, "DEBUG TIMEOUT " + quoted + " WAIT " + quoted)), 1);
    EXPECT_EQ(call.script_timeout, 2.0);
    EXPECT_NE(console.find("Timeout now:    2.00\nWaiting 0 seconds\n"), std::string::npos) << console;
  }  // Beyond single precision, WAIT's own range.
  console.clear();
  // 1e300 fits a double, so macro_number returns it; it is the change to single precision in WAIT
  // that makes it infinite and then 0.
  EXPECT_EQ(run_modem_macro(write_macro(1, "DEBUG WAIT \"1e300\"")), 1);
  EXPECT_NE(console.find("Waiting 0 seconds\n"), std::string::npos) << console;
}

TEST_F(MacroLine, WaitAcrossMidnightRunsItsTime) {
  open_socket_line();
  os_clock_offset = 0;
  // Puts the program's clock half a second before midnight: at 36000 seconds into the day the
  // offset is 50399.5. The 2-second wait then crosses the point where the count of seconds starts
  // again.
  os_clock_offset = 86400.0 - os_seconds_since_midnight() - 0.5;
  const double start = os_monotonic();
  EXPECT_EQ(wait_for_string("never", 2.0), 0);
  const double took = os_monotonic() - start;
  os_clock_offset = 0;
  // Timed by os_monotonic, which the offset must not move. An elapsed time that jumped at midnight
  // would end the wait early or stretch it beyond 3 seconds.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 3.0);
}

TEST_F(MacroLine, MissingFileIsAFailedAttempt) {
  EXPECT_EQ(run_modem_macro(dir / "M9.NET"), 0);
  // There is no "Failed." here, since the run returns before any statement; the blank line is the
  // newline that starts the message.
  EXPECT_EQ(console, "Running macro: " + dir / "M9.NET" + "\n\nCannot open " + dir / "M9.NET" + "\n");
}

// ---- Dialing through a macro, against the lab modem ----

class MacroModem : public MacroLine {
 protected:
  HayesModem modem;
  int far = -1;  // the partner's end behind the modem
  // Builds a line with a modem in it: the modem holds the master of the pseudo-terminal and one
  // end of the socket pair, the program opens the slave as COM1, and `far` is the partner.
  // `result` is what the modem answers when 555-9876 is dialed.
  void start_modem(const std::string& result, const std::string& partner_says) {
    // All five: an empty one would match the empty line before the result.
    const char* connect[5] = {"CONNECT", "CONNECT 1200", "CONNECT 2400", "CONNECT 9600", "CONNECT 19200"};
    for (size_t i = 0; i < 5; ++i) set_config_text(CFG_CONNECT + i * kResultTextSize, kResultTextSize, connect[i]);
    set_config_text(CFG_NO_CARRIER, kResultTextSize, "NO CARRIER");
    set_config_dial_prefix("ATDT");
    std::string slave;
    const int master = lab_open_pty(&slave);
    ASSERT_GE(master, 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    far = sv[1];
    // Held in the far side's socket until the modem joins the call.
    if (!partner_says.empty()) {
      ASSERT_TRUE(lab_write_all(far, partner_says, 1.0));
    }
    ModemSettings s;
    s.book = {{"555-9876", result}};
    s.answer_delay = 0.1;
    ASSERT_TRUE(modem_start(modem, master, sv[0], s));
    setenv("QUOR_COM1", slave.c_str(), 1);
    com_open(1);
  }
  // The line and the modem stop before `far` is closed; the base class then does the rest, where
  // `peer` is still -1 and is passed over.
  void TearDown() override {
    com_close();
    modem_stop(modem);
    if (far >= 0) close(far);
    MacroLine::TearDown();
  }
};

TEST_F(MacroModem, DialsAndWaitsForThePrompt) {
  start_modem("CONNECT 9600", "Welcome to the BBS\r\nNN:");
  const std::string path = write_macro(5, "DIAL \"%2\" WAITFOR \"NN:\" PARITY \"E\" SEND \"%1{\"");
  EXPECT_EQ(place_call("212-555-9876", 5), 1);
  EXPECT_EQ(console, "Running macro: " + path + "\nDialing: 'ATDT555-9876{', 'H' to abort.\nConnected.\nSucceeded.\n");
  EXPECT_EQ(modem_report(modem).commands, std::vector<std::string>{"ATDT555-9876"});
  EXPECT_EQ(call.connect_speed, 9600);
  EXPECT_EQ(lab_read(far, 0, "\r", 2.0).bytes, "212\r");
  EXPECT_EQ(port.com_parity, 'N');  // the macro's parity does not outlive the attempt
}

TEST_F(MacroModem, ErrcodeMakesAFailedDialFinal) {
  start_modem("BUSY", "");
  // The modem answers BUSY, so DIAL raises macro_failed and SEND is not reached. The code set
  // beforehand makes the failure final: partner 7 is marked and call_failed is set.
  write_macro(5, "ERRCODE \"9\" DIAL \"%2\" SEND \"not after a failure\"");
  EXPECT_EQ(place_call("212-555-9876", 5), 0);
  EXPECT_EQ(call.error_code, 9);
  EXPECT_EQ(call.connected_node, 7);
  EXPECT_EQ(call.call_failed, 1);
  EXPECT_EQ(modem_report(modem).commands, std::vector<std::string>{"ATDT555-9876"});
}

}  // namespace
