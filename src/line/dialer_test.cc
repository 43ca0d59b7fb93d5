/*
 * Checks how the dial command is built, how a modem's answer becomes a call outcome, and how the
 * line is dropped. The command tests only fill the global call and config state and compare
 * strings. The DialLine tests open the program's line on a pty or socket and watch three things:
 * the bytes or commands at the far end, the captured console text and the fields left in call and
 * port. load_path picks which of the three answer-matching paths modem_dial takes, and it has to
 * run after the fixture's reset and before the dial. Because all of this state is global, each
 * test starts by clearing what it relies on.
 */
#include "line/dialer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "line/modem_profile.h"
#include "line/serial_port.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/network_table.h"
#include "os/console.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "os/terminal.h"
#include "state/call_state.h"
#include "support/line/hayes_modem.h"
#include "support/os/line_pump.h"
#include "support/os/test_support.h"

namespace {

// Zeroes the whole field first so nothing of a longer earlier text survives. A text that fills the
// field is stored without a NUL, so readers must stop at the field's size.
void set_config_text(size_t offset, size_t size, const std::string& text) {
  memset(config.bytes + offset, 0, size);
  memcpy(config.bytes + offset, text.data(), std::min(text.size(), size));
}

// The own number is in area 212. For "other area, 100h", 415 differs from 212, so the call is long
// distance; the invert flag turns that round, and with no full-number flag only the text from the
// fifth character is dialed, 555-9876. In the short cases "21" is not equal to "212" and so gets
// "1-", while "212-" has nothing after its fourth character and leaves the bare prefix.
TEST(DialCommand, PrefixAndLongDistanceRule) {
  const std::string long_prefix = "ATX4M1L2DT12345678901234567890";  // 30 characters
  const std::string long_dial_cmd(81, 'P');                          // no NUL in its field
  struct {
    const char* what;
    std::string prefix;
    // An empty string is a different case from nullptr: a profile is loaded, but its empty command
    // must not replace the configured prefix.
    const char* dial_cmd;  // nullptr: no profile loaded
    const char* phone;
    uint16_t flags;
    int local_rules;
    std::string expected;
  } cases[] = {
      {"same area", "ATDT", nullptr, "212-555-9876", 0, 1, "ATDT555-9876"},
      {"same area, 200h", "ATDT", nullptr, "212-555-9876", CALLOUT_FULL_NUMBER, 1, "ATDT212-555-9876"},
      {"same area, 100h", "ATDT", nullptr, "212-555-9876", CALLOUT_INVERT_LD, 1, "ATDT1-212-555-9876"},
      {"other area", "ATDT", nullptr, "415-555-9876", 0, 1, "ATDT1-415-555-9876"},
      {"other area, 100h", "ATDT", nullptr, "415-555-9876", CALLOUT_INVERT_LD, 1, "ATDT555-9876"},
      {"other area, 100h+200h", "ATDT", nullptr, "415-555-9876", CALLOUT_INVERT_LD | CALLOUT_FULL_NUMBER, 1,
       "ATDT415-555-9876"},
      {"macro DIAL: unchanged", "ATDT", nullptr, "415-555-9876", CALLOUT_INVERT_LD, 0, "ATDT415-555-9876"},
      {"macro DIAL: any text", "ATDT", nullptr, "W,,555", 0, 0, "ATDTW,,555"},
      {"no configured prefix", "", nullptr, "212-555-9876", 0, 1, "ATDT555-9876"},
      {"configured prefix", "ATDP", nullptr, "212-555-9876", 0, 1, "ATDP555-9876"},
      {"configured prefix cut at 20", long_prefix, nullptr, "212-555-9876", 0, 1,
       long_prefix.substr(0, 20) + "555-9876"},
      {"profile dial_cmd wins", "ATDP", "AT&F1DT", "212-555-9876", 0, 1, "AT&F1DT555-9876"},
      {"empty dial_cmd leaves the prefix", "ATDP", "", "212-555-9876", 0, 1, "ATDP555-9876"},
      {"empty dial_cmd, no prefix", "", "", "212-555-9876", 0, 1, "ATDT555-9876"},
      {"dial_cmd cut at 80", "ATDP", long_dial_cmd.c_str(), "212-555-9876", 0, 1, std::string(80, 'P') + "555-9876"},
      {"short phone", "ATDT", nullptr, "21", 0, 1, "ATDT1-21"},
      {"short local phone", "ATDT", nullptr, "212-", 0, 1, "ATDT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing call also drops has_modem_profile, which would otherwise carry a profile from one
    // case into the next.
    call = {};
    config = {};
    set_config_text(CFG_OWN_PHONE, kPhoneFieldSize, "212-555-1234");
    set_config_dial_prefix(c.prefix);
    if (c.dial_cmd) {
      ModemProfileImage p;
      p.dial_cmd = c.dial_cmd;
      call.modem_profile = encode_modem_profile(p);
      // Copies the raw characters over the encoded field without a terminator. strnlen keeps the
      // copy inside the field, so a text as long as the field leaves no NUL there and the reader
      // has to stop by itself.
      memcpy(call.modem_profile.data() + kProfileDialCmd, c.dial_cmd, strnlen(c.dial_cmd, kProfileCmdSize));
      call.has_modem_profile = true;
    }
    call.partner_flags = c.flags;
    EXPECT_EQ(dial_command(c.phone, c.local_rules), c.expected);
  }
}

// The limit is 162 - 2 = 160 characters. The profile command takes 80 and "1-" takes 2, which
// leaves 78 of the 100 digits. The "1-" appears because the phone starts with 555 and the own
// number with 212.
TEST(DialCommand, CutToItsBuffer) {
  call = {};
  config = {};
  ModemProfileImage p;
  p.dial_cmd = std::string(80, 'D');
  call.modem_profile = encode_modem_profile(p);
  call.has_modem_profile = true;
  const std::string phone(100, '5');
  set_config_text(CFG_OWN_PHONE, kPhoneFieldSize, "212-555-1234");
  // 80 + "1-" + 100 would not leave room for the carriage return and NUL.
  const std::string command = dial_command(phone.c_str(), 1);
  EXPECT_EQ(command.size(), kDialCommandSize - 2);
  EXPECT_EQ(command, std::string(80, 'D') + "1-" + phone.substr(0, 78));
}

// ---- Against a modem on the program's line ----

enum DialPath { PROFILE, RESULTS_DAT, CONFIGURED };
// Indexed by DialPath, so the order must follow the enum. The names also become test name
// suffixes, where GoogleTest accepts only letters, digits and underscores.
const char* const kPathNames[] = {"profile", "results", "configured"};

// Builds one profile entry. Kind 0 marks a word that adds speed, flags or description without
// deciding the outcome, and a port_speed of 0 leaves the port as it is: the CONNECT 9600 case
// expects port.com_speed to stay 0.
ModemResult entry(const char* text, uint16_t kind, const char* description = "", uint16_t flags_or = 0,
                  uint16_t connect_speed = 0, uint16_t port_speed = 0) {
  ModemResult r;
  r.text = text;
  r.description = description;
  r.kind = kind;
  r.flags_and = 0xFFFF;
  r.flags_or = flags_or;
  r.port_speed = port_speed;
  r.connect_speed = connect_speed;
  return r;
}

// Sets up one of the three sources modem_dial can match answers against. hangup_cmd reaches only
// the profile; the other two paths ignore it.
void load_path(DialPath path, const std::string& hangup_cmd = "") {
  if (path == PROFILE) {
    ModemProfileImage p;
    p.separators = " /";
    p.hangup_cmd = hangup_cmd;
    // An answer is taken word by word, split at the separators. "CONNECT 14400/ARQ/V42BIS" gets
    // its kind from the first word, speed 14400 and port speed 19200 from the second, and its
    // description grows to "14400/ARQ/V42BIS" as the later words add theirs.
    p.results = {entry("CONNECT", 6),
                 entry("9600", 0, "9600", 0, 9600),
                 entry("14400", 0, "14400", 0, 14400, 19200),
                 entry("ARQ", 0, "/ARQ", 0x10 | MODEM_ERROR_CORRECTION),
                 entry("V42BIS", 0, "/V42BIS", 0x10 | MODEM_COMPRESSION),
                 entry("BUSY", 7),
                 entry("NO", 3, "No carrier")};
    call.modem_profile = encode_modem_profile(p);
    call.has_modem_profile = true;
  } else if (path == RESULTS_DAT) {
    // "CONNECT 2400" is listed twice, differing only in case, to show that the later record wins
    // with port speed 4800. In the BUSY record the first number is 0, so there is no connection
    // and the second number, 17, ends up in call_result.
    call.results_table = encode_results_table({{"9600/ARQ", "CONNECT 9600/ARQ", 9600, 19200},
                                               {"", "BUSY", 0, 17},
                                               {"ignored", "CONNECT 2400", 2400, 2400},
                                               {"2400", "connect 2400", 2400, 4800}});
    call.results_table_count = static_cast<unsigned>(call.results_table.size() / kResultsRecordSize);
    call.has_results_table = true;
  } else {
    // The position in the array decides the speed, not the digits in the text. "CONNECT 9600" sits
    // at 3 and 4, and the last match gives 19200. "CONNECT 1200" matches here at 1, but the
    // alternate strings are searched afterwards and match at 0, which gives 300.
    const char* connect[5] = {"CONNECT", "CONNECT 1200", "CONNECT 2400", "CONNECT 9600", "CONNECT 9600"};
    const char* alternate[5] = {"connect 1200", "", "CONNECT 14400", "", ""};
    for (size_t i = 0; i < 5; ++i) {
      set_config_text(CFG_CONNECT + i * kResultTextSize, kResultTextSize, connect[i]);
      set_config_text(CFG_ALT_CONNECT + i * kResultTextSize, kResultTextSize, alternate[i]);
    }
    set_config_text(CFG_NO_CARRIER, kResultTextSize, "NO CARRIER");
  }
}

// The program's COM1 is a pty (no modem lines: carrier is "not hung up") or,
// for the tests that need a line to end, a socket pair.
class DialLine : public ::testing::Test {
 protected:
  std::string console;
  HayesModem modem;
  bool modem_running = false;

  // Runs before each test's own setup, so a test that wants another timeout or prefix sets it in
  // its body.
  void SetUp() override {
    call = {};
    port = {};
    config = {};
    set_config_text(CFG_OWN_PHONE, kPhoneFieldSize, "212-555-1234");
    set_config_dial_prefix("ATDT");
    // The capture points into the fixture object, which is why TearDown clears it before the
    // object goes away.
    console_capture = &console;
    dial_timeout_seconds = 10.0;
    // Keys are queued globally; an H left over from an earlier test would abort the next dial.
    while (keyboard_take() >= 0) {
    }
  }
  void TearDown() override {
    com_close();
    // modem_running is set only after a successful start, so a test that never started a modem
    // does not stop one.
    if (modem_running) modem_stop(modem);
    console_capture = nullptr;
    unsetenv("QUOR_COM1");
  }
  // Opens the program's line on a new pty; the master end is returned.
  int open_pty_line() {
    std::string slave;
    int master = lab_open_pty(&slave);
    EXPECT_GE(master, 0);
    setenv("QUOR_COM1", slave.c_str(), 1);
    call.calling_out = 1;
    com_open(1);
    return master;
  }
  // The program gets one end as an fd: descriptor and the test keeps the other. Closing the
  // returned end is how a test makes the carrier disappear.
  int open_socket_line() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    setenv("QUOR_COM1", ("fd:" + std::to_string(sv[0])).c_str(), 1);
    call.calling_out = 1;
    com_open(1);
    return sv[1];
  }
  // The phone book knows only 555-9876, the local form, so a dial that wrongly kept the area code
  // would not get the expected answer. A failed ASSERT here returns from this helper only; the
  // test body carries on, with modem_running still false.
  void start_modem(const std::string& result, bool ignore_hangup = false) {
    ModemSettings s;
    s.book = {{"555-9876", result}};
    s.answer_delay = 0.1;
    s.ignore_hangup = ignore_hangup;
    ASSERT_TRUE(modem_start(modem, open_pty_line(), -1, s));
    modem_running = true;
  }
  std::vector<std::string> commands() { return modem_report(modem).commands; }
};

struct DialCase {
  const char* what;
  DialPath path;
  const char* modem_says;
  int connected;
  uint16_t speed;      // connect_speed when connected
  uint16_t com_speed;  // the port speed the answer set (0: none)
  // The test presets 99, so 99 here means the dial left call_result alone.
  uint16_t call_result;
  const char* outcome;  // console line after "Dialing: ..."
};

// GoogleTest finds this by the parameter's type and prints the case name in place of the struct's
// raw bytes.
void PrintTo(const DialCase& c, std::ostream* os) { *os << c.what; }

class Dial : public DialLine, public ::testing::WithParamInterface<DialCase> {};

TEST_P(Dial, ModemAnswer) {
  const DialCase& c = GetParam();
  load_path(c.path);
  start_modem(c.modem_says);
  // This and the next line plant values the dial must deal with: call_result may change only on
  // the paths that set it, and carrier_lost must be cleared by send_dial_command.
  call.call_result = 99;
  call.carrier_lost = 1;
  keyboard_push('x');  // a key other than H is only consumed
  EXPECT_EQ(place_call("212-555-9876", 0), c.connected);
  EXPECT_EQ(call.carrier_lost, 0);
  EXPECT_FALSE(key_waiting());
  EXPECT_EQ(console, std::string("Dialing: 'ATDT555-9876{', 'H' to abort.\n") + c.outcome);
  EXPECT_EQ(commands(), std::vector<std::string>{"ATDT555-9876"});
  EXPECT_EQ(call.call_result, c.call_result);
  EXPECT_EQ(port.com_speed, c.com_speed);
  if (c.connected) {
    EXPECT_EQ(call.connect_speed, c.speed);
    EXPECT_GE(call.connect_time, 0);
  } else {
    // connect_time is negative until modem_dial records a connection, so a failed dial must leave
    // it that way.
    EXPECT_LT(call.connect_time, 0);
  }
}

// In profile_no_speed the modem does report a connection, but modem_dial counts only a nonzero
// speed as connected; call_result stays 99 because wait_with_profile returns before setting it.
// For the other profile failures kind 7 gives 65 and any other kind gives 1. The configured
// strings carry no text and never touch call_result, so their successes print plain "Connected."
// and their failures leave 99.
const DialCase kDialCases[] = {
    {"profile_words", PROFILE, "CONNECT 14400/ARQ/V42BIS", 1, 14400, 19200, 99, "Connected at 14400/ARQ/V42BIS.\n"},
    {"profile_plain", PROFILE, "CONNECT 9600", 1, 9600, 0, 99, "Connected at 9600.\n"},
    {"profile_no_speed", PROFILE, "CONNECT", 0, 0, 0, 99, "No connection.\n"},
    {"profile_kind7", PROFILE, "BUSY", 0, 0, 0, 65, "No connection.\n"},
    {"profile_other_kind", PROFILE, "NO CARRIER", 0, 0, 0, 1, "No connection (No carrier).\n"},
    {"results_connect", RESULTS_DAT, "CONNECT 9600/ARQ", 1, 9600, 19200, 99, "Connected at 9600/ARQ.\n"},
    {"results_last_equal_wins", RESULTS_DAT, "CONNECT 2400", 1, 2400, 4800, 99, "Connected at 2400.\n"},
    {"results_value", RESULTS_DAT, "BUSY", 0, 0, 0, 17, "No connection.\n"},
    {"configured_last_equal_wins", CONFIGURED, "CONNECT 9600", 1, 19200, 19200, 99, "Connected.\n"},
    {"configured_alternate_after", CONFIGURED, "CONNECT 1200", 1, 300, 300, 99, "Connected.\n"},
    {"configured_alternate", CONFIGURED, "CONNECT 14400", 1, 2400, 2400, 99, "Connected.\n"},
    {"configured_busy", CONFIGURED, "BUSY", 0, 0, 0, 99, "No connection.\n"},
    {"configured_no_carrier", CONFIGURED, "NO CARRIER", 0, 0, 0, 99, "No connection.\n"},
    {"configured_7", CONFIGURED, "7", 0, 0, 0, 99, "No connection.\n"},
};
INSTANTIATE_TEST_SUITE_P(Paths, Dial, ::testing::ValuesIn(kDialCases),
                         [](const auto& info) { return std::string(info.param.what); });

// A modem that never answers: after the timeout one character stops it.
struct SilentCase {
  DialPath path;
  // A space is sent by wait_with_profile, an A by wait_with_tables.
  char stop;
  uint16_t call_result;
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << kPathNames[c.path]; }

class SilentModem : public DialLine, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentModem, TimeoutStopsTheModem) {
  const SilentCase& c = GetParam();
  load_path(c.path);
  int peer = open_pty_line();
  // Replaces the 10 seconds from SetUp, so it has to come before the dial.
  dial_timeout_seconds = 1.0;
  call.call_result = 99;
  const double start = os_monotonic();
  EXPECT_EQ(modem_dial("212-555-9876", 1), 0);
  EXPECT_GE(os_monotonic() - start, 1.0);
  // Only the profile path records a silent modem as a failure, with 1; the two table paths leave
  // the preset 99.
  EXPECT_EQ(call.call_result, c.call_result);
  EXPECT_EQ(console, "Dialing: 'ATDT555-9876{', 'H' to abort.\nNo connection.\n");
  // The far end must see the command, its carriage return and exactly one stop character, with no
  // repeated dial.
  EXPECT_EQ(lab_read(peer, 0, "", 0.3).bytes, std::string("ATDT555-9876\r") + c.stop);
  close(peer);
}

