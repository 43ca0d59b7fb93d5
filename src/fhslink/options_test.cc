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
       1, true, "C:\\NET\\HSLINK$$.002", 19200, false, "C:\\NET\\P1-0-2.002"},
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
    EXPECT_EQ(o.send_path, c.file);
  }
}

TEST(FhslinkOptions, RefusesWhatItCannotRun) {
  const std::vector<std::vector<std::string>> bad = {
      {"-P1", "file"},                         // no receive folder
      {"-P1", "-u", "file"},                   // empty receive folder
      {"-P1", "-u/in", "-Z"},                  // unknown option
      {"-P1", "-u/in", "-eabc"},               // speed not a number
      {"-Px", "-u/in"},                        // port not a number
      {"-P1", "-u/in", "one", "two"},          // two files
      {"-P1", "-u/in", "-e99999999999"},       // speed out of range
  };
  for (const auto& args : bad) EXPECT_NE(parse_options(args).error, "") << args.back();
}

}  // namespace
