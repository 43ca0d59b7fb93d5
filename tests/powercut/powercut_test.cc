// The power-cut harness itself: what the recorder writes for real file
// operations of a program it is loaded into, and what the replay keeps of
// a log under each model.
#include "powercut/powercut.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "powercut/ext4_image.h"
#include "support/os/process.h"
#include "support/os/test_support.h"

namespace {

using powercut::Crash;
using powercut::Model;

// Runs `script` under sh with the recorder loaded; its exit code.
int run_recorded(const powercut::Recording& rec, const std::string& cwd, const std::string& script,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
  for (const auto& e : rec.environment()) env.push_back(e);
  ChildLaunch launch;
  launch.argv = {"/bin/sh", "-c", script};
  launch.cwd = cwd;
  launch.env = env;
  return run_child(launch, 30).exit_code;
}

std::string ops(const powercut::Log& log) {
  std::string s;
  for (const powercut::Record& r : log) s += r.op;
  return s;
}

TEST(PowercutRecorder, RecordsEveryStepOfAProgramInOrder) {
  TempDir dir;
  make_dirs(dir / "sys");
  make_dirs(dir / "elsewhere");
  write_file(dir / "sys/old", "old bytes");
  powercut::Recording rec(dir / "ops.log", {dir / "sys"});
  rec.snapshot();
  ASSERT_EQ(run_recorded(rec, dir / "sys",
                         "printf abc > new && sync new && mv new named && sync . && rm old && "
                         "printf xyz > ../elsewhere/f && mkdir sub && rmdir sub"),
            0);
  rec.finish();
  std::string error;
  const powercut::Log log = powercut::read_log(rec.log, &error);
  ASSERT_EQ(error, "");
  // The snapshot (the folder and its file), then the shell's open, its
  // write (through a descriptor it moved), sync's open and fsync, the
  // rename, the folder's fsync, the removal, the folder made and removed;
  // nothing outside the root.
  const std::string seen = ops(log);
  EXPECT_EQ(seen.substr(0, 2), "NN");
  const std::string steps = [&] {
    std::string s;
    for (char c : seen.substr(2))
      if (c != 'C' && c != 'O') s += c;
    return s;
  }();
  EXPECT_EQ(steps, "WSRSUDE") << seen;
  const std::string sys = rec.roots[0];
  for (const powercut::Record& r : log) {
    if (r.op == 'W' || (r.op == 'S' && !r.dir)) {
      EXPECT_EQ(r.bytes, "abc");
    } else if (r.op == 'S') {
      EXPECT_EQ(r.path, sys);
    } else if (r.op == 'R') {
      EXPECT_EQ(r.to, sys + "/named");
    } else if (r.op == 'U') {
      EXPECT_EQ(r.path, sys + "/old");
    } else if (r.op == 'O' && r.b) {
      EXPECT_EQ(r.path, sys + "/new");
    }
  }
}

TEST(PowercutRecorder, HookRunsBeforeTheLastNameGoes) {
  TempDir dir;
  make_dirs(dir / "sys");
  write_file(dir / "sys/packet", "bytes");
  powercut::Recording rec(dir / "ops.log", {dir / "sys"});
  // The hook sees the file still there, and runs once.
  ASSERT_EQ(run_recorded(rec, dir / "sys", "ln packet other && rm packet && rm other",
                         {{"POWERCUT_HOOK_INODE", powercut::inode_of(dir / "sys/packet")},
                          {"POWERCUT_HOOK_COMMAND", "ls " + dir / "sys" + " >> " + dir / "seen"}}),
            0);
  EXPECT_EQ(file_text(dir / "seen"), "other\n");
}

// A log from lines, as the recorder writes them.
powercut::Log log_of(const TempDir& dir, const std::string& text) {
  write_file(dir / "ops.log", text);
  std::string error;
  powercut::Log log = powercut::read_log(dir / "ops.log", &error);
  EXPECT_EQ(error, "");
  return log;
}

// What the file at /s/f holds after a cut at each prefix: its bytes, or
// "none".
std::vector<std::string> states(const powercut::Log& log, const powercut::ReplayOptions& o,
                                const std::string& path = "/s/f") {
  std::vector<std::string> out;
  powercut::replay(log, o, [&](const Crash& c) {
    const auto bytes = c.read(path);
    out.push_back(bytes ? "'" + *bytes + "'" : "none");
    return "";
  });
  return out;
}

const char kSnapshot[] = "0 N 1:1 D /s\n0 N 1:2 D /t\n";

struct ReplayCase {
  const char* name;
  const char* log;  // after the snapshot of the folders /s and /t
  Model model;
  std::vector<std::string> states;  // of /s/f, from the empty prefix on
};
void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

const ReplayCase kReplays[] = {
    // Written, closed and renamed into place, never synced: ext4 keeps the
    // name and an empty file.
    {"UnsyncedFileIsEmptyWithOrderedMetadata",
     "9 O 1:5 577 1 /s/f.tmp\n9 W 1:5 0 616263\n9 R 1:5 /s/f.tmp /s/f\n",
     Model::kOrderedMetadata,
     {"none", "none", "none", "''"}},
    {"SyncedFileIsWholeWithOrderedMetadata",
     "9 O 1:5 577 1 /s/f.tmp\n9 W 1:5 0 616263\n9 S 1:5 F 616263\n9 R 1:5 /s/f.tmp /s/f\n",
     Model::kOrderedMetadata,
     {"none", "none", "none", "none", "'abc'"}},
    // Without the folder's sync the name never reached the disk.
    {"RenameNeedsTheFolderSync",
     "9 O 1:5 577 1 /s/f.tmp\n9 W 1:5 0 616263\n9 S 1:5 F 616263\n9 R 1:5 /s/f.tmp /s/f\n9 S 1:1 D /s\n",
     Model::kSyncedFolders,
     {"none", "none", "none", "none", "none", "'abc'"}},
    // Bytes written after the sync are not kept (the growth they make in
    // the block that holds the synced ones is, as zeros); a later sync
    // keeps them.
    {"OnlyTheLastSyncCounts",
     "9 O 1:5 577 1 /s/f\n9 S 1:1 D /s\n9 W 1:5 0 616263\n9 S 1:5 F 616263\n9 W 1:5 3 78\n",
     Model::kSyncedFolders,
     {"none", "none", "''", "''", "'abc'", std::string("'abc\0'", 6)}},
    // A file of the snapshot keeps its bytes through an unsynced rewrite in
    // place ...
    {"SnapshotBytesUntilSynced",
     "0 N 1:7 F /s/f 6f6c64\n9 O 1:7 2 0 /s/f\n9 W 1:7 0 6e6577\n9 S 1:7 F 6e6577\n",
     Model::kOrderedMetadata,
     {"'old'", "'old'", "'old'", "'new'"}},
    // ... but not through a truncation, which is on the disk at once ...
    {"TruncationIsOnTheDiskAtOnce",
     "0 N 1:7 F /s/f 6f6c64\n9 O 1:7 514 0 /s/f\n9 W 1:7 0 6e6577\n9 S 1:7 F 6e6577\n",
     Model::kOrderedMetadata,
     {"'old'", "''", "''", "'new'"}},
    {"ShorterAtOnceLongerByZeros",
     "0 N 1:7 F /s/f 6f6c64\n9 T 1:7 1\n9 T 1:7 4\n",
     Model::kSyncedFolders,
     {"'old'", "'o'", std::string("'o\0\0\0'", 6)}},
    // ... and a growth within the block that holds its data is on the disk
    // before the bytes are: zeros (reserved room changes nothing).
    {"GrowthInAWrittenBlockIsZeros",
     "0 N 1:7 F /s/f 6f6c64\n9 A 1:7 1 0 5\n9 W 1:7 0 6e65777878\n9 S 1:7 F 6e65777878\n",
     Model::kOrderedMetadata,
     {"'old'", "'old'", std::string("'old\0\0'", 7), "'newxx'"}},
    // A new file has no block with data yet: its growth waits for the data,
    // in room reserved for it too; fallocate's own growth does not.
    {"NewFileStaysEmpty",
     "9 O 1:5 577 1 /s/f\n9 A 1:5 1 0 3\n9 W 1:5 0 616263\n",
     Model::kOrderedMetadata,
     {"none", "''", "''", "''"}},
    {"FallocateGrowsByZeros",
     "9 O 1:5 577 1 /s/f\n9 A 1:5 0 0 3\n9 W 1:5 0 616263\n",
     Model::kOrderedMetadata,
     {"none", "''", std::string("'\0\0\0'", 5), std::string("'\0\0\0'", 5)}},
    // A removal counts only once its folder is synced...
    {"RemovalNeedsTheFolderSync",
     "0 N 1:7 F /s/f 6f6c64\n9 U 1:7 /s/f\n9 S 1:1 D /s\n",
     Model::kSyncedFolders,
     {"'old'", "'old'", "none"}},
    // ... and a new folder's entries once the folder itself is in its parent.
    {"NewFolderNeedsItsParentSync",
     "9 D 1:8 /s/d\n9 O 1:5 577 1 /s/d/f\n9 S 1:5 F 61\n9 S 1:8 D /s/d\n9 S 1:1 D /s\n",
     Model::kSyncedFolders,
     {"none", "none", "none", "none", "none", "'a'"}},
};

class PowercutReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(PowercutReplay, KeepsOnlyWhatWasSynced) {
  const ReplayCase& c = GetParam();
  TempDir dir;
  const std::string path = std::string(c.name).find("NewFolder") == 0 ? "/s/d/f" : "/s/f";
  EXPECT_EQ(states(log_of(dir, std::string(kSnapshot) + c.log), {c.model, {}}, path), c.states);
}

INSTANTIATE_TEST_SUITE_P(Cases, PowercutReplay, ::testing::ValuesIn(kReplays),
                         [](const auto& info) { return std::string(info.param.name); });

// A growth by a write reaches only as far as the blocks that hold data; a
// rewrite in place may be torn until it is synced, one that changes no
// byte may not.
TEST(PowercutReplayData, GrowthStopsAtTheLastWrittenBlockAndTornUntilSynced) {
  TempDir dir;
  const std::string big(5000, 'b');
  std::string hex;
  for (size_t i = 0; i < big.size(); ++i) hex += "62";
  const powercut::Log log = log_of(dir, std::string(kSnapshot) + "0 N 1:7 F /s/f 616263\n9 W 1:7 3 " + hex +
                                            "\n9 S 1:7 F 616263" + hex + "\n9 W 1:7 0 616263\n9 W 1:7 0 78\n");
  std::vector<std::pair<std::string, bool>> seen;
  powercut::replay(log, {Model::kOrderedMetadata, {}}, [&](const Crash& c) {
    seen.emplace_back(c.read("/s/f").value_or("none"), c.torn("/s/f"));
    return "";
  });
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("abc"), false));
  EXPECT_EQ(seen[1], std::make_pair(std::string("abc") + std::string(4093, '\0'), true));
  EXPECT_EQ(seen[2], std::make_pair("abc" + big, false));
  EXPECT_EQ(seen[3], std::make_pair("abc" + big, false)) << "the same bytes again";
  EXPECT_EQ(seen[4], std::make_pair("abc" + big, true));
}

