// Power cuts replayed: the file operations of a whole call, recorded in every
// process that takes part, and for each prefix of that record the state the
// disk would hold after a power cut right there, keeping only what was
// synced. A test checks what it must hold (a packet whole on one side or the
// other, a book whole, a journal that names what is in flight) in every one
// of those states.
//
//   powercut::Recording rec(dir / "ops.log", {caller_root, answer_root});
//   rec.snapshot();                      // the folders as the call finds them
//   s.caller_env = rec.environment();    // LD_PRELOAD=recorder, its pipe, the roots
//   ... run the call ...
//   rec.finish();
//   powercut::Log log = powercut::read_log(rec.log);
//   powercut::Verdict v = powercut::replay(log, {powercut::Model::kOrderedMetadata},
//       [&](const powercut::Crash& c) { return powercut::packet_kept(c, watch); });
//   EXPECT_EQ(v.bad.size(), 0u) << v.summary();
//
// The recorder (recorder.cc, a library put in front of the C library with
// LD_PRELOAD) writes one line per operation on a path under the roots:
//   <pid> O <dev:ino> <flags> <created 0|1> <path>   open, creat, fopen, mkstemp and kin
//   <pid> W <dev:ino> <offset> <hex bytes>           write, pwrite, writev
//   <pid> T <dev:ino> <length>                       ftruncate, truncate
//   <pid> A <dev:ino> <mode> <offset> <length>       fallocate
//   <pid> R <dev:ino> <from> <to>                    rename, renameat, renameat2
//   <pid> L <dev:ino> <from> <to>                    link, linkat
//   <pid> U <dev:ino> <path>                         unlink, unlinkat, remove
//   <pid> D <dev:ino> <path>                         mkdir, mkdirat, mkdtemp
//   <pid> E <dev:ino> <path>                         rmdir, unlinkat(AT_REMOVEDIR)
//   <pid> S <dev:ino> F <hex contents>               fsync/fdatasync of a file: its bytes then
//   <pid> S <dev:ino> D <path>                       fsync of a folder
//   <pid> C <dev:ino>                                close, fclose
// (sync and syncfs write an S record for every file and folder under the
// roots). The test itself adds
//   0 N <dev:ino> F <path> <hex contents>            snapshot: a file there before the call
//   0 N <dev:ino> D <path>                           snapshot: a folder there before the call
//   0 M <text>                                       a mark
// Paths are absolute, with bytes up to 20h, from 7Fh and '%' as %XX; "-"
// stands for no bytes. What the recorder cannot see: bytes written through
// stdio (their file counts from its first fsync, which takes the whole
// contents), memory-mapped writes and folders that are renamed.
//
// The state after a cut, for a prefix of the log:
//   data      a file holds what it held at the last fsync of its inode (by
//             any process, through any name); one never synced since it was
//             made is empty; one in the snapshot holds its snapshot bytes
//             until it is synced. Its size, though, is metadata, which the
//             disk keeps in order as it keeps the names: a truncation
//             (ftruncate, O_TRUNC) and a growth by fallocate are on the disk
//             at once, and so is a growth by a write as far as the blocks
//             that already hold data reach (ext4 updates the size for a
//             write into a block it has written, and for no other, before
//             the data). Bytes within that size beyond the synced ones read
//             as zeros: a book rewritten in place and cut before its sync
//             holds its old bytes and zeros up to the new length, an
//             appended file its old bytes and zeros, as a real ext4 does.
//             Crash::dirty tells a file written since its sync;
//             Crash::torn one whose disk may hold any mix of the synced and
//             the written bytes. Writeback of unsynced data is not modelled:
//             the states it adds are mixes, which torn covers.
//   names     Model::kOrderedMetadata: every namespace operation up to the
//             cut is on the disk (ext4's ordered journal, which commits
//             creates, renames and removals in order, data or not);
//             Model::kSyncedFolders: an entry made or removed in a folder
//             counts only once that folder was fsynced after it (and a
//             folder's own entry once its parent was).
//   deletion  folders named in ReplayOptions::deletion_durable_in lose a
//             file as soon as its last name there goes, under either model:
//             the worst case for a sender deleting its packet.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace powercut {

/// The recorder library built beside the tests.
std::string recorder_library();

/// One recording: the log, the folders recorded, and the collector (a
/// thread of the test) that takes the records from the recorded processes
/// through a pipe and appends them to the log.
class Recording {
 public:
  std::string log;
  std::vector<std::string> roots;  // absolute, links resolved
  /// The roots must exist; the log is started empty.
  Recording(const std::string& log, const std::vector<std::string>& roots);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  /// Appends the N records of everything under the roots.
  void snapshot() const;
  /// Appends a mark.
  void mark(const std::string& text) const;
  /// What a recorded process needs in its environment.
  std::vector<std::pair<std::string, std::string>> environment() const;
  /// Once every recorded process has ended: the last records are in the
  /// log, which read_log may then read. Done by the destructor too.
  void finish();