INSTANTIATE_TEST_SUITE_P(Paths, SilentModem,
                         ::testing::Values(SilentCase{PROFILE, ' ', 1}, SilentCase{RESULTS_DAT, 'A', 99},
                                           SilentCase{CONFIGURED, 'A', 99}),
                         [](const auto& info) { return std::string(kPathNames[info.param.path]); });

// The key is queued before the dial, so the first line read returns the abort marker.
// modem_wait_connect then lowers DTR and sends carriage returns until the modem answers, and
// purges that answer, which is why no description follows "No connection". The result kind is
// still none, so call_result becomes 1.
TEST_F(DialLine, OperatorAbortWithProfile) {
  load_path(PROFILE);
  start_modem("");  // never answers; a carriage return makes it give up
  keyboard_push('H');
  const double start = os_monotonic();
  EXPECT_EQ(place_call("212-555-9876", 0), 0);
  EXPECT_LT(os_monotonic() - start, dial_timeout_seconds);
  EXPECT_EQ(call.call_result, 1);
  EXPECT_EQ(console, "Dialing: 'ATDT555-9876{', 'H' to abort.\nNo connection.\n");
  EXPECT_EQ(commands(), std::vector<std::string>{"ATDT555-9876"});
  EXPECT_FALSE(key_waiting());
}

