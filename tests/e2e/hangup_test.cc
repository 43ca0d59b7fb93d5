// Whole calls in which one relayer gets SIGHUP while the packets move, as the
// answering relayer does behind a telnet server whose caller hangs up (the
// kernel hangs up its pty) and as a host may send to say the caller is gone:
// the call ends as after a dropped carrier, the signalled relayer exits by
// itself, and both sides keep their books (the NET.LOG line, the network log
// and partner note filed, the contact record counted, the journal settled);
// no packet is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/call/lab_call.h"
#include "support/os/test_support.h"

namespace {

struct HangupCase {
  const char* name;
  bool signal_caller;   // else the answering relayer
  const char* program;  // the DSZ-type program both find on their PATH; null: Y-modem
};
void PrintTo(const HangupCase& c, std::ostream* os) { *os << c.name; }

class HangupMidTransfer : public testing::TestWithParam<HangupCase> {};

// Runs the program after it and sends it SIGHUP `seconds` later.
std::vector<std::string> hangup_after(const char* seconds) {
  return {"/bin/sh", "-c", std::string("\"$@\" & p=$!; sleep ") + seconds + "; kill -HUP $p; wait $p", "hangup"};
}

void expect_books(const LabSystem& s, uint16_t partner, const char* net_log_start, const std::string& report) {
  const std::string net_log = file_text(s.log_dir + "NET.LOG");
  EXPECT_EQ(std::count(net_log.begin(), net_log.end(), '\n'), 1) << net_log << report;
  EXPECT_NE(net_log.find(net_log_start), std::string::npos) << net_log << report;
  bool filed = false;
  std::string logs;
  for (const FiledPacket& p : filed_packets(s.networks[0].dir)) {
    filed = filed || (p.has_log && p.has_partner && p.log.find("  - Duration: ") != std::string::npos);
    logs += p.name + (p.has_partner ? " with" : " without") + " its partner note:\n" + p.log;
  }
  EXPECT_TRUE(filed) << "a network log and partner note filed\n" << logs << report;
  bool counted = false;
  std::string contacts;
  for (const ContactEntry& e : read_contacts(s)) {
    counted = counted || (e.node == partner && e.connect_count == 1);
    contacts += "node " + std::to_string(e.node) + ": " + std::to_string(e.connect_count) + " connections, " +
                std::to_string(e.fail_count) + " failures, sent " + std::to_string(e.total_sent) + ", received " +
                std::to_string(e.total_received) + "\n";
  }
  EXPECT_TRUE(counted) << "the connection counted in CONTACT.NET\n" << contacts << report;
  for (const std::string& name : names_in(s.root))
    EXPECT_NE(name.rfind("recovery.", 0), 0u) << "the journal is settled: " << name << "\n" << report;
}

TEST_P(HangupMidTransfer, TheCallEndsAsAfterADroppedCarrierAndKeepsItsBooks) {
  const HangupCase& k = GetParam();
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  const std::string caller_net = pair.caller.networks[0].dir, answer_net = pair.answer.networks[0].dir;
  const std::string to_answer = pattern_text(20000, 1), to_caller = pattern_text(15000, 2);
  write_file(caller_net + "S2.net", to_answer);
  write_file(answer_net + "S1.net", to_caller);
  ContactEntry record;
  record.node = 2;
  write_contacts(pair.caller, {record});
  record.node = 1;
  write_contacts(pair.answer, {record});

  LabCallSettings s;
  s.relayer = RELAYER_BIN;
  s.caller_dir = pair.caller.root;
  s.answer_dir = pair.answer.root;
  s.caller_args = {"-N2", "-PCON", "-A1"};
  s.line.bit_rate = 38400;  // about five seconds for the caller's packet
  s.timeout = 90;
  if (k.program) {
    const std::string tools = dir / "tools/";
    make_dirs(tools);
    ASSERT_EQ(symlink((std::string(TOOLS_DIR) + "/" + k.program).c_str(), (tools + k.program).c_str()), 0);
    const std::string path = tools + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    s.caller_env = {{"PATH", path}};
    s.door.env = {{"PATH", path}};
  }
  // After the headers, while the caller's packet moves.
  (k.signal_caller ? s.caller_prefix : s.answer_prefix) = hangup_after("2.5");
  const LabCallResult r = lab_call(s);
  ASSERT_EQ(r.error, "");
  const std::string report = lab_call_report(r);
  const ChildResult& signalled = k.signal_caller ? r.caller : r.door.answer;
  // Through the shell: a relayer ended by the signal reads as 128 + 1.
  EXPECT_GE(signalled.exit_code, 0) << report;
  EXPECT_LT(signalled.exit_code, 128) << report;
  EXPECT_FALSE(signalled.timed_out) << report;

  expect_books(pair.caller, 2, "To     2,", report);
  expect_books(pair.answer, 1, "Fr     1,", report);
  // The hang-up cut the call: the answer side's packet, which moves after
  // the caller's, is still waiting.
  EXPECT_EQ(file_text(answer_net + "S1.net"), to_caller) << report;
  // Delivered or still waiting, and whole either way.
  const std::vector<FiledPacket> filed = filed_packets(answer_net);
  bool delivered = false;
  for (const FiledPacket& p : filed) delivered = delivered || p.packet == to_answer;
  EXPECT_TRUE(delivered || file_text(caller_net + "S2.net") == to_answer) << report;
}

const HangupCase kCases[] = {
    {"YmodemAnswerSide", false, nullptr},
    {"YmodemCaller", true, nullptr},
    {"FdszAnswerSide", false, "FDSZ.EXE"},
};
INSTANTIATE_TEST_SUITE_P(Calls, HangupMidTransfer, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HangupCase>& i) { return i.param.name; });

}  // namespace