 private:
  std::string pipe_, lock_;
  int read_end_ = -1, keep_open_ = -1, wake_[2] = {-1, -1};
  std::thread collector_;
  void append(const std::string& line) const;
};

/// "dev:ino" of the entry at `path` (a link is not followed); empty if none.
std::string inode_of(const std::string& path);

struct Record {
  long pid = 0;
  char op = 0;        // O W T A R L U D E S C N M
  std::string inode;  // dev:ino
  std::string path;   // O U D E N, S of a folder; R and L: from
  std::string to;     // R and L
  std::string bytes;  // W; S and N of a file
  long long a = 0;    // O: flags; W and A: offset; T: length
  long long b = 0;    // O: created; A: length
  int mode = 0;       // A
  bool dir = false;   // S, N
  std::string text;   // M
};
using Log = std::vector<Record>;

/// The log's records; a line that cannot be read ends the test with a
/// message that names it (through the returned error).
Log read_log(const std::string& path, std::string* error = nullptr);

enum class Model { kOrderedMetadata, kSyncedFolders };

struct ReplayOptions {
  Model model = Model::kOrderedMetadata;
  std::vector<std::string> deletion_durable_in;  // folders (absolute, no trailing '/')
};

/// The disk after a cut at one prefix of the log.
class Crash {
 public:
  /// The number of records before the cut.
  size_t prefix = 0;
  /// The marks before the cut, in order.
  std::vector<std::string> marks;
  /// The bytes of the regular file at `path`; nullopt when none is there.
  std::optional<std::string> read(const std::string& path) const;
  /// The names directly in folder `dir` (no trailing '/'), sorted.
  std::vector<std::string> list(const std::string& dir) const;
  /// True when a folder is at `path`.
  bool is_dir(const std::string& path) const;
  /// True when the file at `path` was written after its last sync (its
  /// synced bytes may then be torn on a real disk).
  bool dirty(const std::string& path) const;

  /// True when the file at `path` was written after its last sync and the
  /// processes' bytes differ from those a cut leaves: a real disk may then
  /// hold any mix of the two (its blocks and sectors reach it in no order).
  bool torn(const std::string& path) const;

  struct Inode {
    bool dir = false;
    std::string data;     // as the processes see it
    std::string durable;  // what a cut leaves: `synced` at the size the disk has, zeros beyond
    bool dirty = false;
    std::string synced;      // as of its last sync
    size_t disk_size = 0;    // the size the disk has
    size_t written_end = 0;  // the end of the blocks that hold data on the disk
  };
  const std::map<std::string, Inode>* inodes = nullptr;
  const std::map<std::string, std::string>* names = nullptr;  // path -> inode, as the disk has them
};

struct Verdict {
  size_t prefixes = 0;                              // states checked: records + 1
  std::vector<std::pair<size_t, std::string>> bad;  // prefix and what the check said
  /// "N of M prefixes bad" and the first few complaints.
  std::string summary() const;
};

/// Replays `log` and calls `check` for the state after a cut at every prefix
/// (none of the records, the first one, ..., all of them); a non-empty
/// answer is a bad prefix.
Verdict replay(const Log& log, const ReplayOptions& options, const std::function<std::string(const Crash&)>& check);

/// Writes the disk a cut leaves into the folders `roots` (emptied first):
/// every folder and regular file the cut keeps under them, with the bytes
/// it keeps, so that a real program can be started on it.
void write_image(const Crash& c, const std::vector<std::string>& roots);
/// The same text for two cuts exactly when they leave the same disk (the
/// names, the folders, every file's bytes).
std::string image_key(const Crash& c);

/// A packet that must survive: whole at the sender, or whole at the receiver.
struct PacketWatch {
  std::string bytes;
  std::string sender_path;     // its outbound name
  std::string sender_dir;      // where a temporary name of it lies
  std::string sender_journal;  // a temporary name counts when this file names it
  /// Folders where a whole copy counts as filed; a last component ending in
  /// '*' stands for every folder whose name begins with what is before it.
  /// Files ending in ".part" never count (they are removed at the next start).
  std::vector<std::string> receiver_dirs;
};

/// "" when the packet is whole at `sender_path`, or under another name in
/// `sender_dir` that the journal names, or in one of `receiver_dirs`; else
/// what was found.
std::string packet_kept(const Crash& c, const PacketWatch& w);

}  // namespace powercut