// No answer strings are loaded, and none are needed: wait_with_tables checks for the abort marker
// before it tries any match. The lower-case key must work like H, and the single A is what stops
// the modem.
TEST_F(DialLine, OperatorAbortWithoutProfile) {
  int peer = open_pty_line();
  keyboard_push('h');
  call.call_result = 99;
  const double start = os_monotonic();
  EXPECT_EQ(modem_dial("212-555-9876", 1), 0);
  EXPECT_LT(os_monotonic() - start, dial_timeout_seconds);
  EXPECT_EQ(call.call_result, 99);
  EXPECT_EQ(lab_read(peer, 0, "", 0.3).bytes, "ATDT555-9876\rA");
  close(peer);
}

// The lower bound fails if passing midnight is taken for a day gone by, the upper one if the wait
// starts over or never ends.
TEST_F(DialLine, WaitAcrossMidnightStillEnds) {
  load_path(PROFILE);
  int peer = open_pty_line();
  // Cleared first so that the time read on the next line is free of any earlier offset.
  os_clock_offset = 0;
  // Puts the program's clock 0.3 seconds before midnight. At noon, 43200 seconds, the offset is
  // 86400 - 43200 - 0.3 = 43199.7, and the 1.0 second wait crosses midnight about a third of the
  // way through.
  os_clock_offset = 86400.0 - os_seconds_since_midnight() - 0.3;
  const double start = os_monotonic();
  EXPECT_EQ(modem_wait_connect(1.0, 0), 0);
  const double took = os_monotonic() - start;
  // Restored before the checks, as the offset is global and would shift the clock of later tests.
  os_clock_offset = 0;
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
  close(peer);
}

