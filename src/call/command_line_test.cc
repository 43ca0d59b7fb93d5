/*
 * Checks how the environment and the arguments end up in the shared `call` object and the port
 * setting. Most tests are tables: the globals are reset, one row is parsed through both passes,
 * and the result is compared or a predicate asked. Inputs that end the process run as exit tests,
 * so that the test program itself survives. The help request and the usage text are checked
 * through their return values.
 */
#include "call/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "netfiles/config_records.h"
#include "os/console.h"
#include "state/call_state.h"
#include "support/os/test_support.h"

namespace {

// Runs both passes in turn on a made-up argument list. The arguments are taken by value because
// the program name is put in front and argv needs writable characters.
void parse(std::vector<std::string> args) {
  args.insert(args.begin(), "relayer");
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not be added to or moved from here
  // on.
  for (auto& a : args) argv.push_back(a.data());
  // The closing null follows the C convention for argv and is not counted in the argc passed
  // below.
  argv.push_back(nullptr);
  parse_config_argument(static_cast<int>(args.size()), argv.data());
  parse_arguments(static_cast<int>(args.size()), argv.data());
}

// One setting of the variable with the number and the extension it must give.
struct InstanceCase {
  const char* value;  // nullptr: unset
  int number;
  const char* ext;
};

TEST(CommandLine, InstanceNumberFromEnvironment) {
  // The rows cover both ends of the range, 0 and 1000 just outside it, a leading blank, trailing
  // letters and text without a number. Only the unset variable gives "net".
  const InstanceCase cases[] = {
      {nullptr, 1, "net"}, {"7", 7, "007"},    {"0", 1, "001"},  {"1000", 1, "001"}, {"999", 999, "999"},
      {"abc", 1, "001"},   {" 12", 12, "012"}, {"-5", 1, "001"}, {"42x", 42, "042"},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv("QUOR_INSTANCE", c.value, 1);
    else
      unsetenv("QUOR_INSTANCE");
    // Cleared for each row, so that a value left by the row before cannot make this one pass.
    call = {};
    set_instance_from_environment();
    EXPECT_EQ(call.instance_number, c.number) << (c.value ? c.value : "unset");
    EXPECT_EQ(call.instance_ext, c.ext) << (c.value ? c.value : "unset");
  }
}

struct SwitchCase {
  std::vector<std::string> args;
  // Called after the parse, so it sees the globals as the row left them.
  std::function<bool()> holds;
  const char* what;
};

TEST(CommandLine, Switches) {
  // Numbers too big for their field keep the low bits: -3 becomes 65536 - 3 = 65533, 70000 becomes
  // 70000 - 65536 = 4464, and port 259 becomes 259 - 256 = 3. Rows for line switches also check
  // that calling_out stays 0, as these must not make the calling side.
  const SwitchCase cases[] = {
      {{},
       [] { return call.calling_out == 0 && call.requested_network == -1 && call.dial_attempts == 1; },
       "no arguments: answer side"},
      {{"/N12"}, [] { return call.partner_node == 12 && call.calling_out == 1; }, "N"},
      {{"-n12"}, [] { return call.partner_node == 12 && call.calling_out == 1; }, "lower case with -"},
      {{"/N12", "/N13"}, [] { return call.partner_node == 13; }, "later value wins"},
      {{"/N 12"}, [] { return call.partner_node == 12; }, "leading blank skipped"},
      {{"/N12abc"}, [] { return call.partner_node == 12; }, "stops at a non-digit"},
      {{"/N"}, [] { return call.partner_node == 0 && call.calling_out == 1; }, "empty value is 0"},
      {{"/N-3"}, [] { return call.partner_node == 65533; }, "sign, low 16 bits"},
      {{"/N70000"}, [] { return call.partner_node == 4464; }, "low 16 bits"},
      {{"/A1"}, [] { return call.pickup_requested == 1 && call.calling_out == 1; }, "A"},
      {{"/A0"}, [] { return call.pickup_requested == 0 && call.calling_out == 1; }, "A 0"},
      {{"/A7"}, [] { return call.pickup_requested == 1; }, "A nonzero"},
      {{"/B2400"}, [] { return call.connect_speed == 2400 && call.calling_out == 0; }, "B"},
      {{"/C1.25"}, [] { return call.c_switch_value == 1.25f && call.calling_out == 1; }, "C"},
      {{"/F5"}, [] { return call.modem_flags == 5 && call.hardware_flow == 0 && call.calling_out == 0; }, "F"},
      {{"/F8"}, [] { return call.modem_flags == 8 && call.hardware_flow == 1; }, "F hardware flow"},
      {{"/F8", "/F4"}, [] { return call.hardware_flow == 0; }, "F again clears flow"},
      {{"/H"}, [] { return call.keep_line == 1 && call.calling_out == 0; }, "H"},
      {{"/M5"}, [] { return call.macro_number == 5 && call.calling_out == 1; }, "M"},
      {{"/PCON"}, [] { return call.phone_number == "CON" && call.calling_out == 1; }, "P CON"},
      {{"/pcOn"}, [] { return call.phone_number == "cOn"; }, "P con any case"},
      {{"/P212-555-1234"}, [] { return call.phone_number == "212-555-1234"; }, "P"},
      {{"/Pxxx-yyy-zzzz"}, [] { return call.phone_number == "xxx-yyy-zzzz"; }, "P: only the dashes count"},
      {{"/R0"}, [] { return call.dial_attempts == 1; }, "R 0"},
      {{"/R3"}, [] { return call.dial_attempts == 3; }, "R 3"},
      {{"/R-2"}, [] { return call.dial_attempts == 1; }, "R below 1"},
      {{"/S19200"}, [] { return call.port_speed == 19200; }, "S"},
      {{"/T1700000000"}, [] { return call.call_time == 1700000000; }, "T"},
      {{"/X"}, [] { return call.has_identify_text && call.identify_text.empty() && call.calling_out == 1; }, "X empty"},
      {{"/Xhello"}, [] { return call.has_identify_text && call.identify_text == "hello"; }, "X"},
      {{"/#3"}, [] { return instance_port() == 3 && call.calling_out == 0; }, "# port"},
      {{"/#259"}, [] { return instance_port() == 3; }, "# low 8 bits"},
      {{"#3"}, [] { return instance_port() == 9; }, "# without a dash is ignored"},
      {{".1"}, [] { return call.requested_network == 1; }, ".n"},
      {{".12"}, [] { return call.requested_network == 12; }, ".n two digits"},
      {{".x"}, [] { return call.requested_network == -1; }, ". without a digit"},
      {{"/Z9", "plain", "-"}, [] { return call.calling_out == 0; }, "unknown letters and words ignored"},
      {{"!other.dat"}, [] { return call.config_path == "other.dat" && call.calling_out == 0; }, "!name"},
      {{"!a.dat", "!b.dat"}, [] { return call.config_path == "b.dat"; }, "last !name wins"},
  };
  for (const auto& c : cases) {
    // Brings back the defaults that some rows rely on, such as requested_network -1 and
    // dial_attempts 1.
    call = {};
    instance_override = {};
    // A starting port that no row asks for: the row "#3" must still find 9, which proves that the
    // argument was ignored. It is set after the reset above, which would otherwise undo it.
    set_instance_port(9);
    parse(c.args);
    EXPECT_TRUE(c.holds()) << c.what;
  }
}

TEST(CommandLine, LongArgumentsAreCutToTheWorkingCopy) {
  call = {};
  parse({"/X" + std::string(300, 'a')});
  // Of the 302 characters passed, 101 are kept; "/X" takes two of them, which leaves 99 for the
  // text.
  EXPECT_EQ(call.identify_text.size(), static_cast<size_t>(kArgumentCopyChars - 2));
  call = {};
  // Longer than the working copy: cut, so it is neither CON nor 12 characters.
  EXPECT_EXIT(parse({"/P" + std::string(200, '-')}), testing::ExitedWithCode(255), "");
}

// The refused rows fail for different reasons: "212-5551-234" has 12 characters but its second
// dash one place late, "212-555-12345" has 13 characters, and "CONN" shows that CON must match as
// a whole.
TEST(CommandLine, PhoneCheck) {
  struct {
    const char* phone;
    bool valid;
  } cases[] = {
      {"CON", true},       {"con", true},         {"212-555-1234", true},  {"abc-def-ghij", true},
      {"555-1234", false}, {"2125551234", false}, {"212-5551-234", false}, {"212-555-12345", false},
      {"", false},         {"CONN", false},
  };
  for (const auto& c : cases) EXPECT_EQ(phone_number_valid(c.phone), c.valid) << c.phone;
}

TEST(CommandLineDeath, BadPhoneEndsAtOnceEvenAfterAGoodOne) {
  // Each P is checked when it is read; the console goes to stderr here so the
  // death test can see the message.
  console_out_fd = 2;
  call = {};
  // The parse runs in a child process, so neither the exit nor its changes to `call` reach this
  // one. The good "/PCON" comes first to show that it does not excuse the bad number after it.
  EXPECT_EXIT(parse({"/PCON", "/P555-1234", "/N5"}), testing::ExitedWithCode(255),
              "\nMust specify phone number in format 'AAA-PPP-NNNN'.\n");
}

// The one argument must match exactly, in lower case and with both dashes; a second argument on
// either side turns the request into INFO_NONE.
TEST(CommandLine, HelpAndVersionOnlyAsTheOnlyArgument) {
  struct {
    std::vector<std::string> args;
    InfoRequest request;
  } cases[] = {
      {{"--help"}, INFO_HELP},
      {{"--version"}, INFO_VERSION},
      {{}, INFO_NONE},
      {{"--help", "-N2"}, INFO_NONE},
      {{"-N2", "--version"}, INFO_NONE},
      {{"--HELP"}, INFO_NONE},
      {{"-help"}, INFO_NONE},
      {{"-H"}, INFO_NONE},
      {{"--help="}, INFO_NONE},
  };
  for (auto& c : cases) {
    // Copied so that the program name put in front does not show up in the arguments printed on a
    // failure.
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "relayer");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(info_request(static_cast<int>(args.size()), argv.data()), c.request) << testing::PrintToString(c.args);
  }
}

TEST(CommandLine, UsageNamesEverySwitch) {
  // A new switch needs an entry in the list below as well as in the usage text, as the list is
  // kept by hand.
  const std::string usage = usage_text();
  // Each switch the parser knows starts a line of its own.
  for (const char* s :
       {"-#<", "-A<", "-B<", "-C<", "-F<", "-H ", "-M<", "-N<", "-P<", "-R<", "-S<", "-T<", "-X<", "!<file>", ".<n>"})
    EXPECT_NE(usage.find(std::string("\n  ") + s), std::string::npos) << s << "\n" << usage;
  // Compared to the end of the line, so a new kind of line device must be added here too.
  EXPECT_NE(usage.find("QUOR_COM<n>=DEVICE | tcp:HOST:PORT | fd:N | telnet:HOST:PORT | modem:PHONEBOOK\n"),
            std::string::npos);
  // Guards the warning that a mistyped argument does not stop the program but makes it answer.
  EXPECT_NE(usage.find("Any other argument, and none at all, makes the answer side"), std::string::npos);
}

}  // namespace
