// Our telnet: line calling a partner behind a real telnet server, as a BBS
// on the internet answers: inetutils' telnetd (Debian's inetutils-telnetd,
// scripts/ensure-deps installs it), handed one connection by a small
// listener here as inetd would, runs the lab's front door on its pty
// (`telnetd -E`), which shows the logon prompt and then becomes the
// answering relayer on the same pty, as a getty or a BBS does. The caller's
// hang-up at the end makes the kernel hang up that pty and send the relayer
// SIGHUP while it may still be keeping its books. Each transfer program
// moves a packet both ways, byte-identical, and both sides keep their books.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "os/os_clock.h"
#include "support/call/lab_call.h"
#include "support/call/run_relayer.h"
#include "support/os/test_support.h"

namespace {

constexpr char kTelnetd[] = "/usr/sbin/telnetd";

struct TelnetdCase {
  const char* name;
  const char* program;  // on the PATH of both; null: Y-modem
  const char* flags;    // of both CALLOUT.NET entries ("^": fhslink allowed)
  const char* used;     // the network log's line for the program; null: none
  const char* shown;    // what the calling relayer's console shows of it; null: none
};
void PrintTo(const TelnetdCase& c, std::ostream* os) { *os << c.name; }

class BehindRealTelnetd : public testing::TestWithParam<TelnetdCase> {};

// Reads the relayer's console from the FIFO until every writer has closed
// it (the relayer has ended) or `seconds` pass; false on the time.
bool read_until_closed(int fifo, double seconds, std::string& text) {
  const double end = os_monotonic() + seconds;
  bool opened = false;  // a writer had it open
  for (double left; (left = end - os_monotonic()) > 0;) {
    struct pollfd p = {fifo, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fifo, buf, sizeof buf);
    if (n > 0) {
      opened = true;
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 && opened) {
      return true;
    } else if (n == 0) {
      os_sleep(0.05);  // no writer yet: the front door opens it after the logon
    }
  }
  return false;
}

void expect_books(const LabSystem& s, uint16_t partner, const char* net_log_start, const std::string& report) {
  const std::string net_log = file_text(s.log_dir + "NET.LOG");
  EXPECT_EQ(net_log.rfind(net_log_start, 18), 18u) << net_log << report;
  bool filed = false;
  for (const FiledPacket& p : filed_packets(s.networks[0].dir))
    filed = filed || (p.has_log && p.has_partner && p.log.find("  - Duration: ") != std::string::npos);
  EXPECT_TRUE(filed) << "a network log and partner note filed\n" << report;
  bool counted = false;
  for (const ContactEntry& e : read_contacts(s))
    counted = counted || (e.node == partner && e.connect_count == 1 && e.total_sent > 0 && e.total_received > 0);
  EXPECT_TRUE(counted) << "the call counted in CONTACT.NET\n" << report;
  for (const std::string& name : names_in(s.root))
    EXPECT_NE(name.rfind("recovery.", 0), 0u) << "the journal is settled: " << name << "\n" << report;
}

std::string network_logs(const LabSystem& s) {
  std::string all;
  for (const FiledPacket& p : filed_packets(s.networks[0].dir)) all += p.log;
  return all;
}

TEST_P(BehindRealTelnetd, PacketsMoveBothWaysAndBothSidesKeepTheirBooks) {
  if (access(kTelnetd, X_OK) != 0) GTEST_SKIP() << kTelnetd << " is missing (Debian package inetutils-telnetd)";
  const TelnetdCase& k = GetParam();
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  write_file(callout_path(pair.caller), std::string("@2") + k.flags + " \"LINKWORD\"\r\n");
  write_file(callout_path(pair.answer), std::string("@1") + k.flags + " \"LINKWORD\"\r\n");
  ContactEntry record;
  record.node = 2;
  write_contacts(pair.caller, {record});
  record.node = 1;
  write_contacts(pair.answer, {record});
  const std::string caller_net = pair.caller.networks[0].dir, answer_net = pair.answer.networks[0].dir;
  const std::string to_answer = pattern_text(60000, 1), to_caller = pattern_text(45000, 2);
  write_file(caller_net + "S2.net", to_answer);
  write_file(answer_net + "S1.net", to_caller);
  std::string path = "/usr/bin:/bin";
  if (k.program) {
    const std::string tools = dir / "tools/";
    make_dirs(tools);
    ASSERT_EQ(symlink((std::string(TOOLS_DIR) + "/" + k.program).c_str(), (tools + k.program).c_str()), 0);
    path = tools + ":" + path;
  }

  const std::string console = dir / "answer.console";
  ASSERT_EQ(mkfifo(console.c_str(), 0600), 0);
  const int fifo = open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  int port = 0;
  const int listener = listen_loopback(&port);
  ASSERT_GE(listener, 0);
  // The listener hands one connection to telnetd as its descriptors 0-2.
  ChildResult server;
  std::thread serve([&] {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return;
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    ChildLaunch t;
    t.argv = {kTelnetd, "-h", "-E",
              std::string(LAB_BIN) + " front-door --system " + pair.answer.root + " --console " + console +
                  " --relayer " + RELAYER_BIN + " --path " + path};
    t.stdin_fd = t.stdout_fd = t.stderr_fd = conn;
    server = run_child(t, 120);
    close(conn);
  });
  const ChildResult caller =
      run_relayer(pair.caller.root, {"-N2", "-PCON", "-A1"},
                  {{"QUOR_COM1", "telnet:127.0.0.1:" + std::to_string(port)}, {"PATH", path}}, 120);
  serve.join();
  close(listener);
  std::string answer_console;
  const bool ended = read_until_closed(fifo, 60, answer_console);
  close(fifo);
  const std::string report = "calling relayer (exit " + std::to_string(caller.exit_code) + "):\n" + caller.output +
                             "\nanswering relayer's console:\n" + answer_console + "\ntelnetd: " + server.output;
  EXPECT_TRUE(ended) << "the answering relayer ended\n" << report;
  EXPECT_EQ(caller.exit_code, 0) << report;

  std::vector<std::string> got_answer, got_caller;
  for (const FiledPacket& p : filed_packets(answer_net))
    if (!p.packet.empty()) got_answer.push_back(p.packet);
  for (const FiledPacket& p : filed_packets(caller_net))
    if (!p.packet.empty()) got_caller.push_back(p.packet);
  EXPECT_EQ(got_answer, std::vector<std::string>{to_answer}) << report;
  EXPECT_EQ(got_caller, std::vector<std::string>{to_caller}) << report;
  expect_books(pair.caller, 2, "To     2, S:  59k, R:  44k,", report);
  expect_books(pair.answer, 1, "Fr     1, S:  44k, R:  59k,", report);
  EXPECT_NE(caller.output.find(k.shown), std::string::npos) << report;
  if (k.used) {
    EXPECT_NE(network_logs(pair.caller).find(k.used), std::string::npos) << network_logs(pair.caller);
    EXPECT_NE(network_logs(pair.answer).find(k.used), std::string::npos) << network_logs(pair.answer);
  }
}

const TelnetdCase kCases[] = {
    {"Ymodem", nullptr, "", nullptr, "=> Using internal Y-modem"},
    {"Fdsz", "FDSZ.EXE", "", "  - Used FDSZ.EXE\r\n", "\nFDSZ.EXE 1 sz -Z "},
    {"Cexyz", "CEXYZ.EXE", "", "  - Used CEXYZ.EXE\r\n", "\nCEXYZ.EXE /P1  /Sz "},
    {"Fhslink", "FHSLINK.EXE", "^", nullptr, "fhslink -P"},
};
INSTANTIATE_TEST_SUITE_P(Programs, BehindRealTelnetd, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TelnetdCase>& i) { return i.param.name; });

}  // namespace
