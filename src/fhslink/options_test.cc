/*
 * Runs tables of argument lists through parse_options and of limit strings through read_limits,
 * and compares the resulting Options with the expected fields. Each case gets a fresh Options, so
 * nothing carries over. Where a case must be refused, only the presence of an error is checked,
 * not its wording.
 */
#include "fhslink/options.h"

#include <gtest/gtest.h>

namespace {

TEST(FhslinkOptions, TakesTheCommandLinesTheCallerBuilds) {
  struct Case {
    std::vector<std::string> args;
    unsigned port;
    bool no_flow;
    const char* dir;
    uint32_t speed;
    bool calling;
    const char* file;
  } cases[] = {
      {{"-P1", "-HC", "-HR", "-uC:\\NET\\HSLINK$$.002", "-e19200", "C:\\NET\\P1-0-2.002"},
       1,
       true,
       "C:\\NET\\HSLINK$$.002",
       19200,
       false,
       "C:\\NET\\P1-0-2.002"},
      // Calling side with nothing to send: the trailing blank is an empty argument.
      {{"-P2", "-u/net/HSLINK$$.001", "-!", ""}, 2, false, "/net/HSLINK$$.001", 0, true, ""},
      // An absolute host path is a file, not an option.
      {{"-P1", "-u/in", "-e115200", "-!", "/net/P1-0-4.001"}, 1, false, "/in", 115200, true, "/net/P1-0-4.001"},
  };
  for (const Case& c : cases) {
    Options o = parse_options(c.args);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.no_hardware_flow, c.no_flow);
    EXPECT_EQ(o.receive_dir, c.dir);
    EXPECT_EQ(o.speed, c.speed);
    EXPECT_EQ(o.calling, c.calling);
    // Empty arguments are skipped, so the "" in the second case leaves send_path empty instead of
    // counting as a file.
    EXPECT_EQ(o.send_path, c.file);
  }
}

// The refusals come about in different ways: a bare "-u" fails as an unknown option because its
// value is empty, while a missing -u is noticed only at the end. The 11-digit speed is turned away
// by its length, before any arithmetic.
TEST(FhslinkOptions, RefusesWhatItCannotRun) {
  const std::vector<std::vector<std::string>> bad = {
      {"-P1", "file"},                    // no receive folder
      {"-P1", "-u", "file"},              // empty receive folder
      {"-P1", "-u/in", "-Z"},             // unknown option
      {"-P1", "-u/in", "-eabc"},          // speed not a number
      {"-Px", "-u/in"},                   // port not a number
      {"-P1", "-u/in", "one", "two"},     // two files
      {"-P1", "-u/in", "-e99999999999"},  // speed out of range
  };
  for (const auto& args : bad) EXPECT_NE(parse_options(args).error, "") << args.back();
}

// The two words count only as the sole argument; elsewhere they end in the unknown option error
// and request stays RUN.
TEST(FhslinkOptions, HelpAndVersionAloneAreRequests) {
  const struct {
    std::vector<std::string> args;
    OptionsRequest request;
    bool error;
  } cases[] = {
      {{"--help"}, SHOW_HELP, false},
      {{"--version"}, SHOW_VERSION, false},
      // Among a transfer's options they are as unknown as any other.
      {{"-P1", "-u/in", "--version"}, RUN, true},
      {{"--help", "-P1", "-u/in"}, RUN, true},
      {{"-P1", "-u/in", "-!", ""}, RUN, false},
  };
  for (const auto& c : cases) {
    const Options o = parse_options(c.args);
    EXPECT_EQ(o.request, c.request) << c.args.back();
    EXPECT_EQ(!o.error.empty(), c.error) << c.args.back() << ": " << o.error;
  }
}

// A null pointer stands for an unset variable and keeps the default, -1 for receive and 0 for
// time, whereas an empty string is an error. 4294967295 is the largest time the 32-bit field
// holds; one more is refused.
TEST(FhslinkOptions, LimitsFromTheEnvironment) {
  struct Case {
    const char* receive;
    const char* time;
    int64_t receive_limit;
    uint32_t time_limit;
    bool ok;
  } cases[] = {
      {nullptr, nullptr, -1, 0, true},
      {"41024", "300", 41024, 300, true},
      {"0", nullptr, 0, 0, true},
      {"3000000000", "4294967295", 3000000000, 4294967295u, true},
      {"", nullptr, -1, 0, false},
      {"12k", nullptr, -1, 0, false},
      {nullptr, "-5", -1, 0, false},
      {nullptr, "0x20", -1, 0, false},
      {nullptr, "4294967296", -1, 0, false},
      {"1234567890123", nullptr, -1, 0, false},
  };
  for (const Case& c : cases) {
    Options o;
    read_limits(o, c.receive, c.time);
    // A std::string must not be built from a null pointer, hence the word "unset" in its place.
    const std::string what = std::string(c.receive ? c.receive : "unset") + " / " + (c.time ? c.time : "unset");
    EXPECT_EQ(o.error.empty(), c.ok) << what;
    if (c.ok) {
      EXPECT_EQ(o.receive_limit, c.receive_limit) << what;
      EXPECT_EQ(o.time_limit, c.time_limit) << what;
    }
  }
}

}  // namespace