// Each expected entry is one call of modem_read_line. In the first case the leading CR ends an
// empty line, the LF is dropped, the next CR ends the text, and the last LF is dropped until the
// timeout returns an empty line. At 41 characters the reader stops without having seen a CR, so
// the other 4 of the 45 form the next line. The split literal keeps the letters of "ect" from
// being read as part of the hex escape before them.
TEST_F(DialLine, ReadingLines) {
  struct {
    const char* what;
    std::string sent;
    std::vector<std::string> lines;
  } cases[] = {
      {"CR LF before and after", "\r\nCONNECT 2400\r\n", {"", "CONNECT 2400", ""}},
      {"upper case, controls and 80h-FFh dropped",
       "conn\x07\x1b\x80\xff"
       "ect ok~\x7f\r",
       {"CONNECT OK~\x7f"}},
      {"cut at 41", std::string(45, 'a') + "\r", {std::string(41, 'A'), "AAAA"}},
      {"timeout keeps what came", "partial", {"PARTIAL"}},
  };
  int peer = open_pty_line();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    com_purge_input();
    ASSERT_TRUE(lab_write_all(peer, c.sent, 1.0));
    os_sleep(0.1);
    for (const std::string& expected : c.lines) {
      char line[kModemLineSize];
      // With the buffer full of x, the comparison fails unless the NUL is written directly after
      // the text.
      memset(line, 'x', sizeof line);
      modem_read_line(line, 0.3, 0);
      EXPECT_EQ(std::string(line), expected);
    }
  }
  close(peer);
}