// The model against a real ext4 (default options): a book rewritten in
// place with more bytes and a log appended to, neither synced, and then a
// sync of another file, which commits the file system's journal. A copy of
// the disk taken then holds what the replay says a cut there leaves: the
// old bytes and zeros up to the new length.
TEST(PowercutExt4Model, AGrowthIsOnTheDiskBeforeItsBytes) {
  TempDir dir;
  powercut::Ext4Image disk(dir / "disk.img", dir / "disk");
  if (!disk.why_not.empty()) GTEST_SKIP() << "no ext4 image: " << disk.why_not;
  const std::string sys = disk.mount_point() + "/sys";
  make_dirs(sys);
  write_file(sys + "/book", std::string(65, 'o'));
  write_file(sys + "/log", std::string(65, 'l'));
  ASSERT_EQ(powercut::run_command({"/usr/bin/sync", sys + "/book", sys + "/log", sys}), 0);
  powercut::Recording rec(dir / "ops.log", {sys});
  rec.snapshot();
  const std::string copy = dir / "copy.img";
  ASSERT_EQ(run_recorded(rec, sys,
                         "printf '%080d' 0 | dd of=book conv=notrunc status=none && printf '%050d' 0 >> log && "
                         "printf x > other && sync other && cp --sparse=always " +
                             disk.image + " " + copy),
            0);
  rec.finish();
  std::string error;
  const powercut::Log log = powercut::read_log(rec.log, &error);
  ASSERT_EQ(error, "");
  std::map<std::string, std::string> model;
  powercut::replay(log, {Model::kOrderedMetadata, {}}, [&](const Crash& c) {
    for (const char* name : {"book", "log"}) {
      model[name] = c.read(sys + "/" + name).value_or("none");
      EXPECT_TRUE(c.prefix < log.size() || c.torn(sys + "/" + name)) << name;
    }
    return "";
  });
  EXPECT_EQ(model["book"], std::string(65, 'o') + std::string(15, '\0'));
  EXPECT_EQ(model["log"], std::string(65, 'l') + std::string(50, '\0'));

  std::string out;
  const int fsck = powercut::check_copy(copy, out);
  ASSERT_TRUE(fsck == 0 || fsck == 1) << out;
  powercut::Mounted checked(copy, dir / "checked", "loop,ro", out);
  ASSERT_TRUE(checked.mounted) << out;
  for (const char* name : {"book", "log"})
    EXPECT_EQ(file_text(checked.at + "/sys/" + name), model[name]) << name << " on the real disk";
}

