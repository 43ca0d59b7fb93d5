/*
 * Turns the file operations of running processes into a text log and replays that log to find what
 * a power cut after each record would leave. Recording gathers lines from several processes
 * through one named pipe, and its collector thread appends them to the log; read_log parses them
 * into Records. replay feeds these to a Disk, which keeps the processes' view apart from the
 * durable one, and shows each state to the check as a Crash. The snapshot has to be taken before
 * the recorded work starts, and finish has to run before the log is read.
 */
#include "powercut/powercut.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace powercut {

namespace {

// The file system's block: a growth within the last block that holds data
// is on the disk before that data is.
constexpr size_t kBlock = 4096;

std::string hex_of(const std::string& bytes) {
  static const char hex[] = "0123456789abcdef";
  // Records are split at white space, so an empty field would vanish and shift the ones after it;
  // "-" holds its place.
  if (bytes.empty()) return "-";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An odd number of digits or a character that is no hex digit fails; out may then hold a partly
// decoded text, so callers must look at the result first.
bool unhex(const std::string& text, std::string& out) {
  out.clear();
  if (text == "-") return true;
  if (text.size() % 2) return false;
  out.resize(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int h = hex_digit(text[2 * i]), l = hex_digit(text[2 * i + 1]);
    if (h < 0 || l < 0) return false;
    out[i] = static_cast<char>(h << 4 | l);
  }
  return true;
}

std::string escaped(const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    // Blanks and line ends must not survive, as they separate fields and records. The percent sign
    // is escaped too, so that decoding is unambiguous: "a b%" becomes "a%20b%25".
    if (c <= 0x20 || c >= 0x7F || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  // A lone "%" can stand for the empty text because a real percent sign comes out as "%25".
  return out.empty() ? "%" : out;
}

bool unescaped(const std::string& s, std::string& out) {
  out.clear();
  if (s == "%") return true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the sign is at 1 and 1 + 2 reaches the size
    // 3, so it is refused.
    if (i + 2 >= s.size()) return false;
    const int h = hex_digit(s[i + 1]), l = hex_digit(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h << 4 | l);
    i += 2;
  }
  return true;
}

// A path that cannot be resolved comes back as it was given.
std::string real(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return path;
  return buf;
}

// "/a/b" gives "/a", while "/a" and "/" both give "/", so a loop that climbs with this ends at
// "/".
std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The slash after the prefix is what keeps "/a/bc" from counting as inside "/a/b"; the folder
// itself is not within itself.
bool within(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Writes a folder's own record before those of its entries, and the entries in sorted order, so
// the log does not depend on the order readdir gives. The folder is closed before the recursion,
// which keeps one directory stream open at a time however deep the tree is.
void snapshot_dir(const std::function<void(const std::string&)>& append_line, const std::string& dir) {
  append_line("0 N " + inode_of(dir) + " D " + escaped(dir));
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link is neither a folder nor a regular file here
    // and gets no record.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      snapshot_dir(append_line, path);
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      append_line("0 N " + inode_of(path) + " F " + escaped(path) + " " + hex_of(bytes.str()));
    }
  }
}

// The replay's view of the disk, record by record.
struct Disk {
  ReplayOptions options;
  std::map<std::string, Crash::Inode> inodes;
  std::map<std::string, std::string> names;    // as the processes see them
  std::map<std::string, std::string> durable;  // entries made durable by a folder's sync
  std::vector<std::string> marks;

