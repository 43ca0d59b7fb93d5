// The program's start-up as the host BBS sees it: banner, configuration,
// the choice of side, the fatal ends and their exit codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.h"

namespace {

const std::vector<std::pair<std::string, std::string>> kRawConsole = {{"LC_ALL", "C"}};

TEST(Startup, MissingConfigurationFile) {
  TempDir dir;
  ChildResult r = run_relayer(dir.path, {"!nothere.dat"}, kRawConsole);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.output, "net37\x9f: CONFIGURATION FILE 'nothere.dat' NOT FOUND.\n");
  r = run_relayer(dir.path, {}, kRawConsole);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.output, "net37\x9f: CONFIGURATION FILE 'CONFIG.DAT' NOT FOUND.\n");
}

TEST(Startup, BannerOnAUtf8Console) {
  TempDir dir;
  ChildResult r = run_relayer(dir.path, {}, {{"LC_ALL", "C.UTF-8"}});
  EXPECT_EQ(r.output.rfind("net37\xc6\x92: ", 0), 0u) << r.output;
}

TEST(Startup, MissingStatusFile) {
  TempDir dir;
  LabSystem s = lab_system(dir.path, 1);
  write_system(s);
  unlink((s.data_dir + "STATUS.DAT").c_str());
  ChildResult r = run_relayer(dir.path, {}, kRawConsole);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.output.find(s.data_dir + "STATUS.DAT NOT FOUND.\n"), std::string::npos) << r.output;
}

TEST(Startup, BadPhoneNumberEndsAtOnce) {
  TempDir dir;
  write_system(lab_system(dir.path, 1));
  ChildResult r = run_relayer(dir.path, {"-N12", "-P555-1234"}, kRawConsole);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.output, "net37\x9f: \nMust specify phone number in format 'AAA-PPP-NNNN'.\n");
}

TEST(Startup, CallingSideNeedsNodeAndPhone) {
  TempDir dir;
  write_system(lab_system(dir.path, 1));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-N12"}, {"/P212-555-1234"}, {"-N12", "-P000-555-1234"}}) {
    ChildResult r = run_relayer(dir.path, args, kRawConsole);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("\nNeed to specify system number and phone number.\n"), std::string::npos)
        << r.output;
  }
}

TEST(Startup, NoArgumentsTakesTheAnswerSide) {
  TempDir dir;
  write_system(lab_system(dir.path, 1));
  ChildResult r = run_relayer(dir.path, {}, kRawConsole);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output.rfind("net37\x9f: ", 0), 0u);
  EXPECT_EQ(r.output.find("Need to specify"), std::string::npos) << r.output;
  // The answering half of the login starts; the test's line (/dev/null) has
  // no caller on it, so it ends there.
  EXPECT_NE(r.output.find("Waiting for NET_RESP... "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("No connection.  Hanging up.\n"), std::string::npos) << r.output;
}

}  // namespace
