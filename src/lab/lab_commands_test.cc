// relayer-lab's command line: a word it does not know is named before the
// usage, and the run ends with the usage error's code.
#include "lab/lab_commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/os/process.h"
#include "support/os/test_support.h"

namespace {

// Runs the built program itself rather than lab_main, so the exit codes are those a shell would
// see. The output holds both stdout and stderr: the tests find usage errors and help texts in the
// same string.
ChildResult run_lab(const std::vector<std::string>& args) {
  ChildLaunch launch;
  launch.argv = {LAB_BIN};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  return run_child(launch, 30);
}

// Each row fails during option checking, before an endpoint is opened or a call is started, so the
// test needs no port and no sample systems.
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
    // An assertion, not an expectation: the next search starts at this position, which would be
    // meaningless if the message was not found.
    ASSERT_NE(at, std::string::npos) << r.output;
    // Searching from the message onwards proves the order. The text is short enough to match the
    // usage of soak as well, which has its own.
    EXPECT_NE(r.output.find("usage: relayer-lab", at), std::string::npos) << r.output;
  }
}

// soak --list says what the seeds draw, with the parts held fixed by the
// options; a value that does not fit, or sizes the wrong way round, is a
// usage error.
TEST(LabCommandLine, SoakListsTheDrawsWithTheFixedParts) {
  // Method, rate, error share and sizes are fixed, and the three calls take the seeds 7, 8 and 9.
  const ChildResult r = run_lab({"soak", "--list", "--calls", "3", "--first-seed", "7", "--method", "fdsz", "--rate",
                                 "9600", "--errors", "0.01", "--min-size", "100", "--max-size", "200"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> lines;
  // Collects the text before each newline; a last line without one would not be counted.
  for (size_t at = 0, end; (end = r.output.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.output.substr(at, end - at));
  ASSERT_EQ(lines.size(), 3u) << r.output;
  for (size_t k = 0; k < lines.size(); ++k) {
    // rfind with position 0 matches only at the start of the line. For k = 1 it wants "seed 8:
    // fdsz, 9600 bit/s, ".
    EXPECT_EQ(lines[k].rfind("seed " + std::to_string(7 + k) + ": fdsz, 9600 bit/s, ", 0), 0u) << lines[k];
    EXPECT_NE(lines[k].find(", errors 0.01, "), std::string::npos) << lines[k];
    // Without --crash no draw may contain a kill; the run below is the counterpart.
    EXPECT_EQ(lines[k].find("kill"), std::string::npos) << lines[k];
  }
  // Gives a minimum size alone, so the test also covers a range with only one end fixed. One kill
  // among the two listed calls is enough to pass.
  const ChildResult crash = run_lab({"soak", "--list", "--crash", "--calls", "2", "--min-size", "5000"});
  EXPECT_EQ(crash.exit_code, 0) << crash.output;
  EXPECT_NE(crash.output.find("; kill the "), std::string::npos) << crash.output;

  const struct {
    std::vector<std::string> args;
    const char* says;  // before the usage; "" for the usage alone
  } refused[] = {
      {{"soak", "--rate", "0"}, "relayer-lab: soak: --rate needs a value that fits it\n"},
      {{"soak", "--calls"}, "relayer-lab: soak: --calls needs a value that fits it\n"},
      {{"soak", "--jobs", "x"}, "relayer-lab: soak: --jobs needs a value that fits it\n"},
      {{"soak", "--dir", ""}, "relayer-lab: soak: --dir needs a value that fits it\n"},
      {{"soak", "--errors", "1"}, ""},
      {{"soak", "--list", "--min-size", "300", "--max-size", "200"}, ""},
      {{"soak", "--valgrind"}, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[1]);
    const ChildResult e = run_lab(c.args);
    EXPECT_EQ(e.exit_code, 2) << e.output;
    // Anchored at the start, so nothing may be printed before the expected text, and soak's own
    // usage must follow it directly.
    EXPECT_EQ(e.output.rfind(std::string(c.says) + "usage: relayer-lab soak ", 0), 0u) << e.output;
  }
}

// A pool of workers, fewer than the calls: every call is tallied once, the
// verdict counts them all, and the workers' outcome files go.
TEST(LabSoak, APoolOfWorkersTalliesEveryCall) {
  // The folder is the test's own, so its contents can be looked at after the run and go away with
  // the object.
  TempDir dir;
  // Three calls for two workers, so at least one worker has to take a second call. The clean, fast
  // line and the small packets leave no reason for a loss.
  const ChildResult r = run_lab({"soak", "--calls", "3", "--jobs", "2", "--method", "ymodem", "--rate", "115200",
                                 "--errors", "0", "--min-size", "100", "--max-size", "300", "--dir", dir.path});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("soak: 3 of 3 calls, "), std::string::npos) << r.output;
  // The leading newline ties the match to the start of a row, and the blank after the 3 keeps 30
  // or 31 from passing.
  EXPECT_NE(r.output.find("\nall                  3 "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nsoak: 3 calls, 0 lost, 0 corrupt\n"), std::string::npos) << r.output;
  // Checked after the run has ended, when the counts in those files must already be in the totals.
  for (const std::string& name : names_in(dir.path)) EXPECT_NE(name.rfind("outcome-", 0), 0u) << name;
}

// blocks spreads its blocks over the workers and adds their counts up: on
// a clean line every block is clean; on a noisy one every block is counted
// once, as clean, refused or accepted.
TEST(LabBlocks, TheWorkersCountsAddUp) {
  // 40 blocks do not divide evenly among 3 workers (3 times 13 is 39), so a share rounded down
  // everywhere would show up as 39 in the total.
  const ChildResult clean = run_lab({"blocks", "--blocks", "40", "--jobs", "3", "--errors", "0", "--seed", "3"});
  EXPECT_EQ(clean.exit_code, 0) << clean.output;
  EXPECT_EQ(clean.output.rfind("blocks: byte-error rate 0: 40 blocks of 1024 bytes, 0 damaged bytes; 40 clean, 0 "
                               "refused, 0 accepted with a wrong number, 0 accepted damaged\n",
                               0),
            0u)
      << clean.output;
  // At this rate about 2 of a block's 1024 bytes are hit, some 410 over 200 blocks. Roughly one
  // block in eight stays clean, so both clean and refused blocks are to be expected.
  const ChildResult noisy = run_lab({"blocks", "--blocks", "200", "--jobs", "2", "--errors", "0.002"});
  EXPECT_EQ(noisy.exit_code, 0) << noisy.output;
  unsigned long long blocks = 0, damaged = 0, ok = 0, refused = 0, numbered = 0, accepted = 0;
  // sscanf returns the number of values read, so 6 means that the wording matched up to the last
  // number. Text after that number is not checked by this.
  ASSERT_EQ(sscanf(noisy.output.c_str(),
                   "blocks: byte-error rate 0.002: %llu blocks of 1024 bytes, %llu damaged bytes; %llu clean, %llu "
                   "refused, %llu accepted with a wrong number, %llu accepted damaged",
                   &blocks, &damaged, &ok, &refused, &numbered, &accepted),
            6)
      << noisy.output;
  EXPECT_EQ(blocks, 200u);
  // The four outcomes exclude each other, so a block lost between the workers or counted twice
  // breaks the sum.
  EXPECT_EQ(ok + refused + numbered + accepted, 200u);
  EXPECT_GT(damaged, 0u);
  EXPECT_GT(refused, 0u);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"blocks", "--errors", "1"}, std::vector<std::string>{"blocks", "--jobs", "x"},
        std::vector<std::string>{"blocks", "--errors", "0.1x"}}) {
    const ChildResult r = run_lab(args);
    EXPECT_EQ(r.exit_code, 2) << r.output;
    // Compared as a whole: a value that does not fit gives the usage alone, with no message before
    // it.
    EXPECT_EQ(r.output, "usage: relayer-lab blocks [--errors P] [--blocks N] [--jobs J] [--seed S]\n") << args[1];
  }
  // A missing value, unlike an unfit one, is named before the usage.
  const ChildResult bare = run_lab({"blocks", "--blocks"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.output.rfind("relayer-lab: blocks: --blocks needs a value\nusage: relayer-lab blocks ", 0), 0u)
      << bare.output;
}

TEST(LabCommandLine, HelpPrintsTheUsageAndSucceeds) {
  const ChildResult r = run_lab({"--help"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.rfind("usage: relayer-lab <command> [options]\n", 0), 0u) << r.output;
  // The bare program gets the usage too, but as an error: 2 instead of 0.
  EXPECT_EQ(run_lab({}).exit_code, 2);
}

// Help must win over the rest of the line: the soak here would otherwise start calls, and the line
// command would complain about its missing side.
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
  // Pins the version number, so raising kProgramVersion means changing this text as well. Of the
  // build date only the first digit is fixed.
  EXPECT_EQ(v.output.rfind("relayer-lab (relayer 37), built 2", 0), 0u) << v.output;
  // After "--" the words are the calling relayer's: --help there is not ours.
  const ChildResult k = run_lab({"kill-after", "30", "alone", "--", "/usr/bin/printf", "%s\\n", "--help"});
  // Code 0 also shows that the program ended on its own, well before the 30 seconds after which it
  // would have been killed.
  EXPECT_EQ(k.exit_code, 0) << k.output;
  // printf got --help as the argument of its %s and printed it back, so the word passed through
  // both the help search and kill-after untouched.
  EXPECT_EQ(k.output, "--help\n");
}

}  // namespace