struct HangupCase {
  const char* what;
  bool with_profile;
  // Empty means the profile has no command of its own, so the configured one is tried next and
  // then the built-in ATH.
  const char* profile_cmd;
  const char* configured_cmd;
  bool ignore_hangup;
  std::vector<std::string> after_dial;  // the commands the modem got
  uint32_t bytes_sent;                  // three 01h and the command, per attempt
};
void PrintTo(const HangupCase& c, std::ostream* os) { *os << c.what; }

class Hangup : public DialLine, public ::testing::WithParamInterface<HangupCase> {};

// A pty has no DTR to drop, so the carrier outlasts the first step of modem_hangup and the escape
// and hang-up command are reached. Each attempt costs several seconds of guard time.
TEST_P(Hangup, EndsTheCall) {
  const HangupCase& c = GetParam();
  load_path(c.with_profile ? PROFILE : CONFIGURED, c.profile_cmd);
  set_config_text(CFG_HANGUP, kHangupFieldSize, c.configured_cmd);
  start_modem("CONNECT 9600", c.ignore_hangup);
  ASSERT_EQ(place_call("212-555-9876", 0), 1);
  // Taken after the dial so that only the bytes of the hang-up are counted; the counter rises by
  // one for each byte sent.
  const uint32_t sent_before = line_driver.calls[0x01];
  modem_hangup();
  // An attempt is made only while carrier is still there.
  EXPECT_EQ(line_driver.calls[0x01] - sent_before, c.bytes_sent);
  std::vector<std::string> expected = {"ATDT555-9876"};
  expected.insert(expected.end(), c.after_dial.begin(), c.after_dial.end());
  EXPECT_EQ(commands(), expected);
  EXPECT_EQ(call.carrier_lost, 1);
  EXPECT_GE(call.carrier_lost_time, 0);
  if (c.ignore_hangup)
    EXPECT_EQ(com_carrier(), 1);  // set all the same: the call is over for the program
  else
    EXPECT_TRUE(modem_wait(modem, expected.size(), 1, 1, 3.0));
}