  // Looks at the direct parent alone; a file deeper below a listed folder does not count.
  bool deletion_durable(const std::string& path) const {
    for (const std::string& dir : options.deletion_durable_in)
      if (parent_of(path) == dir) return true;
    return false;
  }
  bool has_name(const std::string& inode) const {
    for (const auto& [path, i] : names)
      if (i == inode) return true;
    return false;
  }
  // A name gone from a folder whose deletions count at once: once the file
  // has no name left, no durable entry keeps it either.
  void removed(const std::string& path, const std::string& inode) {
    // The caller has already erased or overwritten the name, so has_name finds just the file's
    // other links.
    if (!deletion_durable(path) || has_name(inode)) return;
    for (auto it = durable.begin(); it != durable.end();) it = it->second == inode ? durable.erase(it) : std::next(it);
  }
  void erase_tree(std::map<std::string, std::string>& m, const std::string& path) {
    for (auto it = m.begin(); it != m.end();)
      it = it->first == path || within(it->first, path) ? m.erase(it) : std::next(it);
  }
  // An inode not met before starts as an empty file, so a record about it can still be applied.
  Crash::Inode& inode(const std::string& key) { return inodes[key]; }

  // What a cut leaves of a file's bytes: those of its last sync, at the
  // size the disk has, zeros beyond them.
  static void settle(Crash::Inode& n) {
    // With "abcdef" synced, a disk size of 3 leaves "abc" and a disk size of 8 leaves "abcdef" and
    // two zeros.
    n.durable = n.synced.substr(0, std::min(n.synced.size(), n.disk_size));
    n.durable.resize(n.disk_size, '\0');
  }
  // Rounds up to whole blocks: 0 stays 0, 1 and 4096 give 4096, and 4097 gives 8192.
  static size_t block_end(size_t size) { return (size + kBlock - 1) / kBlock * kBlock; }
  // A new size is on the disk at once (journalled in order, data or not);
  // so is a growth within the blocks that already hold data.
  static void set_disk_size(Crash::Inode& n, size_t size) {
    // Without this, a file cut to 3 bytes and then grown to 8 would show its old bytes again
    // instead of zeros.
    if (size < n.synced.size()) n.synced.resize(size);  // what was cut off is gone
    n.disk_size = size;
    // A truncation lowers the end of the written blocks, but a growth does not raise it, since no
    // data has reached the new blocks.
    n.written_end = std::min(n.written_end, block_end(size));
    settle(n);
  }
  static void synced(Crash::Inode& n, const std::string& bytes) {
    // The bytes come from the sync record, not from the writes replayed so far, so contents that
    // no W record described enter here.
    n.data = n.synced = bytes;
    n.disk_size = bytes.size();
    n.written_end = std::max(n.written_end, block_end(bytes.size()));
    n.dirty = false;
    settle(n);
  }
  void write_at(Crash::Inode& n, long long at, const std::string& bytes) {
    if (at < 0) at = 0;
    const size_t end = static_cast<size_t>(at) + bytes.size();
    // A write beyond the end leaves a gap, which reads as zeros.
    if (n.data.size() < end) n.data.resize(end, '\0');
    std::copy(bytes.begin(), bytes.end(), n.data.begin() + at);
    n.dirty = true;
    // After a sync of 100 bytes written_end is 4096. An append that ends at 5000 then grows the
    // disk size to 4096, which a cut shows as the 100 old bytes and 3996 zeros. A new file has
    // written_end 0, so it stays empty on the disk until its first sync.
    const size_t grown = std::min(end, n.written_end);
    if (grown > n.disk_size) {
      n.disk_size = grown;
      settle(n);
    }
  }

