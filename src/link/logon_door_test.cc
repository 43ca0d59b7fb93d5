#include "link/logon_door.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link_strings.h"

namespace {

// What the caller sends, piece by piece, and what the door should make of it.
struct LogonCase {
  const char* name;
  std::vector<std::string> pieces;
  bool unix_login = false;
  int prompts = 0;
  bool identified = false;
};
void PrintTo(const LogonCase& c, std::ostream* os) { *os << c.name; }

const std::string kIdent = link_ident_string();

const LogonCase kCases[] = {
    {"NudgeGetsAPrompt", {"N "}, false, 1, false},
    {"LineEndGetsAPrompt", {"hello\r"}, false, 1, false},
    {"NudgeCutInTwo", {"N", " "}, false, 1, false},
    {"NoisyBytesGetNothing", {"xyz", "N", "x "}, false, 0, false},
    {"EveryNudgeItsPrompt", {"N ", "N ", "N "}, false, 3, false},
    {"IdentificationCutAtEveryByte", {}, false, 0, true},  // filled in below
    {"IdentificationAfterNoise", {std::string(5000, 'x') + "N " + kIdent}, false, 0, true},
    {"WrongTextIsNotIdentification", {"\x18QUORNET-RELAX\r"}, false, 1, false},
    {"UnixPromptFirst", {"N ", "N "}, true, 0, false},
    {"UnixAnswerThenNudge", {"N ", LINK_UNIX_ANSWER, "N "}, true, 1, false},
    {"UnixAnswerCut", {"\x15", "bb", "s\r", "N "}, true, 1, false},
    {"IdentificationWithoutUnixAnswer", {kIdent}, true, 0, true},
    {"IdentificationCutRightAfterTheUnixAnswer",
     {std::string(LINK_UNIX_ANSWER) + "\x18QUOR", "NET-RELAY\r"},
     true,
     0,
     true},
};

class Logon : public testing::TestWithParam<LogonCase> {};

TEST_P(Logon, AnswersWhatTheCallerSends) {
  const LogonCase& c = GetParam();
  std::vector<std::string> pieces = c.pieces;
  if (pieces.empty())
    for (char b : kIdent) pieces.emplace_back(1, b);
  LogonDoor d;
  d.unix_login = c.unix_login;
  std::string reply;
  logon_start(d, 0, reply);
  EXPECT_EQ(reply, c.unix_login ? kLogonUnixPrompt : "");
  reply.clear();
  LogonStep step = LOGON_WAITING;
  for (const std::string& p : pieces) step = logon_take(d, p.data(), p.size(), 1, reply);
  EXPECT_EQ(step == LOGON_IDENTIFIED, c.identified);
  EXPECT_EQ(d.prompts, c.prompts);
  std::string prompts;
  for (int i = 0; i < c.prompts; ++i) prompts += kLogonPromptLine;
  EXPECT_EQ(reply, prompts);
  EXPECT_LE(d.tail.size(), 15u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Logon, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LogonCase>& i) { return std::string(i.param.name); });

TEST(LogonTime, NudgeWaitsForTheDoorToBeReady) {
  LogonDoor d;
  d.prompt_after = 2;
  std::string reply;
  logon_start(d, 10, reply);
  logon_take(d, "N ", 2, 11, reply);
  EXPECT_EQ(reply, "");
  logon_take(d, nullptr, 0, 12.5, reply);  // the clock alone brings the prompt the nudge asked for
  EXPECT_EQ(reply, kLogonPromptLine);
  logon_take(d, nullptr, 0, 13, reply);
  EXPECT_EQ(reply, kLogonPromptLine);
}

}  // namespace