// A sender's deletion counts at once in its folder, under both models,
// whatever name the file still had on the disk.
TEST(PowercutReplayDeletion, CountsAtOnceInTheSendersFolder) {
  TempDir dir;
  const powercut::Log log =
      log_of(dir, std::string(kSnapshot) + "0 N 1:7 F /s/f 6f6c64\n9 R 1:7 /s/f /s/f.tmp\n9 U 1:7 /s/f.tmp\n");
  EXPECT_EQ(states(log, {Model::kSyncedFolders, {}}), (std::vector<std::string>{"'old'", "'old'", "'old'"}));
  EXPECT_EQ(states(log, {Model::kSyncedFolders, {"/s"}}), (std::vector<std::string>{"'old'", "'old'", "none"}));
  EXPECT_EQ(states(log, {Model::kOrderedMetadata, {"/s"}}), (std::vector<std::string>{"'old'", "none", "none"}));
}

// The packet check: whole at the sender, under a temporary name the journal
// names, or filed whole at the receiver; a part or an unnamed copy is lost.
TEST(PowercutPacketCheck, FindsThePacketWhereverItIsKept) {
  TempDir dir;
  powercut::PacketWatch w;
  w.bytes = "abc";
  w.sender_path = "/s/S2.net";
  w.sender_dir = "/s";
  w.sender_journal = "/s/recovery.net";
  w.receiver_dirs = {"/t", "/t/.rz-*"};
  const std::string all = std::string(kSnapshot) + "0 N 1:7 F /s/S2.net 616263\n";
  struct Step {
    const char* records;
    bool kept;
  };
  const Step steps[] = {
      {"", true},
      {"9 R 1:7 /s/S2.net /s/P1-0-2.net\n", false},
      {"9 O 1:9 577 1 /s/recovery.net\n9 S 1:9 F 73656e64205031\n9 R 1:7 /s/S2.net /s/P1-0-2.net\n", false},
      {"9 O 1:9 577 1 /s/recovery.net\n9 S 1:9 F 50312d302d322e6e6574\n9 R 1:7 /s/S2.net /s/P1-0-2.net\n", true},
      {"9 U 1:7 /s/S2.net\n8 O 1:5 577 1 /t/P1-0-1.net\n8 S 1:5 F 616263\n", true},
      {"9 U 1:7 /s/S2.net\n8 O 1:5 577 1 /t/P1-0-1.net\n8 S 1:5 F 6162\n", false},
      {"9 U 1:7 /s/S2.net\n8 O 1:5 577 1 /t/x.part\n8 S 1:5 F 616263\n", false},
      {"9 U 1:7 /s/S2.net\n8 D 1:6 /t/.rz-P1-abc\n8 O 1:5 577 1 /t/.rz-P1-abc/f\n8 S 1:5 F 616263\n", true},
  };
  for (const Step& s : steps) {
    std::string last;
    powercut::replay(log_of(dir, all + s.records), {Model::kOrderedMetadata, {"/s"}},
                     [&](const Crash& c) { return last = powercut::packet_kept(c, w); });
    EXPECT_EQ(last.empty(), s.kept) << s.records << last;
  }
}

}  // namespace