  // Applies one record to both views: names and data follow the processes at once, while durable
  // and synced move on syncs, snapshot records, truncations and deletions that count at once. A
  // close falls to the default and changes nothing.
  void apply(const Record& r) {
    switch (r.op) {
      case 'N': {
        Crash::Inode& n = inode(r.inode);
        n.dir = r.dir;
        synced(n, r.bytes);
        // What the snapshot found counts as durable from the start, under either model.
        names[r.path] = durable[r.path] = r.inode;
        break;
      }
      case 'O': {
        // The file system may give a deleted file's inode number to a new file, so a creation
        // drops whatever the old one held.
        if (r.b || !inodes.count(r.inode)) inodes[r.inode] = Crash::Inode{};
        Crash::Inode& n = inode(r.inode);
        if ((r.a & O_TRUNC) && !n.data.empty()) {
          n.data.clear();
          n.dirty = true;
          set_disk_size(n, 0);
        }
        // Opening a name already known leaves its entry alone; a creation points it at the new
        // inode.
        if (!names.count(r.path) || r.b) names[r.path] = r.inode;
        break;
      }
      case 'W':
        write_at(inode(r.inode), r.a, r.bytes);
        break;
      case 'T': {
        Crash::Inode& n = inode(r.inode);
        n.data.resize(static_cast<size_t>(std::max(0LL, r.a)), '\0');
        n.dirty = true;
        set_disk_size(n, n.data.size());
        break;
      }
      case 'A': {
        // Reserved room (FALLOC_FL_KEEP_SIZE) changes nothing a reader
        // sees; without it the file grows, on the disk too, by zeros.
        Crash::Inode& n = inode(r.inode);
        // The file grows only if the range ends beyond its size; a range inside it leaves size and
        // bytes alone.
        const long long end = r.a + r.b;
        if (!(r.mode & 1) && end > static_cast<long long>(n.data.size())) {
          n.data.resize(static_cast<size_t>(end), '\0');
          n.dirty = true;
          set_disk_size(n, n.data.size());
        }
        break;
      }
      case 'R': {
        const auto old = names.find(r.to);
        // Has to be read before the target name is overwritten. It stays empty when nothing was
        // there or when the name already led to the same inode, as then no file loses a name.
        const std::string replaced = old == names.end() || old->second == r.inode ? "" : old->second;
        if (inode(r.inode).dir) {
          // Entries below a renamed folder take its new path, so "/r/a/x" becomes "/r/b/x" when
          // "/r/a" becomes "/r/b". They are gathered apart so that the loop does not meet the ones
          // it has just moved.
          std::map<std::string, std::string> moved;
          for (auto it = names.begin(); it != names.end();) {
            if (within(it->first, r.path)) {
              moved[r.to + it->first.substr(r.path.size())] = it->second;
              it = names.erase(it);
            } else {
              ++it;
            }
          }
          names.insert(moved.begin(), moved.end());
        }
        // The old name goes first and the new one is set after it, so a rename to the same path
        // keeps its entry.
        names.erase(r.path);
        names[r.to] = r.inode;
        if (!replaced.empty()) removed(r.to, replaced);
        break;
      }
      case 'L':
        names[r.to] = r.inode;
        break;
      case 'U':
        names.erase(r.path);
        removed(r.path, r.inode);
        break;
      case 'D':
        // As for a created file, a reused inode number must not bring its former state along.
        inodes[r.inode] = Crash::Inode{};
        inode(r.inode).dir = true;
        names[r.path] = r.inode;
        break;
      case 'E':
        // Only the processes' view changes; the durable entry stays until the parent folder is
        // synced.
        erase_tree(names, r.path);
        break;
      case 'S':
        if (r.dir) {
          // A folder's sync replaces its durable entries by the present ones: dropping the old set
          // makes removals count, and copying the names makes creations count. Entries deeper down
          // wait for the sync of their own folder.
          for (auto it = durable.begin(); it != durable.end();)
            it = parent_of(it->first) == r.path ? durable.erase(it) : std::next(it);
          for (const auto& [path, i] : names)
            if (parent_of(path) == r.path) durable[path] = i;
        } else {
          synced(inode(r.inode), r.bytes);
        }
        break;
      case 'M':
        marks.push_back(r.text);
        break;
      default:
        break;
    }
  }