// The first case sends 3 escape bytes and the 5 of "ATH0\r", 8 in all, and shows the profile
// winning over the configured command. The configured "ATZ{" reaches the modem as ATZ with its
// carriage return, 4 bytes. A modem that keeps its carrier gets both attempts, 2 * 7 = 14 bytes,
// and no third.
const HangupCase kHangupCases[] = {
    {"profile_command", true, "ATH0\r", "ATZ{", false, {"ATH0"}, 3 + 5},
    {"configured_command", true, "", "ATZ{", false, {"ATZ"}, 3 + 4},
    {"default_command", false, "", "", false, {"ATH"}, 3 + 4},
    {"modem_keeps_carrier", false, "", "", true, {"ATH", "ATH"}, 2 * (3 + 4)},
};
INSTANTIATE_TEST_SUITE_P(Commands, Hangup, ::testing::ValuesIn(kHangupCases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(DialLine, HangupWithCarrierGoneSendsNothing) {
  // The far end is closed at once, so com_carrier is already false and the escape is skipped.
  close(open_socket_line());
  call.carrier_lost_time = 5.0;
  const uint32_t sent_before = line_driver.calls[0x01];
  modem_hangup();
  EXPECT_EQ(line_driver.calls[0x01], sent_before);
  EXPECT_EQ(call.carrier_lost, 1);
  EXPECT_EQ(call.carrier_lost_time, 5.0);  // the first loss keeps its time
}

// The kind must stand at the very start, in lower case and with its colon. "tcp", "TCP:host:23"
// and "./tcp:x" therefore count as device paths, as do an unset and an empty value.
TEST(LineHasModem, ByTheKindOfLine) {
  struct {
    const char* line;
    bool modem;
  } cases[] = {{nullptr, true},
               {"/dev/ttyS0", true},
               {"/dev/ttyUSB1", true},
               {"fd:3", true},
               {"fd:0,1", true},
               {"tcp:host:23", false},
               {"telnet:h:23", false},
               {"modem:book.txt", false},
               {"tcp", true},
               {"TCP:host:23", true},
               {"", true},
               {"./tcp:x", true},
               {"telnet", true},
               {"modem", true}};
  for (const auto& c : cases) EXPECT_EQ(line_has_modem(c.line), c.modem) << (c.line ? c.line : "unset");
  // No line is open from here on; the zeroed port index selects QUOR_COM1, since the variable's
  // number is the index plus 1.
  port = {};
  setenv("QUOR_COM1", "tcp:127.0.0.1:1", 1);
  EXPECT_FALSE(port_line_has_modem());
  port.com_port_index = 1;  // COM2, unset: a serial device
  unsetenv("QUOR_COM2");
  EXPECT_TRUE(port_line_has_modem());
  // A plain TEST has no TearDown to remove the variable, which would otherwise be left for later
  // tests.
  unsetenv("QUOR_COM1");
}

// After DTR drops a modem is given its moment to let the line go; a line
// with no modem behind it (tcp:, or a socket handed in as fd:, as a door
// hands its connections over) is gone at once. Every line ends.
TEST_F(DialLine, HangupWaitsForAModemOnlyOnALineThatMayHaveOne) {
  // A terminal line, here one whose far side has already gone (no escape).
  int master = open_pty_line();
  EXPECT_TRUE(port_line_has_modem());
  // With the carrier gone, the escape and its long delays are skipped, so the time measured is the
  // 0.3 second guard alone.
  close(master);
  double start = os_monotonic();
  modem_hangup();
  EXPECT_GE(os_monotonic() - start, 0.3);
  com_close();

  int far = open_socket_line();
  EXPECT_FALSE(port_line_has_modem());
  start = os_monotonic();
  modem_hangup();
  EXPECT_LT(os_monotonic() - start, 0.3);
  EXPECT_TRUE(lab_read(far, 0, "", 1.0).ended);
  close(far);
  com_close();

  std::string detail;
  // Port 0 lets the system choose a free port; getsockname below finds out which one.
  int listener = lab_endpoint("listen:127.0.0.1:0", &detail);
  ASSERT_GE(listener, 0) << detail;
  struct sockaddr_in at = {};
  socklen_t len = sizeof at;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  setenv("QUOR_COM1", ("tcp:127.0.0.1:" + std::to_string(ntohs(at.sin_port))).c_str(), 1);
  // The hang-ups above left carrier_lost at 1, so it is cleared for the check below to mean
  // something. That also clears calling_out, which has to be set again before the open.
  call = {};
  call.calling_out = 1;
  com_open(1);
  // Accepting after com_open works in a single thread because the system completes the connection
  // while it waits in the listener's queue.
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  close(listener);
  start = os_monotonic();
  modem_hangup();
  EXPECT_LT(os_monotonic() - start, 0.3);
  EXPECT_EQ(call.carrier_lost, 1);
  EXPECT_TRUE(lab_read(peer, 0, "", 1.0).ended);
  close(peer);
}

// A descriptor handed in is a line with a modem unless it is a socket.
TEST_F(DialLine, HandedInPipeMayHaveAModemAndASocketHasNone) {
  int pipe_in[2], pipe_out[2];
  ASSERT_EQ(pipe(pipe_in), 0);
  ASSERT_EQ(pipe(pipe_out), 0);
  // Two descriptors after fd: are the read side and the write side, so the program gets the read
  // end of one pipe and the write end of the other.
  setenv("QUOR_COM1", ("fd:" + std::to_string(pipe_in[0]) + "," + std::to_string(pipe_out[1])).c_str(), 1);
  call.calling_out = 1;
  com_open(1);
  EXPECT_TRUE(port_line_has_modem());
  com_close();
  for (int fd : {pipe_in[0], pipe_in[1], pipe_out[0], pipe_out[1]}) close(fd);
  int far = open_socket_line();
  EXPECT_FALSE(port_line_has_modem());
  com_close();
  close(far);
}

// Only macro 12 exists and macro 7 is asked for. place_call must then fail quietly, without
// falling back to an ordinary dial: nothing on the console and nothing on the line.
TEST_F(DialLine, MissingMacroFileDialsNothing) {
  TempDir dir;
  networks.current_net_dir = dir.path;
  write_file(dir / "M12.NET", std::string("SEND ATZ{\n"));
  int peer = open_pty_line();
  // Starting from even parity shows that place_call sets the parity back to N even when no macro
  // ran.
  com_set_parity('E');
  EXPECT_EQ(place_call("212-555-9876", 7), 0);
  EXPECT_EQ(console, "");
  EXPECT_EQ(port.com_parity, 'N');
  EXPECT_EQ(lab_read(peer, 0, "", 0.2).bytes, "");
  close(peer);
}

}  // namespace
