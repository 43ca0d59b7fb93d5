// The program's start-up as the host BBS sees it: banner, configuration,
// the choice of side, the fatal ends and their exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <regex>

#include "call/command_line.h"
#include "state/call_state.h"
#include "support/call/lab_call.h"
#include "support/call/run_relayer.h"
#include "support/os/test_support.h"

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
    EXPECT_NE(r.output.find("\nNeed to specify system number and phone number.\n"), std::string::npos) << r.output;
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

// Started as a daemon or cron starts it, with no standard input: the files
// the program opens get descriptor 0, which is a handle like any other. The
// call runs in the network NETWORKS.DAT names (not the default one in the
// data folder) and STATUS.DAT is written back. In a call through to the
// books the held CONTACT.NET takes descriptor 0 first; in one whose headers
// are lost to noise the answering side knows no partner, and STATUS.DAT
// gets it.
TEST(Startup, WithoutStandardInput) {
  for (const bool noisy : {false, true}) {
    SCOPED_TRACE(noisy ? "headers lost to noise" : "clean line");
    TempDir dir;
    LabPair pair = lab_sample_pair(dir.path);
    write_file(pair.caller.networks[0].dir + "Z2.net", std::string(3000, 'c'));
    write_file(pair.answer.networks[0].dir + "Z1.net", std::string(2000, 'a'));
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const LabSystem* side : {&pair.caller, &pair.answer})
      ASSERT_EQ(utimensat(AT_FDCWD, (side->data_dir + "STATUS.DAT").c_str(), long_ago, 0), 0);

    LabCallSettings s;
    s.relayer = RELAYER_BIN;
    s.caller_dir = pair.caller.root;
    s.answer_dir = pair.answer.root;
    s.caller_args = {"-N2", "-PCON", "-A1"};
    // The shell closes descriptor 0 and becomes the relayer.
    const std::vector<std::string> no_input = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 0<&-"};
    s.caller_prefix = s.answer_prefix = no_input;
    s.line.bit_rate = 115200;
    if (noisy) {
      // The login's hundred bytes go through; the headers that follow do not.
      s.line.errors_after_bytes = 100;
      s.line.error_rate = 0.05;
      s.line.seed = 3;
    }
    s.timeout = 60;
    const time_t started = time(nullptr);
    const LabCallResult r = lab_call(s);
    ASSERT_EQ(r.error, "");
    const std::string report = lab_call_report(r);

    for (const LabSystem* side : {&pair.caller, &pair.answer}) {
      SCOPED_TRACE(side->root);
      const std::vector<FiledPacket> filed = filed_packets(side->networks[0].dir);
      const bool caller = side == &pair.caller;
      if (noisy && !caller) {
        // The answering side never accepted a caller whose header did not
        // come through: it files nothing.
        EXPECT_TRUE(filed.empty()) << report;
      } else {
        ASSERT_EQ(filed.size(), 1u) << report;
        EXPECT_EQ(filed[0].packet, noisy ? "" : std::string(caller ? 2000 : 3000, caller ? 'a' : 'c'));
      }
      EXPECT_TRUE(filed_packets(side->data_dir).empty()) << "nothing filed in the default network's folder";
      struct stat st;
      ASSERT_EQ(stat((side->data_dir + "STATUS.DAT").c_str(), &st), 0);
      EXPECT_GE(st.st_mtime, started) << "STATUS.DAT was not written back\n" << report;
    }
  }
}

// The program answers --help and --version and ends: it opens no line (a
// listening line variable sees no connection) and writes no file.
TEST(RelayerInfo, HelpAndVersionPrintAndOpenNothing) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string line = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const struct {
    const char* arg;
    std::string first_line;
  } cases[] = {
      {"--help", "usage: relayer -N<node> -P<phone>"},
      {"--version", "relayer " + std::to_string(kProgramVersion) + ", built " + build_date()},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ChildResult r = run_relayer(dir.path, {c.arg}, {{"QUOR_COM1", line}}, 10);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.rfind(c.first_line, 0), 0u) << r.output;
    EXPECT_TRUE(names_in(dir.path).empty()) << c.arg;
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << c.arg;
    EXPECT_EQ(errno, EAGAIN) << c.arg;
  }
  EXPECT_TRUE(std::regex_match(build_date(), std::regex("[0-9]{4}-[01][0-9]-[0-3][0-9]"))) << build_date();
  close(listener);
}

}  // namespace
