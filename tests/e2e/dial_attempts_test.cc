// The call driver's dial attempts, in the real program: a macro's ERRCODE
// ends the attempts that -R asks for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/call/lab_call.h"
#include "support/call/run_relayer.h"
#include "support/os/line_pump.h"
#include "support/os/test_support.h"

namespace {

TEST(MacroDriver, ErrcodeStopsTheAttempts) {
  struct {
    const char* what;
    std::vector<std::string> args;
    const char* macro;
    int runs;       // "Running macro:" lines
    int failures;   // "Failed." lines
    int exit_code;  // -1: not checked
  } cases[] = {
      {"without ERRCODE every attempt runs",
       {"-N2", "-P212-555-9876", "-M5", "-R3", "-H"},
       "TIMEOUT \"2\" WAITFOR \"never\"",
       3,
       3,
       -1},
      {"ERRCODE ends the attempts",
       {"-N2", "-P212-555-9876", "-M5", "-R3", "-H"},
       "ERRCODE \"4\" TIMEOUT \"2\" WAITFOR \"never\"",
       1,
       1,
       -1},
      {"identify-only mode ends the program at once",
       {"-Xsecret", "-P212-555-9876", "-M5", "-R3"},
       "ERRCODE \"4\" TIMEOUT \"2\" WAITFOR \"never\"",
       1,
       0,
       1},
  };
  // Every row gets its own folder and terminal, so nothing filed by one run can change the counts
  // of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LabPair pair = lab_sample_pair(dir.path);
    // The 5 of -M5 in each row's arguments picks this file, so the two must change together.
    write_file(pair.caller.networks[0].dir + "M5.NET", c.macro);
    std::string slave;
    // The test holds the master end but writes nothing to it, so WAITFOR "never" gets no match and
    // TIMEOUT has to end the wait. Closing the master before the relayer returns would hang up its
    // line and end the attempt for another reason.
    const int master = lab_open_pty(&slave);
    ASSERT_GE(master, 0);
    ChildResult r = run_relayer(pair.caller.root, c.args, {{"QUOR_COM1", slave}}, 60);
    close(master);
    // Counts matches by searching again one character past the last hit; text that is absent gives
    // 0, which the identify-only row expects for "Failed.".
    auto count = [&](const std::string& text) {
      int n = 0;
      for (size_t p = r.output.find(text); p != std::string::npos; p = r.output.find(text, p + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("Running macro: "), c.runs) << r.output;
    EXPECT_EQ(count("Failed.\n"), c.failures) << r.output;
    if (c.exit_code >= 0) {
      EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    }
  }
}

}  // namespace
