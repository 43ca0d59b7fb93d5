// Whole calls in which one side is killed (SIGKILL) in the middle of the
// transfer, then both call again: the killed system puts right what it left
// at its next start, and every packet ends up delivered once. Also a system
// that starts with a killed run's leftovers and journal: the call puts them
// right, delivers the packet it had in flight and says so in its log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "call/recovery.h"
#include "lab/soak.h"
#include "support/call/lab_call.h"
#include "support/os/test_support.h"

namespace {

struct KillCase {
  const char* name;
  SoakMethod method;
  int side;    // 1 the caller, 2 the answering side
  bool group;  // with the transfer program it started
  bool both;   // both sides have a packet
  bool first;  // the first call of the link: the password is agreed in it
  // The receiver may keep a whole packet whose last confirmation never
  // reached the killed sender, which then sends it again: twice, not lost.
  bool may_repeat = false;
};
void PrintTo(const KillCase& k, std::ostream* os) { *os << k.name; }

class KilledMidTransfer : public testing::TestWithParam<KillCase> {};

TEST_P(KilledMidTransfer, EveryPacketIsDeliveredOnce) {
  const KillCase& k = GetParam();
  TempDir dir;
  SoakCall c;
  c.seed = 7;
  c.method = k.method;
  c.bit_rate = 38400;  // about five seconds for the packets
  c.caller_has = true;
  c.caller_size = 20000;
  c.answer_has = k.both;
  c.answer_size = 15000;
  c.pickup = true;
  c.password = !k.first;
  c.caller_instance = 1;  // the caller's names end in .001, the answer's in .net
  c.kill_side = k.side;
  c.kill_group = k.group;
  c.kill_after = 2.5;  // after the headers, while the packets move
  std::string report;
  const SoakOutcome o = soak_run(c, dir.path, false, &report);
  EXPECT_TRUE(o.killed) << report;
  EXPECT_EQ(o.problem, "") << report;
  EXPECT_EQ(o.lost, 0);
  EXPECT_EQ(o.corrupt, 0);
  EXPECT_EQ(o.packets, k.both ? 2 : 1);
  EXPECT_EQ(o.delivered, o.packets) << report;
  EXPECT_LE(o.duplicated, k.may_repeat ? 1 : 0) << report;
  EXPECT_FALSE(o.password_split) << "the killed side knows the password the partner stored";
}

const KillCase kKills[] = {
    {"YmodemReceiverWithItsLine", SOAK_YMODEM, 2, true, false, false},
    {"YmodemSender", SOAK_YMODEM, 1, false, false, false},
    {"YmodemSenderOnTheFirstCall", SOAK_YMODEM, 1, false, false, true},
    {"YmodemReceiverOnTheFirstCall", SOAK_YMODEM, 2, false, false, true},
    // sz has put the whole packet on the line before the kill; rz has all
    // of it and keeps it although its closing exchange fails.
    {"DszSenderWithItsProgram", SOAK_FDSZ, 1, true, false, false, true},
    // Its fhslink runs on and finishes: the log and the staging folder tell
    // the next start what went.
    {"FhslinkCallerAlone", SOAK_FHSLINK, 1, false, true, false},
    {"FhslinkAnswerWithItsProgram", SOAK_FHSLINK, 2, true, true, false},
};
INSTANTIATE_TEST_SUITE_P(Calls, KilledMidTransfer, testing::ValuesIn(kKills),
                         [](const testing::TestParamInfo<KillCase>& i) { return i.param.name; });

TEST(CrashLeftovers, TheNextCallPutsThemRightAndSaysSo) {
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  const std::string net = pair.caller.networks[0].dir;
  std::string packet(6000, 'p');
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<char>(i * 7 + i / 256);
  // Killed while it sent its packet and received the partner's: both under
  // names that, with the extension "net", look like filed packets.
  write_file(net + "P1-0-2.net", packet);
  write_file(net + "P1-0-1.net", "half a packe");
  RecoveryJournal j;
  j.send_temp = net + "P1-0-2.net";
  j.send_path = net + "S2.net";
  j.receive_path = net + "P1-0-1.net";
  j.receive_size = 5000;
  write_file(pair.caller.root + "recovery.net", encode_journal(j));

  LabCallSettings s;
  s.relayer = RELAYER_BIN;
  s.caller_dir = pair.caller.root;
  s.answer_dir = pair.answer.root;
  s.caller_args = {"-N2", "-PCON"};
  s.line.bit_rate = 115200;
  s.timeout = 60;
  const LabCallResult r = lab_call(s);
  ASSERT_TRUE(r.error.empty()) << r.error;
  const std::string put_back = "Interrupted call: outbound packet " + net + "P1-0-2.net put back as " + net + "S2.net";
  const std::string removed =
      "Interrupted call: partial received file " + net + "P1-0-1.net removed (12 of 5000 bytes)";
  EXPECT_NE(r.caller.output.find(put_back + "\n" + removed + "\n"), std::string::npos) << lab_call_report(r);

  // The packet went in this call; the partial file was never filed.
  std::vector<FiledPacket> answer_filed = filed_packets(pair.answer.networks[0].dir);
  ASSERT_EQ(answer_filed.size(), 1u) << lab_call_report(r);
  EXPECT_EQ(answer_filed[0].packet, packet);
  std::vector<FiledPacket> caller_filed = filed_packets(net);
  ASSERT_EQ(caller_filed.size(), 1u);
  EXPECT_EQ(caller_filed[0].packet, "") << "only this call's empty packet";
  EXPECT_NE(caller_filed[0].log.find("  - " + put_back + "\r\n  - " + removed + "\r\n"), std::string::npos)
      << caller_filed[0].log;
  struct stat st;
  EXPECT_NE(stat((pair.caller.root + "recovery.net").c_str(), &st), 0) << "the journal is gone";
  EXPECT_NE(stat((net + "S2.net").c_str(), &st), 0) << "delivered, so no longer waiting";
}

}  // namespace
