// Power cuts during whole calls, one transfer method at a time: every file
// operation of the call (both relayers, the transfer programs, lrzsz inside
// the wrappers) is recorded, and at every prefix of that record the disk as
// a power cut would leave it must still hold each packet whole, at its
// sender or filed at its receiver. As root, the same once more on a real
// ext4 file system: a copy of the receiver's disk taken the moment the
// sender deletes its packet holds the packet.
#include "powercut/powercut.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "os/dos_file.h"
#include "powercut/ext4_image.h"
#include "support/call/lab_call.h"
#include "support/os/process.h"
#include "support/os/test_support.h"

namespace {

// The folder's path with links resolved and without the last '/'.
std::string canon(const std::string& dir) {
  char buf[PATH_MAX];
  std::string s = realpath(dir.c_str(), buf) ? buf : dir;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

struct Method {
  const char* name;
  const char* program;  // on both systems' PATH; "" for the relayer's own Y-modem
  const char* flags;    // of each CALLOUT.NET entry ("^": fhslink allowed)
};
void PrintTo(const Method& m, std::ostream* os) { *os << m.name; }

const Method kMethods[] = {
    {"Ymodem", "", ""},
    {"Fdsz", "FDSZ.EXE", ""},
    {"Cexyz", "CEXYZ.EXE", ""},
    {"Fhslink", "FHSLINK.EXE", "^"},
};

// Two systems that call with one method, each with a packet for the other.
struct PowercutCall {
  LabPair pair;
  std::string caller_net, answer_net;  // canonical, no last '/'
  std::string to_answer = pattern_text(20000, 1), to_caller = pattern_text(15000, 2);
  LabCallSettings settings;

  PowercutCall(const TempDir& dir, const Method& m, const std::string& answer_root)
      : pair{lab_system(dir / "caller/", 1), lab_system(answer_root, 2)} {
    write_system(pair.caller);
    write_system(pair.answer);
    write_file(callout_path(pair.caller), std::string("@2") + m.flags + "\r\n");
    write_file(callout_path(pair.answer), std::string("@1") + m.flags + "\r\n");
    caller_net = canon(pair.caller.networks[0].dir);
    answer_net = canon(pair.answer.networks[0].dir);
    write_file(caller_net + "/S2.net", to_answer);
    write_file(answer_net + "/S1.net", to_caller);
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    if (*m.program) {
      const std::string tools = dir / "tools/";
      make_dirs(tools);
      EXPECT_EQ(symlink((std::string(TOOLS_DIR) + "/" + m.program).c_str(), (tools + m.program).c_str()), 0);
      path = tools + ":" + path;
    }
    settings.relayer = RELAYER_BIN;
    settings.caller_dir = pair.caller.root;
    settings.answer_dir = pair.answer.root;
    settings.caller_args = {"-N2", "-PCON", "-A1"};
    settings.caller_env = {{"PATH", path}};
    settings.door.env = {{"PATH", path}};
  }

  void add_env(const std::vector<std::pair<std::string, std::string>>& env) {
    settings.caller_env.insert(settings.caller_env.end(), env.begin(), env.end());
    settings.door.env.insert(settings.door.env.end(), env.begin(), env.end());
  }

  // The packet sent from `from` (a system and its net folder) to `to`.
  static powercut::PacketWatch watch(const std::string& bytes, const LabSystem& from, const std::string& from_net,
                                     const std::string& outbound, const std::string& to_net) {
    powercut::PacketWatch w;
    w.bytes = bytes;
    w.sender_path = from_net + "/" + outbound;
    w.sender_dir = from_net;
    w.sender_journal = canon(from.root) + "/recovery.net";
    w.receiver_dirs = {to_net, to_net + "/HSLINK$$.net", to_net + "/.rz-*"};
    return w;
  }
  std::vector<powercut::PacketWatch> watches() const {
    return {watch(to_answer, pair.caller, caller_net, "S2.net", answer_net),
            watch(to_caller, pair.answer, answer_net, "S1.net", caller_net)};
  }

  // Both packets arrived: the call did what the replay is about.
  void expect_delivered(const LabCallResult& r) const {
    const std::string report = lab_call_report(r);
    const std::vector<FiledPacket> at_answer = filed_packets(answer_net + "/");
    const std::vector<FiledPacket> at_caller = filed_packets(caller_net + "/");
    ASSERT_EQ(at_answer.size(), 1u) << report;
    ASSERT_EQ(at_caller.size(), 1u) << report;
    EXPECT_TRUE(at_answer[0].packet == to_answer) << report;
    EXPECT_TRUE(at_caller[0].packet == to_caller) << report;
  }
};

class PowercutReplayCall : public ::testing::TestWithParam<Method> {};

// Under both models of what a cut keeps of the names (every operation up to
// the cut, as ext4's ordered journal has it, or only those whose folder was
// synced), and with each sender's deletion on the disk at once.
TEST_P(PowercutReplayCall, EveryPacketSurvivesACutAnywhere) {
  const Method& m = GetParam();
  TempDir dir;
  PowercutCall call(dir, m, dir / "answer/");
  powercut::Recording rec(dir / "ops.log", {call.pair.caller.root, call.pair.answer.root});
  rec.snapshot();
  call.add_env(rec.environment());
  const LabCallResult r = lab_call(call.settings);
  ASSERT_EQ(r.error, "");
  ASSERT_NO_FATAL_FAILURE(call.expect_delivered(r));
  rec.finish();
  // POWERCUT_KEEP_LOG=<folder> keeps the log there, for a look at what happened.
  if (const char* keep = getenv("POWERCUT_KEEP_LOG"))
    write_file(std::string(keep) + "/" + m.name + ".log", read_file(rec.log));
  std::string error;
  const powercut::Log log = powercut::read_log(rec.log, &error);
  ASSERT_EQ(error, "");
  const std::vector<powercut::PacketWatch> watches = call.watches();
  auto both_kept = [&](const powercut::Crash& c) {
    std::string what;
    for (const powercut::PacketWatch& w : watches) {
      const std::string lost = powercut::packet_kept(c, w);
      if (!lost.empty()) what += (what.empty() ? "" : "; ") + lost;
    }
    return what;
  };
  const struct {
    const char* name;
    powercut::Model model;
  } models[] = {{"ordered metadata", powercut::Model::kOrderedMetadata},
                {"synced folders", powercut::Model::kSyncedFolders}};
  for (const auto& model : models) {
    const powercut::Verdict v = powercut::replay(log, {model.model, {call.caller_net, call.answer_net}}, both_kept);
    printf("power cut, %s, %s: %s\n", m.name, model.name, v.summary().substr(0, v.summary().find('\n')).c_str());
    EXPECT_EQ(v.bad.size(), 0u) << model.name << ": " << v.summary();
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, PowercutReplayCall, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param.name); });

// Every regular file under `dir` whose bytes are `bytes`.
void find_copies(const std::string& dir, const std::string& bytes, std::vector<std::string>& found) {
  for (const std::string& name : names_in(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) find_copies(path, bytes, found);
    if (S_ISREG(st.st_mode) && file_text(path) == bytes) found.push_back(path);
  }
}

class PowercutExt4Call : public ::testing::TestWithParam<Method> {};

// The receiving system on a real ext4 file system (default options): the
// moment the sender deletes its packet, a copy of the receiver's disk is
// taken; that copy, checked and mounted, holds the packet whole.
TEST_P(PowercutExt4Call, ReceiversDiskHoldsThePacketWhenTheSenderDeletesIt) {
  const Method& m = GetParam();
  TempDir dir;
  powercut::Ext4Image disk(dir / "disk.img", dir / "disk");
  if (!disk.why_not.empty()) GTEST_SKIP() << "no ext4 image: " << disk.why_not;
  PowercutCall call(dir, m, disk.mount_point() + "/answer/");
  // The recorder in the caller runs the copy just before the packet's last
  // name goes.
  const std::string copy = dir / "at-commit.img";
  powercut::Recording rec(dir / "ops.log", {call.pair.caller.root});
  std::vector<std::pair<std::string, std::string>> env = rec.environment();
  env.push_back({"POWERCUT_HOOK_INODE", powercut::inode_of(call.caller_net + "/S2.net")});
  env.push_back({"POWERCUT_HOOK_COMMAND", "cp --sparse=always " + disk.image + " " + copy});
  call.settings.caller_env.insert(call.settings.caller_env.end(), env.begin(), env.end());
  const LabCallResult r = lab_call(call.settings);
  rec.finish();
  ASSERT_EQ(r.error, "");
  ASSERT_NO_FATAL_FAILURE(call.expect_delivered(r));
  ASSERT_GE(dos_file_size(copy), 0) << "the copy was not taken\n" << lab_call_report(r);

  std::string out;
  const int fsck = powercut::check_copy(copy, out);
  EXPECT_TRUE(fsck == 0 || fsck == 1) << "e2fsck: " << fsck << "\n" << out;
  std::vector<std::string> found;
  {
    powercut::Mounted checked(copy, dir / "checked", "loop,ro", out);
    ASSERT_TRUE(checked.mounted) << out;
    find_copies(checked.at + "/answer", call.to_answer, found);
  }
  EXPECT_FALSE(found.empty()) << "the receiver's disk at the sender's commit point lacks the packet";
}

INSTANTIATE_TEST_SUITE_P(Methods, PowercutExt4Call, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
