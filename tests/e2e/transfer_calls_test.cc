// Whole calls in which both systems have a packet for each other and the
// caller asks for pickup, moved by the internal Y-modem over the lab line:
// both packets arrive byte-identical and are filed, and a carrier cut in the
// middle of either transfer leaves the unsent packet under its outbound name
// and nothing half-received among the filed packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/dos_file.h"
#include "support/call/lab_call.h"
#include "support/os/test_support.h"

namespace {

constexpr size_t kCallerPacket = 8000;
constexpr size_t kAnswerPacket = 6000;

// Where the line is cut, in bytes on the wire both ways together; 0 never.
// The login and the two headers take a few hundred bytes, the caller's packet
// goes first and takes a little more than its size, then the answer's.
struct CutCase {
  const char* name;
  uint64_t cut_after_bytes;
  bool first_delivered;   // the caller's packet reached the answering side
  bool second_delivered;  // the answering side's packet reached the caller
  // The failed transfer each side's network log names ("" for none).
  const char* caller_tried;
  const char* answer_tried;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

const CutCase kCases[] = {
    {"LineHolds", 0, true, true, "", ""},
    {"CutInTheFirstTransfer", 400 + kCallerPacket / 2, false, false, "  ! Tried send (8000 bytes)\r\n",
     "  ! Tried receive (8000 bytes)\r\n"},
    {"CutInTheSecondTransfer", 700 + kCallerPacket + kAnswerPacket / 2, true, false,
     "  ! Tried receive (6000 bytes)\r\n", "  ! Tried send (6000 bytes)\r\n"},
};

class TransferCall : public ::testing::TestWithParam<CutCase> {
 protected:
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  const std::string caller_net = pair.caller.networks[0].dir;
  const std::string answer_net = pair.answer.networks[0].dir;
};

// What a side of the call filed: each filed packet is either the whole
// packet the partner sent or the empty one filed for a call that received
// nothing, never a part of one. Its network log names the transfer that
// failed, if any.
void expect_filed(const std::string& net, const std::string& sent_to_it, bool delivered, const std::string& tried,
                  const std::string& report) {
  std::vector<FiledPacket> filed = filed_packets(net);
  ASSERT_EQ(filed.size(), 1u) << report;
  EXPECT_TRUE(filed[0].packet == (delivered ? sent_to_it : ""))
      << net << filed[0].name << ": " << filed[0].packet.size() << " bytes\n"
      << report;
  EXPECT_TRUE(filed[0].has_log) << report;
  if (tried.empty())
    EXPECT_EQ(filed[0].log.find("  ! Tried "), std::string::npos) << filed[0].log;
  else
    EXPECT_NE(filed[0].log.find(tried), std::string::npos) << filed[0].log;
  // Nothing else of the call's reserved names stays behind.
  const std::string base = filed[0].name.substr(0, filed[0].name.find('.'));
  for (const std::string& name : folder_names(net)) {
    if (name.rfind("P1-0-", 0) == 0) {
      EXPECT_EQ(name.substr(0, name.find('.')), base) << name;
    }
  }
}

void expect_outbound(const std::string& path, const std::string& packet, bool delivered, const std::string& report) {
  if (delivered)
    EXPECT_FALSE(dos_file_exists(path)) << path << " was delivered, so it is no longer waiting\n" << report;
  else
    EXPECT_TRUE(file_text(path) == packet) << path << " is back under its name, whole\n" << report;
}

TEST_P(TransferCall, PacketsArriveWholeOrStayOutbound) {
  const CutCase& c = GetParam();
  const std::string to_answer = pattern_text(kCallerPacket, 1), to_caller = pattern_text(kAnswerPacket, 2);
  write_file(caller_net + "Z2.net", to_answer);
  write_file(answer_net + "Z1.net", to_caller);

  LabCallSettings s;
  s.relayer = RELAYER_BIN;
  s.caller_dir = pair.caller.root;
  s.answer_dir = pair.answer.root;
  s.caller_args = {"-N2", "-PCON", "-A1"};
  s.line.bit_rate = 115200;
  s.line.cut_after_bytes = c.cut_after_bytes;
  s.timeout = 60;
  const LabCallResult r = lab_call(s);
  ASSERT_EQ(r.error, "");
  const std::string report = lab_call_report(r);
  ASSERT_TRUE(r.door.started) << report;
  EXPECT_EQ(r.caller.exit_code, 0) << report;
  EXPECT_EQ(r.door.answer.exit_code, 0) << report;
  // A call that holds ends by a hang-up; both sides hang up once the books
  // are done, and on a loaded machine either may be first.
  if (c.cut_after_bytes)
    EXPECT_EQ(r.line.end, PUMP_CUT) << report;
  else
    EXPECT_TRUE(r.line.end == PUMP_HANGUP_A || r.line.end == PUMP_HANGUP_B) << report;

  expect_filed(answer_net, to_answer, c.first_delivered, c.answer_tried, report);
  expect_filed(caller_net, to_caller, c.second_delivered, c.caller_tried, report);
  expect_outbound(caller_net + "Z2.net", to_answer, c.first_delivered, report);
  expect_outbound(answer_net + "Z1.net", to_caller, c.second_delivered, report);
}

INSTANTIATE_TEST_SUITE_P(Calls, TransferCall, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return i.param.name; });

// The usual set-up of a BBS: both systems' ports locked at 38400 bit/s in
// CONFIG.DAT, and the call made at 300 bit/s. The limits assume 38400 (a
// 6 KB transfer gets some 140 s); the transfer takes over 200 s at the
// line's speed and must still go through, and the sender must wait for the
// answers of blocks that take 34 s on the line. About four minutes.
class LockedPortSlow : public ::testing::Test {
 protected:
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  const std::string caller_net = pair.caller.networks[0].dir;
  const std::string answer_net = pair.answer.networks[0].dir;
};

TEST_F(LockedPortSlow, SixKilobytesAt300BitPerSecondArrive) {
  ASSERT_EQ(pair.caller.port_speed, 38400);
  ASSERT_EQ(pair.answer.port_speed, 38400);
  const std::string to_answer = pattern_text(6144, 3);
  write_file(caller_net + "Z2.net", to_answer);

  LabCallSettings s;
  s.relayer = RELAYER_BIN;
  s.caller_dir = pair.caller.root;
  s.answer_dir = pair.answer.root;
  s.caller_args = {"-N2", "-PCON"};
  s.line.bit_rate = 300;
  s.timeout = 290;
  const LabCallResult r = lab_call(s);
  ASSERT_EQ(r.error, "");
  const std::string report = lab_call_report(r);
  ASSERT_TRUE(r.door.started) << report;
  EXPECT_EQ(r.caller.exit_code, 0) << report;
  EXPECT_EQ(r.door.answer.exit_code, 0) << report;
  expect_filed(answer_net, to_answer, true, "", report);
  expect_outbound(caller_net + "Z2.net", to_answer, true, report);
}

}  // namespace
