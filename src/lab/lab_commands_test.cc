// relayer-lab's command line: a word it does not know is named before the
// usage, and the run ends with the usage error's code.
#include "lab/lab_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/os/process.h"

namespace {

ChildResult run_lab(const std::vector<std::string>& args) {
  ChildLaunch launch;
  launch.argv = {LAB_BIN};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  return run_child(launch, 30);
}

TEST(LabCommandLine, NamesTheUnknownWordThenTheUsage) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"frobnicate"}, "relayer-lab: unknown command \"frobnicate\"\n"},
      {{"--frobnicate"}, "relayer-lab: unknown option \"--frobnicate\" (a command comes first)\n"},
      {{"demo", "--fast"}, "relayer-lab: demo: unknown option \"--fast\"\n"},
      {{"line", "--a", "listen:127.0.0.1:0", "--c", "x"}, "relayer-lab: line: unknown option \"--c\"\n"},
      {{"line", "--a", "listen:127.0.0.1:0"}, "relayer-lab: line: --a ENDPOINT and --b ENDPOINT are both needed\n"},
      {{"modem", "--lines", "pty"}, "relayer-lab: modem: unknown option \"--lines\"\n"},
      {{"call", "--callers", "x"}, "relayer-lab: call: unknown option \"--callers\"\n"},
      {{"call", "--caller", "/x"}, "relayer-lab: call: --caller DIR and --answer DIR go together\n"},
      {{"call", "--rate"}, "relayer-lab: --rate needs a value\n"},
      {{"soak", "--calsl", "3"}, "relayer-lab: soak: unknown option \"--calsl\"\n"},
      {{"soak", "--method", "kermit"}, "relayer-lab: soak: --method: no method \"kermit\"\n"},
      {{"blocks", "--error", "0.1"}, "relayer-lab: blocks: unknown option \"--error\"\n"},
      {{"front-door", "--sys", "/x"}, "relayer-lab: front-door: unknown option \"--sys\"\n"},
      {{"front-door", "--console", "/x"}, "relayer-lab: front-door: --system DIR is needed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ChildResult r = run_lab(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.output;
    const size_t at = r.output.find(c.message);
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("usage: relayer-lab", at), std::string::npos) << r.output;
  }
}

TEST(LabCommandLine, HelpPrintsTheUsageAndSucceeds) {
  const ChildResult r = run_lab({"--help"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.rfind("usage: relayer-lab <command> [options]\n", 0), 0u) << r.output;
  EXPECT_EQ(run_lab({}).exit_code, 2);
}

TEST(LabCommandLine, HelpAfterACommandAndVersion) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"soak", "--help"}, std::vector<std::string>{"line", "--a", "pty", "--help"},
        std::vector<std::string>{"call", "--rate", "300", "--help"}}) {
    const ChildResult r = run_lab(args);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.rfind("usage: relayer-lab <command> [options]\n", 0), 0u) << r.output;
  }
  const ChildResult v = run_lab({"--version"});
  EXPECT_EQ(v.exit_code, 0) << v.output;
  EXPECT_EQ(v.output.rfind("relayer-lab (relayer 37), built 2", 0), 0u) << v.output;
  // After "--" the words are the calling relayer's: --help there is not ours.
  const ChildResult k = run_lab({"kill-after", "30", "alone", "--", "/usr/bin/printf", "%s\\n", "--help"});
  EXPECT_EQ(k.exit_code, 0) << k.output;
  EXPECT_EQ(k.output, "--help\n");
}

}  // namespace
