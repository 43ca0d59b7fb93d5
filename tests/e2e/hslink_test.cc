// Whole calls in which both systems have fhslink: both packets move in one
// run of it when the link allows it, over a clean line, a noisy one and one
// that is cut; and the calls that must not use it fall back to the other
// ways and still deliver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/call/lab_call.h"
#include "support/os/test_support.h"

namespace {

constexpr size_t kPacketSize = 40000;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// One system's side of a call: its network folder, the packet it had for
// the partner, and what the call left there.
struct Side {
  std::string net, outbound, packet, console;
  std::string root;
  std::string received() const { return file_text(net + "P1-0-1.net"); }
  std::string network_log() const { return file_text(net + "P1-0-1.LOG"); }
};

struct HslinkCallTest : ::testing::Test {
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  Side caller, answer;
  LabCallResult result;
  std::string caller_path_first;  // a folder searched before the tools on the caller's PATH
  std::vector<std::pair<std::string, std::string>> caller_env;

  // A call from node 1 to node 2 asking for pickup; each CALLOUT.NET entry
  // carries `flags` ("^" lets the partner use fhslink).
  void run(const std::string& caller_flags, const std::string& answer_flags, const std::vector<std::string>& extra_args,
           const PumpSettings& line) {
    write_file(callout_path(pair.caller), "@2" + caller_flags + "\r\n");
    write_file(callout_path(pair.answer), "@1" + answer_flags + "\r\n");
    caller = {pair.caller.networks[0].dir, "S2.net", pattern_text(kPacketSize, 1), "", pair.caller.root};
    answer = {pair.answer.networks[0].dir, "S1.net", pattern_text(kPacketSize, 2), "", pair.answer.root};
    write_file(caller.net + caller.outbound, caller.packet);
    write_file(answer.net + answer.outbound, answer.packet);
    LabCallSettings s;
    s.relayer = RELAYER_BIN;
    s.caller_dir = pair.caller.root;
    s.answer_dir = pair.answer.root;
    s.caller_args = {"-N2", "-PCON", "-A1"};
    s.caller_args.insert(s.caller_args.end(), extra_args.begin(), extra_args.end());
    // FHSLINK.EXE (and the DSZ-type wrappers) are found on PATH, as on a BBS.
    const char* path = getenv("PATH");
    std::string with_tools = std::string(TOOLS_DIR) + ":" + (path ? path : "/usr/bin:/bin");
    s.caller_env = {{"PATH", caller_path_first + with_tools}};
    s.caller_env.insert(s.caller_env.end(), caller_env.begin(), caller_env.end());
    s.door.env = {{"PATH", with_tools}};
    s.line = line;
    result = lab_call(s);
    ASSERT_TRUE(result.error.empty()) << result.error;
    caller.console = result.caller.output;
    answer.console = result.door.answer.output;
  }

  std::string report() { return lab_call_report(result); }