  // The entries a cut leaves: under the synced-folders model only those
  // whose folders, up to one the snapshot had, are durable too.
  std::map<std::string, std::string> cut_names() const {
    if (options.model == Model::kOrderedMetadata) return names;
    std::map<std::string, std::string> out;
    for (const auto& [path, i] : durable) {
      bool reachable = true;
      // Climbs to "/" and drops the entry if a folder on the way exists for the processes but is
      // not durable. With "/r/new" synced but "/r" not, "/r/new/f" is lost. Folders in neither
      // map, such as those above the roots, do not stand in the way.
      for (std::string dir = parent_of(path); dir != "/" && reachable; dir = parent_of(dir)) {
        const bool known = names.count(dir) || durable.count(dir);
        if (known && !durable.count(dir)) reachable = false;
      }
      if (reachable) out[path] = i;
    }
    return out;
  }
};

}  // namespace

std::string recorder_library() { return POWERCUT_RECORDER; }

// The device is part of the key because inode numbers repeat across file systems. Hard links to
// one file give the same key and so share one Inode in the replay.
std::string inode_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "";
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

Recording::Recording(const std::string& log_path, const std::vector<std::string>& root_list)
    : log(log_path), pipe_(log_path + ".pipe"), lock_(log_path + ".lock") {
  for (const std::string& r : root_list) {
    std::string root = real(r);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    roots.push_back(root);
  }
  std::ofstream(log, std::ios::trunc | std::ios::binary);
  // mkfifo fails on a name that exists, so a pipe left by an earlier run has to go first.
  unlink(pipe_.c_str());
  if (mkfifo(pipe_.c_str(), 0600) != 0 || pipe2(wake_, O_CLOEXEC) != 0) return;
  // The read end must be opened before the write end: a non-blocking open for reading succeeds
  // without a writer, but one for writing fails while nobody reads.
  read_end_ = open(pipe_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A writer of our own keeps the pipe from reading as ended between the
  // recorded processes' records.
  keep_open_ = open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (read_end_ < 0 || keep_open_ < 0) return;
  const int out = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // The thread works on copies of the descriptors and touches no member, so finish can join it
  // without sharing state.
  const int in = read_end_, wake = wake_[0];
  collector_ = std::thread([in, out, wake] {
    char buf[65536];
    bool stopping = false;
    for (;;) {
      pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
      if (!stopping) poll(fds, 2, -1);
      // The read end does not block, so an empty pipe returns at once instead of holding up the
      // wake-up.
      const ssize_t n = read(in, buf, sizeof buf);
      if (n > 0) {
        for (ssize_t at = 0; at < n;) {
          const ssize_t w = write(out, buf + at, static_cast<size_t>(n - at));
          if (w <= 0) break;
          at += w;
        }
        continue;
      }
      // Reached when a read brought nothing; after a stop that means the pipe is drained.
      if (stopping) break;
      if (fds[1].revents) stopping = true;  // drains what is left, then ends
    }
    close(out);
  });
}

Recording::~Recording() { finish(); }

// May run twice, as when a test calls it and the destructor follows: after the first time the
// thread is no longer joinable and the descriptors are -1.
void Recording::finish() {
  if (collector_.joinable()) {
    // Under the lock no record is half written.
    const int lock = open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // The collector does not take this lock, so waiting for it while holding the lock cannot
    // deadlock.
    if (lock >= 0) flock(lock, LOCK_EX);
    const char stop = 1;
    if (write(wake_[1], &stop, 1) != 1) {
    }
    collector_.join();
    if (lock >= 0) close(lock);
  }
  // The thread uses these descriptors, so they are closed only after the join.
  for (int* fd : {&read_end_, &keep_open_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  unlink(pipe_.c_str());
  unlink(lock_.c_str());
}

// A line through the same lock and pipe as the recorded processes' records.
void Recording::append(const std::string& line) const {
  const int lock = open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A long line can take more than one write, and pipe writes beyond PIPE_BUF bytes may be mixed
  // with another process's, so the lock is held over the whole line. Closing the descriptor
  // releases it.
  if (lock >= 0) flock(lock, LOCK_EX);
  const int fd = open(pipe_.c_str(), O_WRONLY | O_CLOEXEC);
  const std::string text = line + "\n";
  for (size_t at = 0; fd >= 0 && at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  if (fd >= 0) close(fd);
  if (lock >= 0) close(lock);
}

void Recording::snapshot() const {
  // These records must come ahead of the others, since replay takes just the leading N records as
  // the state before the call.
  for (const std::string& root : roots) snapshot_dir([this](const std::string& line) { append(line); }, root);
}

void Recording::mark(const std::string& text) const { append("0 M " + escaped(text)); }

std::vector<std::pair<std::string, std::string>> Recording::environment() const {
  std::string joined;
  // Several roots travel as one text, such as "/a:/b".
  for (const std::string& r : roots) joined += (joined.empty() ? "" : ":") + r;
  return {{"LD_PRELOAD", recorder_library()},
          {"POWERCUT_LOG", pipe_},
          {"POWERCUT_LOCK", lock_},
          {"POWERCUT_ROOTS", joined}};
}

// A line that cannot be read is left out and reading goes on with the next. The first complaint is
// the one kept, and only if the caller's string starts empty.
Log read_log(const std::string& path, std::string* error) {
  Log out;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  size_t number = 0;
  auto bad = [&](const char* why) {
    if (error && error->empty()) *error = path + ":" + std::to_string(number) + ": " + why;
  };
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line);
    std::vector<std::string> w;
    // Splitting at white space is enough, because paths and marks have their blanks escaped.
    for (std::string s; words >> s;) w.push_back(s);
    if (w.size() < 2 || w[1].size() != 1) {
      bad("not a record");
      continue;
    }
    Record r;
    r.pid = atol(w[0].c_str());
    r.op = w[1][0];
    auto need = [&](size_t n) {
      if (w.size() >= n) return true;
      // Comes before the general complaint further down, so the more exact reason is the one that
      // stays.
      bad("too few fields");
      return false;
    };
    bool ok = true;
    switch (r.op) {
      case 'O':
        if (!(ok = need(6))) break;
        r.inode = w[2];
        r.a = atoll(w[3].c_str());
        r.b = atoll(w[4].c_str());
        ok = unescaped(w[5], r.path);
        break;
      case 'W':
        if (!(ok = need(5))) break;
        r.inode = w[2];
        r.a = atoll(w[3].c_str());
        ok = unhex(w[4], r.bytes);
        break;
      case 'T':
        if (!(ok = need(4))) break;
        r.inode = w[2];
        r.a = atoll(w[3].c_str());
        break;
      case 'A':
        if (!(ok = need(6))) break;
        r.inode = w[2];
        r.mode = atoi(w[3].c_str());
        r.a = atoll(w[4].c_str());
        r.b = atoll(w[5].c_str());
        break;
      case 'R':
      case 'L':
        if (!(ok = need(5))) break;
        r.inode = w[2];
        ok = unescaped(w[3], r.path) && unescaped(w[4], r.to);
        break;
      case 'U':
      case 'D':
      case 'E':
        if (!(ok = need(4))) break;
        r.inode = w[2];
        ok = unescaped(w[3], r.path);
        break;
      case 'S':
        if (!(ok = need(5))) break;
        r.inode = w[2];
        r.dir = w[3] == "D";
        // The fifth field is a path for a folder but hex contents for a file, so the kind has to
        // be read first.
        ok = r.dir ? unescaped(w[4], r.path) : unhex(w[4], r.bytes);
        break;
      case 'N':
        if (!(ok = need(5))) break;
        r.inode = w[2];
        r.dir = w[3] == "D";
        // A folder's record ends after five fields; a file's needs a sixth with its contents.
        ok = unescaped(w[4], r.path) && (r.dir || (need(6) && unhex(w[5], r.bytes)));
        break;
      // A close is kept although the replay ignores it: it still counts as a record, and so as a
      // cut.
      case 'C':
        if (!(ok = need(3))) break;
        r.inode = w[2];
        break;
      case 'M':
        ok = need(3) && unescaped(w[2], r.text);
        break;
      default:
        ok = false;
    }
    if (!ok) {
      bad("a field cannot be read");
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The name leads to an inode and that to its durable bytes. A file the cut left empty gives an
// empty string, which is not the same as nullopt.
std::optional<std::string> Crash::read(const std::string& path) const {
  const auto n = names->find(path);
  if (n == names->end()) return std::nullopt;
  const auto i = inodes->find(n->second);
  if (i == inodes->end() || i->second.dir) return std::nullopt;
  return i->second.durable;
}

// The names come out sorted because the map is. The test against dir itself matters for "/", which
// is its own parent.
std::vector<std::string> Crash::list(const std::string& dir) const {
  std::vector<std::string> out;
  for (const auto& [path, i] : *names)
    if (parent_of(path) == dir && path != dir) out.push_back(base_of(path));
  return out;
}

bool Crash::is_dir(const std::string& path) const {
  const auto n = names->find(path);
  if (n == names->end()) return false;
  const auto i = inodes->find(n->second);
  return i != inodes->end() && i->second.dir;
}

bool Crash::dirty(const std::string& path) const {
  const auto n = names->find(path);
  if (n == names->end()) return false;
  const auto i = inodes->find(n->second);
  return i != inodes->end() && i->second.dirty;
}

// A file rewritten with the bytes the disk already holds is dirty but not torn, as any mix of the
// two is the same.
bool Crash::torn(const std::string& path) const {
  const auto n = names->find(path);
  if (n == names->end()) return false;
  const auto i = inodes->find(n->second);
  return i != inodes->end() && i->second.dirty && i->second.data != i->second.durable;
}

std::string Verdict::summary() const {
  std::string s = std::to_string(bad.size()) + " of " + std::to_string(prefixes) + " prefixes bad";
  // Lists at most the first five complaints, while the count above covers them all.
  for (size_t i = 0; i < bad.size() && i < 5; ++i)
    s += "\n  after " + std::to_string(bad[i].first) + " records: " + bad[i].second;
  return s;
}

Verdict replay(const Log& log, const ReplayOptions& options, const std::function<std::string(const Crash&)>& check) {
  Disk disk;
  disk.options = options;
  Verdict v;
  auto look = [&](size_t prefix) {
    // The Crash points at this local map and at the Disk's inodes, so a check must copy what it
    // wants to keep after it returns.
    const std::map<std::string, std::string> names = disk.cut_names();
    Crash c;
    c.prefix = prefix;
    c.marks = disk.marks;
    c.inodes = &disk.inodes;
    c.names = &names;
    ++v.prefixes;
    std::string what = check(c);
    if (!what.empty()) v.bad.emplace_back(prefix, std::move(what));
  };
  // The snapshot is the state before the call: its records are not cuts.
  size_t at = 0;
  while (at < log.size() && log[at].op == 'N') disk.apply(log[at++]);
  // With 3 snapshot records and 4 more, this checks prefix 3 and the loop checks 4 to 7: five
  // states in all.
  look(at);
  for (; at < log.size(); ++at) {
    disk.apply(log[at]);
    look(at + 1);
  }
  return v;
}

namespace {

// Empties the folder but keeps it. Names are gathered before anything is deleted, so the listing
// is not changed while it is read, and lstat makes a link to a folder be unlinked rather than
// entered.
void remove_within(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      remove_within(path);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
}

// For "/a/b/c" this makes "/a", "/a/b" and "/a/b/c" in turn; a mkdir that fails because the folder
// exists is passed over.
void make_folders(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

bool under_any(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots)
    if (path == root || within(path, root)) return true;
  return false;
}

}  // namespace

void write_image(const Crash& c, const std::vector<std::string>& root_list) {
  std::vector<std::string> roots;
  for (std::string root : root_list) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Emptying comes first, so that files from an image written earlier do not mix with this one.
    remove_within(root);
    make_folders(root);
    roots.push_back(root);
  }
  // A folder sorts before what lies in it, so it is made first. Each name gets a file of its own:
  // hard links come out as separate files with equal bytes.
  for (const auto& [path, key] : *c.names) {
    const auto i = c.inodes->find(key);
    if (i == c.inodes->end() || !under_any(path, roots)) continue;
    if (i->second.dir) {
      make_folders(path);
      continue;
    }
    // The parent may have no entry of its own in the map, so it is made here if needed.
    make_folders(parent_of(path));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(i->second.durable.data(), static_cast<std::streamsize>(i->second.durable.size()));
  }
}

// The map's order makes equal sets of names give equal text. Folders end in "/", files carry the
// size and a hash of their durable bytes; inode keys, marks and dirty flags stay out, so cuts that
// differ only in those share a key.
std::string image_key(const Crash& c) {
  std::string key;
  for (const auto& [path, inode] : *c.names) {
    const auto i = c.inodes->find(inode);
    if (i == c.inodes->end()) continue;
    key += path;
    if (i->second.dir) {
      key += "/\n";
      continue;
    }
    uint64_t h = 14695981039346656037ull;
    for (unsigned char ch : i->second.durable) h = (h ^ ch) * 1099511628211ull;
    key += " " + std::to_string(i->second.durable.size()) + " " + std::to_string(h) + "\n";
  }
  return key;
}

std::string packet_kept(const Crash& c, const PacketWatch& w) {
  // A missing file reads as nullopt, which does not equal even an empty packet.
  if (c.read(w.sender_path) == w.bytes) return "";
  const std::optional<std::string> journal = c.read(w.sender_journal);
  std::string unnamed;
  for (const std::string& name : c.list(w.sender_dir)) {
    const std::string path = w.sender_dir + "/" + name;
    if (path == w.sender_path || c.read(path) != w.bytes) continue;
    // A whole copy under a temporary name counts when that name, without its folder, occurs
    // anywhere in the journal's text.
    if (journal && journal->find(name) != std::string::npos) return "";
    unnamed = path;
  }
  std::vector<std::string> dirs;
  for (const std::string& d : w.receiver_dirs) {
    if (d.empty() || d.back() != '*') {
      dirs.push_back(d);
      continue;
    }
    const std::string parent = parent_of(d), prefix = base_of(d.substr(0, d.size() - 1));
    for (const std::string& name : c.list(parent))
      if (name.compare(0, prefix.size(), prefix) == 0 && c.is_dir(parent + "/" + name))
        dirs.push_back(parent + "/" + name);
  }
  std::string partial;
  for (const std::string& dir : dirs) {
    for (const std::string& name : c.list(dir)) {
      const std::string path = dir + "/" + name;
      const std::optional<std::string> bytes = c.read(path);
      // Folders read as nullopt and are passed over; the search does not go below them.
      if (!bytes) continue;
      const bool part = name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0;
      if (*bytes == w.bytes && !part) return "";
      // Remembers the first non-empty file that holds a beginning of the packet, for the message
      // only; it does not make the packet count as kept.
      if (partial.empty() && !bytes->empty() && w.bytes.compare(0, bytes->size(), *bytes) == 0)
        partial = path + " (" + std::to_string(bytes->size()) + " bytes)";
      if (partial.empty() && *bytes == w.bytes) partial = path + " (a part file)";
    }
  }
  std::string what = "packet " + base_of(w.sender_path) + " lost: ";
  const std::optional<std::string> at_sender = c.read(w.sender_path);
  what += at_sender ? "at the sender " + std::to_string(at_sender->size()) + " bytes" : "gone at the sender";
  if (!unnamed.empty()) what += ", whole as " + unnamed + " but no journal names it";
  what += partial.empty() ? ", nothing whole at the receiver" : ", at the receiver only " + partial;
  return what;
}

}  // namespace powercut