  // What every call leaves, whatever moved: no log of the program and no
  // staging folder.
  void expect_tidy(const Side& s) {
    EXPECT_FALSE(exists(s.root + "hslinklg.net")) << s.root;
    EXPECT_FALSE(exists(s.net + "HSLINK$$.net")) << s.net;
  }
};

struct DeliveryCase {
  const char* name;
  const char* caller_flags;
  const char* answer_flags;
  std::vector<std::string> extra_args;
  PumpSettings line;
  bool by_fhslink;
};

void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

PumpSettings noisy() {
  PumpSettings p;
  p.error_rate = 0.0005;
  p.seed = 11;
  return p;
}

const DeliveryCase kDeliveries[] = {
    {"BothAllowIt", "^", "^", {}, {}, true},
    {"ByteErrorsOnTheLine", "^", "^", {}, noisy(), true},
    {"AsymmetricLinkOnTheCaller", "^", "^", {"-F1"}, {}, false},
    {"CallerDoesNotAllowThePartner", "", "^", {}, {}, false},
    {"AnswerSideDoesNotAllowTheCaller", "^", "", {}, {}, false},
};

struct HslinkDelivery : HslinkCallTest, ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(HslinkDelivery, BothPacketsArrive) {
  const DeliveryCase& c = GetParam();
  run(c.caller_flags, c.answer_flags, c.extra_args, c.line);
  EXPECT_EQ(result.caller.exit_code, 0) << report();
  for (Side* s : {&caller, &answer}) {
    const Side& other = s == &caller ? answer : caller;
    EXPECT_TRUE(s->received() == other.packet) << report();
    EXPECT_FALSE(exists(s->net + s->outbound)) << "delivered, so no longer waiting";
    std::string log = s->network_log();
    EXPECT_EQ(count(s->console, "fhslink -P"), c.by_fhslink ? 1u : 0u) << s->console;
    if (c.by_fhslink) {
      EXPECT_NE(log.find("  - Used HS/Link\r\n"), std::string::npos) << log;
      EXPECT_NE(log.find("  - HS/Link file received: " + s->net + "HSLINK$$.net/P1-0-2.net\r\n"), std::string::npos)
          << log;
      EXPECT_EQ(log.find("  ! "), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("HS/Link"), std::string::npos) << log;
    }
    expect_tidy(*s);
  }
  if (c.line.error_rate > 0) {
    EXPECT_GT(result.line.corrupted, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, HslinkDelivery, ::testing::ValuesIn(kDeliveries),
                         [](const ::testing::TestParamInfo<DeliveryCase>& i) { return i.param.name; });

TEST_F(HslinkCallTest, CarrierCutMidTransfer) {
  PumpSettings line;
  line.cut_after_bytes = kPacketSize / 2;  // both ways together: neither file is through
  run("^", "^", {}, line);
  for (const Side* s : {&caller, &answer}) {
    EXPECT_EQ(count(s->console, "fhslink -P"), 1u) << report();
    EXPECT_EQ(s->received(), "") << "only the empty packet the accounting files";
    EXPECT_EQ(file_text(s->net + s->outbound), s->packet) << "the unsent packet is back under its name";
    EXPECT_FALSE(exists(s->net + "P1-0-2.net"));
    std::string log = s->network_log();
    EXPECT_NE(log.find("  - Used HS/Link\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("HS/Link file received"), std::string::npos) << log;
    expect_tidy(*s);
  }
}

// A caller whose program offers a far bigger file than the packet its header
// announced: the answer side's fhslink refuses it at the offer, nothing of it
// is filed, the caller keeps its packet, and the answer side's packet still
// reaches the caller in the same run.
TEST_F(HslinkCallTest, BiggerFileThanAnnouncedIsRefused) {
  const std::string hostile = dir / "hostile/";
  make_dirs(hostile);
  const std::string big = dir / "BIG.NET";
  write_file(big, std::string(400000, 'B'));
  write_file(hostile + "fhslink",
             "#!/bin/bash\n"
             "args=(\"$@\"); n=${#args[@]}\n"
             "[ -n \"${args[n-1]}\" ] && args[n-1]=\"$BIG\"\n"
             "exec " FHSLINK_BIN " \"${args[@]}\"\n");
  ASSERT_EQ(chmod((hostile + "fhslink").c_str(), 0755), 0);
  caller_path_first = hostile + ":";
  caller_env = {{"BIG", big}};
  run("^", "^", {}, {});
  EXPECT_EQ(count(caller.console, "fhslink -P"), 1u) << report();
  EXPECT_EQ(answer.received(), "") << "only the empty packet the accounting files";
  EXPECT_EQ(file_text(caller.net + caller.outbound), caller.packet) << "the caller keeps its packet";
  EXPECT_TRUE(caller.received() == answer.packet) << report();
  EXPECT_FALSE(exists(answer.net + answer.outbound));
  EXPECT_NE(answer.console.find("is larger than the " + std::to_string(kPacketSize + 1024) + " bytes allowed"),
            std::string::npos)
      << report();
  expect_tidy(caller);
  expect_tidy(answer);
}

}  // namespace
