// The power-cut recorder: a library loaded into every process of a recorded
// call (LD_PRELOAD) that appends each file operation on a path under the
// recorded folders to one log, in the order they happen across all the
// processes. The log's format and the replay of it are in powercut.h.
//
// Environment (without POWERCUT_LOG the library only passes calls on):
//   POWERCUT_LOG    the pipe of the test's collector, which appends what
//                   comes through it to the log (O_APPEND);
//   POWERCUT_LOCK   a file locked (flock) while one record goes into the
//                   pipe, so that the records of several processes never
//                   mix and their order in the log is the order they were
//                   written in;
//   POWERCUT_ROOTS  the folders recorded, absolute and without links,
//                   separated by ':';
//   POWERCUT_HOOK_INODE, POWERCUT_HOOK_COMMAND  "dev:ino" and a shell
//                   command run (and waited for) just before the last name
//                   of that file is removed: the moment a sender deletes
//                   its packet.
//
// Each record is written after its operation returned successfully and
// before the caller goes on, so whatever a process does after an operation
// (an answer on the line, another operation) comes after it in the log.
// A file's contents are taken at each fsync, so the bytes a program wrote
// through stdio (lrzsz's rz) count as soon as anyone syncs them.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Made by the library's constructor; plain pointers and flags only, which
// need no constructor of their own (the order of those is not known here).
struct Settings {
  std::string log_path, lock_path;
  std::vector<std::string> roots;
  std::string hook_inode, hook_command;
};
// Allocated once by load_settings and not freed again, so operations during process exit still
// find it. It stays null when the environment is incomplete, so code must test active before it
// follows the pointer.
Settings* settings = nullptr;
// Turns true as the last step of load_settings, and needs at least one root. A wrapped call that
// comes before the constructor has run sees false and simply goes through to the real function.
bool active = false;
// Raised and lowered by Keep. It is per thread, so that one thread writing a record does not hide
// the operations of the others.
thread_local int depth = 0;  // recording calls out of this library are not recorded themselves

// Finds the next definition of `name` after this library in the search order, which is libc's
// function and not the wrapper of the same name here. Callers hold the result in a function
// static, so the lookup is done on the first call.
template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Raw system calls, so that nothing the recorder does comes back to it.
int raw_open(const char* path, int flags, int mode = 0) {
  // O_CLOEXEC keeps the recorder's own descriptors out of programs the process goes on to exec.
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode));
}
void raw_close(int fd) { syscall(SYS_close, fd); }
// Reads at an explicit offset, so no file position is used or moved.
ssize_t raw_read(int fd, void* p, size_t n, off_t at) { return syscall(SYS_pread64, fd, p, n, at); }
bool raw_stat(int dirfd, const char* path, struct stat& st, int flags) {
  return syscall(SYS_newfstatat, dirfd, path, &st, flags) == 0;
}

void load_settings() {
  const char* log = getenv("POWERCUT_LOG");
  const char* lock = getenv("POWERCUT_LOCK");
  const char* r = getenv("POWERCUT_ROOTS");
  // Returning here leaves active false, which makes the wrappers plain pass-throughs.
  if (!log || !*log || !lock || !*lock || !r) return;
  settings = new Settings;
  settings->log_path = log;
  settings->lock_path = lock;
  std::string all = r;
  size_t at = 0;
  // With "/a:/b/" the first pass takes "/a" and moves to 3, the second finds no colon, takes "/b/"
  // and trims it to "/b", and then at is 7, past the size of 6. Empty parts, as between two
  // colons, are dropped. The trailing slash has to go because under_roots looks for the slash
  // right after the root.
  while (at <= all.size()) {
    size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    std::string root = all.substr(at, end - at);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (!root.empty()) settings->roots.push_back(root);
    at = end + 1;
  }
  if (const char* h = getenv("POWERCUT_HOOK_INODE")) settings->hook_inode = h;
  if (const char* h = getenv("POWERCUT_HOOK_COMMAND")) settings->hook_command = h;
  // Set last, once the settings are complete, because the wrappers take it as leave to use them.
  active = !settings->roots.empty();
}

__attribute__((constructor)) void start() { load_settings(); }

// Matches whole path components: the root "/s" covers "/s" and "/s/f" but not "/sys", whose next
// character is not a slash. An empty path, which is how absolute and fd_path report failure,
// matches no root.
bool under_roots(const std::string& path) {
  // The recorder's own two files stay out of the log even when they lie under a root.
  if (path == settings->log_path || path == settings->lock_path) return false;
  for (const std::string& root : settings->roots)
    if (path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/'))
      return true;
  return false;
}

// "/a/./b//c/../d" read as "/a/b/d"; links are not resolved.
std::string normal(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") {
      // A ".." at the top has nothing to remove and is ignored, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Asks the kernel for the name the descriptor has now, so after a rename it gives the new name and
// not the one the file was opened by. Returns an empty string on failure.
std::string fd_path(int fd) {
  char link[64], buf[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, link, buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlinkat does not end the text with a null byte, so the length has to come from its result.
  std::string s(buf, static_cast<size_t>(n));
  // The kernel adds this to the name of a file that was removed while still open. It is cut off so
  // that operations on such a file still match their root.
  const std::string deleted = " (deleted)";
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
    s.resize(s.size() - deleted.size());
  return s;
}

// Gives the absolute form of a path as the *at calls understand it: an absolute path ignores
// dirfd, and a relative one starts at the working directory or at the folder behind dirfd. An
// empty result means there was no path or no base to be found.
std::string absolute(int dirfd, const char* path) {
  if (!path) return "";
  if (path[0] == '/') return normal(path);
  std::string base;
  if (dirfd == AT_FDCWD) {
    char buf[4096];
    if (syscall(SYS_getcwd, buf, sizeof buf) < 0) return "";
    base = buf;
  } else {
    base = fd_path(dirfd);
  }
  if (base.empty()) return "";
  return normal(base + "/" + path);
}

// Spaces separate the fields of a record and a newline ends it, so neither may appear raw in a
// path: "a b" becomes "a%20b". An empty string becomes a lone "%", which cannot be confused with a
// real name because a percent sign is written as "%25".
std::string escaped(const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.empty() ? "%" : out;
}

// Appends the bytes as two digits each, "abc" as 616263. No bytes at all give "-", so the field is
// there even for an empty file.
void add_hex(std::string& out, const void* data, size_t n) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  out.reserve(out.size() + 2 * n + 2);
  for (size_t i = 0; i < n; ++i) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 15];
  }
  if (n == 0) out += '-';
}

// Device and inode number in decimal, as in "1:5". This names a file across renames and further
// links, and has the form that POWERCUT_HOOK_INODE is compared with.
std::string inode_of(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// One record, whole: under the lock, into the collector's pipe (a pipe, not
// the log itself, since a process may run under a file size limit, as rz
// does in the wrappers, that the log would soon pass). Without a reader the
// record is dropped rather than the program held up.
void emit(const std::string& record) {
  const std::string line = std::to_string(getpid()) + " " + record + "\n";
  // Opened afresh for each record, since flock belongs to the open file and not to the process. A
  // descriptor shared between threads, or inherited through fork, would not keep its users apart.
  const int lock = raw_open(settings->lock_path.c_str(), O_RDWR | O_CREAT, 0644);
  if (lock < 0) return;
  syscall(SYS_flock, lock, LOCK_EX);
  // Opening a pipe for writing normally waits for a reader; with O_NONBLOCK it fails at once
  // instead.
  const int fd = raw_open(settings->log_path.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) {
    // Back to blocking writes now that a reader is there. Otherwise a full pipe would refuse the
    // rest of a long record and leave half a line in the log.
    syscall(SYS_fcntl, fd, F_SETFL, O_WRONLY);
    // A record holding a file's contents can be larger than the pipe, so one write may take just
    // part of it. The lock held around the loop keeps the parts together.
    for (size_t at = 0; at < line.size();) {
      const ssize_t n = syscall(SYS_write, fd, line.data() + at, line.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    raw_close(fd);
  }
  raw_close(lock);
}

// What a descriptor is, when it is a file or folder under the roots.
struct Target {
  // The other fields count only when this is true: fd_target may already have filled in path for a
  // file it then turns down.
  bool ok = false;
  bool dir = false;
  std::string inode, path;
};

Target fd_target(int fd) {
  Target t;
  struct stat st;
  if (!active || fd < 0 || syscall(SYS_fstat, fd, &st) != 0) return t;
  // Pipes, sockets, terminals and devices are left out here, before their names are looked up.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return t;
  t.path = fd_path(fd);
  if (t.path.empty() || !under_roots(t.path)) return t;
  t.ok = true;
  t.dir = S_ISDIR(st.st_mode);
  t.inode = inode_of(st);
  return t;
}

// The entry at `path` before an operation changes it; empty when none.
std::string entry_inode(const std::string& path) {
  // Links are not followed, because rename and unlink act on the link itself. An empty result
  // later makes record_path_op and record_move write nothing.
  struct stat st;
  if (path.empty() || !raw_stat(AT_FDCWD, path.c_str(), st, AT_SYMLINK_NOFOLLOW)) return "";
  return inode_of(st);
}

// Held while a record is made. It raises depth, so wrapped calls made meanwhile on this thread are
// not recorded, and puts errno back at the end, so the program sees the value its own call left
// and not one from the recorder's system calls.
struct Keep {  // errno as the operation left it
  int saved = errno;
  Keep() { ++depth; }
  ~Keep() {
    --depth;
    errno = saved;
  }
};

bool recording() { return active && depth == 0; }

// Whether the file lies under the roots is decided by the descriptor's own path, while the record
// carries the name the caller used. `existed` must have been found before the open, because
// afterwards a new file and an old one look alike.
void record_open(int fd, const std::string& path, int flags, bool existed) {
  if (fd < 0 || !recording()) return;
  Keep keep;
  Target t = fd_target(fd);
  if (!t.ok) return;
  const bool created = !existed && (flags & O_CREAT);
  emit("O " + t.inode + " " + std::to_string(flags) + " " + (created ? "1 " : "0 ") + escaped(path));
}

// `n` is the result of the real call, so a failed or empty write leaves no record and a short one
// records just the bytes taken. A negative `at` means the write went to the file position.
void record_write(int fd, const void* data, ssize_t n, off_t at) {
  if (n <= 0 || !recording()) return;
  Keep keep;
  Target t = fd_target(fd);
  if (!t.ok || t.dir) return;
  if (at < 0) {
    // The position now stands after the written bytes, so the start is found by going back: 3
    // bytes that leave it at 6 began at 3. This holds for O_APPEND too, where the start is not
    // known before the write.
    const off_t now = static_cast<off_t>(syscall(SYS_lseek, fd, 0, SEEK_CUR));
    at = now < 0 ? 0 : now - n;
  }
  std::string r = "W " + t.inode + " " + std::to_string(static_cast<long long>(at)) + " ";
  add_hex(r, data, static_cast<size_t>(n));
  emit(r);
}

// The whole file behind `fd` as it is now, read through a descriptor of our
// own (the program's may be write-only).
std::string contents(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // Opening the /proc link reaches the same file even after it was renamed or removed, and gives a
  // separate file position, so the program's own is not disturbed.
  const int own = raw_open(link, O_RDONLY);
  std::string bytes;
  if (own < 0) return bytes;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = raw_read(own, buf, sizeof buf, at);
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    at += n;
  }
  raw_close(own);
  return bytes;
}

// Writes a folder as "S 1:1 D /s" and a file as "S 1:5 F 616263", with its full contents. It does
// not check recording() itself; callers do that and hold a Keep.
void sync_record_of(int fd) {
  Target t = fd_target(fd);
  if (!t.ok) return;
  if (t.dir) return emit("S " + t.inode + " D " + escaped(t.path));
  const std::string bytes = contents(fd);
  std::string r = "S " + t.inode + " F ";
  add_hex(r, bytes.data(), bytes.size());
  emit(r);
}

void record_sync(int fd) {
  if (!recording()) return;
  Keep keep;
  sync_record_of(fd);
}

// sync() and syncfs(): everything under the roots is on the disk.
void record_everything_synced() {
  if (!recording()) return;
  Keep keep;
  // Folders still to visit. Each one popped gets its own record, then its files are recorded and
  // its subfolders pushed, so the walk needs no recursion.
  std::vector<std::string> dirs(settings->roots);
  while (!dirs.empty()) {
    const std::string dir = dirs.back();
    dirs.pop_back();
    const int d = raw_open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    // A folder that has gone or cannot be opened is passed over, and the walk goes on with the
    // rest.
    if (d < 0) continue;
    sync_record_of(d);
    char buf[8192];
    for (;;) {
      const long n = syscall(SYS_getdents64, d, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        // The layout in which the kernel returns directory entries. The name runs on past its one
        // declared byte up to a null byte, and reclen, not sizeof, leads to the next entry.
        struct Entry {
          ino64_t ino;
          off64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const Entry* e = reinterpret_cast<const Entry*>(buf + at);
        at += e->reclen;
        const std::string name = e->name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        // The entry may have been removed since it was listed. Links are not followed, so the walk
        // stays inside the roots and cannot circle.
        if (!raw_stat(AT_FDCWD, path.c_str(), st, AT_SYMLINK_NOFOLLOW)) continue;
        if (S_ISDIR(st.st_mode)) {
          dirs.push_back(path);
        } else if (S_ISREG(st.st_mode)) {
          const int f = raw_open(path.c_str(), O_RDONLY);
          if (f >= 0) {
            sync_record_of(f);
            raw_close(f);
          }
        }
      }
    }
    raw_close(d);
  }
}

// For operations with one path: "U" a removed file, "E" a removed folder, "D" a new folder. An
// empty inode means the entry could not be looked up.
void record_path_op(const char* op, const std::string& inode, const std::string& path) {
  if (inode.empty() || !recording() || !under_roots(path)) return;
  Keep keep;
  emit(std::string(op) + " " + inode + " " + escaped(path));
}

// One side under the roots is enough, so files moved or linked into a recorded folder, or out of
// it, are in the log as well.
void record_move(const char* op, const std::string& inode, const std::string& from, const std::string& to) {
  if (inode.empty() || !recording() || (!under_roots(from) && !under_roots(to))) return;
  Keep keep;
  emit(std::string(op) + " " + inode + " " + escaped(from) + " " + escaped(to));
}

// The hook before the last name of the watched file goes.
void before_removal(const std::string& path) {
  if (!active || settings->hook_inode.empty() || settings->hook_command.empty() || depth != 0) return;
  struct stat st;
  // More than one link means another name remains. After "ln packet other", removing packet sees
  // two links and passes, and removing other sees one and runs the hook while that name still
  // exists.
  if (!raw_stat(AT_FDCWD, path.c_str(), st, AT_SYMLINK_NOFOLLOW) || inode_of(st) != settings->hook_inode ||
      st.st_nlink > 1)
    return;
  Keep keep;
  const std::string command = settings->hook_command;
  // Cleared in this process's settings before the command starts; other processes have their own
  // copy.
  settings->hook_inode.clear();  // once
  const pid_t pid = fork();
  if (pid == 0) {
    // Without the preload the command's own file operations stay out of the log.
    unsetenv("LD_PRELOAD");
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // _exit, not exit, so that the child does not flush stdio buffers or run exit handlers it
    // inherited from the program.
    _exit(127);
  }
  int status = 0;
  // The caller removes the name after this returns, so the command has finished by then. A signal
  // only restarts the wait; if fork failed, there is nothing to wait for.
  if (pid > 0)
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool exists(const std::string& path) {
  struct stat st;
  return raw_stat(AT_FDCWD, path.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int mode_arg(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0; }

// Shared by the open and creat wrappers. The path and the existence check come before the real
// call, since a successful O_CREAT makes the file exist either way; the record comes after it,
// once there is a descriptor.
int open_common(int dirfd, const char* path, int flags, int mode, int (*call)(int, const char*, int, int)) {
  const std::string abs = active ? absolute(dirfd, path) : "";
  const bool existed = active && (flags & O_CREAT) && exists(abs);
  const int fd = call(dirfd, path, flags, mode);
  if (active && fd >= 0) record_open(fd, abs, flags, existed);
  return fd;
}

// Gives libc's variadic openat a fixed shape that can be passed to open_common.
int do_openat(int dirfd, const char* path, int flags, int mode) {
  static auto f = real<int (*)(int, const char*, int, ...)>("openat");
  return f(dirfd, path, flags, mode);
}

// Translates an fopen mode for the record and the existence check; the real fopen still gets the
// mode string. "w" gives O_WRONLY, O_CREAT and O_TRUNC, on Linux 1 + 64 + 512 = 577, and "w+" has
// O_RDWR in place of O_WRONLY. Letters such as "b" change nothing.
int stdio_flags(const char* mode) {
  int flags = 0;
  if (!mode) return 0;
  if (mode[0] == 'r') flags = strchr(mode, '+') ? O_RDWR : O_RDONLY;
  if (mode[0] == 'w') flags = (strchr(mode, '+') ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
  if (mode[0] == 'a') flags = (strchr(mode, '+') ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
  if (strchr(mode, 'x')) flags |= O_EXCL;
  return flags;
}

// Needed beside the open wrappers because glibc's fopen opens the file internally, without a call
// that this library could catch.
FILE* fopen_common(const char* path, const char* mode, FILE* (*call)(const char*, const char*)) {
  const std::string abs = active ? absolute(AT_FDCWD, path) : "";
  const int flags = stdio_flags(mode);
  const bool existed = active && (flags & O_CREAT) && exists(abs);
  FILE* f = call(path, mode);
  if (active && f) record_open(fileno(f), abs, flags, existed);
  return f;
}

// Has to run before the real close: afterwards the descriptor no longer leads to the file, and its
// number may already belong to another one.
void record_close(int fd) {
  if (!recording()) return;
  Keep keep;
  Target t = fd_target(fd);
  if (t.ok) emit("C " + t.inode);
}

int unlink_common(int dirfd, const char* path, int flags) {
  // Path and inode are looked up first, because after a successful removal there is no entry left
  // to ask.
  const std::string abs = active ? absolute(dirfd, path) : "";
  const std::string inode = active ? entry_inode(abs) : "";
  if (active && !(flags & AT_REMOVEDIR)) before_removal(abs);
  static auto f = real<int (*)(int, const char*, int)>("unlinkat");
  const int r = f(dirfd, path, flags);
  if (r == 0) record_path_op((flags & AT_REMOVEDIR) ? "E" : "U", inode, abs);
  return r;
}

int rename_common(int olddir, const char* from, int newdir, const char* to, unsigned flags) {
  const std::string a = active ? absolute(olddir, from) : "", b = active ? absolute(newdir, to) : "";
  const std::string inode = active ? entry_inode(a) : "";
  // A rename onto an existing file takes that file's name away, so the target is checked as for a
  // removal. An exchange keeps both names and skips the hook.
  if (active && !(flags & RENAME_EXCHANGE)) before_removal(b);
  static auto f = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  const int r = f(olddir, from, newdir, to, flags);
  if (r == 0) record_move("R", inode, a, b);
  return r;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(AT_FDCWD, path, flags, mode, do_openat);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(AT_FDCWD, path, flags, mode, do_openat);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(dirfd, path, flags, mode, do_openat);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(dirfd, path, flags, mode, do_openat);
}
// The names glibc's fortified headers call when open is used without a mode argument, hence the 0.
// Without them such opens would miss the log.
int __open_2(const char* path, int flags) { return open_common(AT_FDCWD, path, flags, 0, do_openat); }
int __open64_2(const char* path, int flags) { return open_common(AT_FDCWD, path, flags, 0, do_openat); }
int __openat_2(int dirfd, const char* path, int flags) { return open_common(dirfd, path, flags, 0, do_openat); }
int __openat64_2(int dirfd, const char* path, int flags) { return open_common(dirfd, path, flags, 0, do_openat); }
int creat(const char* path, mode_t mode) {
  return open_common(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, static_cast<int>(mode), do_openat);
}
int creat64(const char* path, mode_t mode) {
  return open_common(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, static_cast<int>(mode), do_openat);
}

FILE* fopen(const char* path, const char* mode) {
  static auto f = real<FILE* (*)(const char*, const char*)>("fopen");
  return fopen_common(path, mode, f);
}
FILE* fopen64(const char* path, const char* mode) {
  static auto f = real<FILE* (*)(const char*, const char*)>("fopen64");
  return fopen_common(path, mode, f);
}
int fclose(FILE* stream) {
  static auto f = real<int (*)(FILE*)>("fclose");
  // Recorded first, as the stream and its descriptor are gone after the real call.
  if (stream) record_close(fileno(stream));
  return f(stream);
}

int mkstemp(char* tmpl) {
  static auto f = real<int (*)(char*)>("mkstemp");
  const int fd = f(tmpl);
  // The real call has written the finished name into tmpl, so the path is taken afterwards. These
  // functions create a new file or fail, hence `existed` is false.
  if (active && fd >= 0) record_open(fd, absolute(AT_FDCWD, tmpl), O_CREAT | O_EXCL | O_RDWR, false);
  return fd;
}
int mkostemps(char* tmpl, int suffix, int flags) {
  static auto f = real<int (*)(char*, int, int)>("mkostemps");
  const int fd = f(tmpl, suffix, flags);
  if (active && fd >= 0) record_open(fd, absolute(AT_FDCWD, tmpl), O_CREAT | O_EXCL | O_RDWR | flags, false);
  return fd;
}
int mkostemp(char* tmpl, int flags) {
  static auto f = real<int (*)(char*, int)>("mkostemp");
  const int fd = f(tmpl, flags);
  if (active && fd >= 0) record_open(fd, absolute(AT_FDCWD, tmpl), O_CREAT | O_EXCL | O_RDWR | flags, false);
  return fd;
}
char* mkdtemp(char* tmpl) {
  static auto f = real<char* (*)(char*)>("mkdtemp");
  char* r = f(tmpl);
  if (r) {
    const std::string abs = active ? absolute(AT_FDCWD, r) : "";
    // The folder's inode can be read only now that it has been made.
    record_path_op("D", active ? entry_inode(abs) : "", abs);
  }
  return r;
}

ssize_t write(int fd, const void* buf, size_t n) {
  static auto f = real<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t r = f(fd, buf, n);
  // -1 lets record_write work out the offset from the file position; pwrite passes its own, since
  // it does not move that position.
  if (active) record_write(fd, buf, r, -1);
  return r;
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static auto f = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const ssize_t r = f(fd, buf, n, at);
  if (active) record_write(fd, buf, r, at);
  return r;
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  static auto f = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  const ssize_t r = f(fd, buf, n, at);
  if (active) record_write(fd, buf, r, at);
  return r;
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
  static auto f = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  const ssize_t r = f(fd, iov, count);
  if (active && r > 0) {
    std::string all;
    // Joins the buffers until they cover what was written, then cuts off the excess: buffers of 3
    // and 4 bytes with a result of 5 are joined to 7 and cut to 5.
    for (int i = 0; i < count && all.size() < static_cast<size_t>(r); ++i)
      all.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    all.resize(static_cast<size_t>(r));
    record_write(fd, all.data(), r, -1);
  }
  return r;
}

int ftruncate(int fd, off_t length) {
  static auto f = real<int (*)(int, off_t)>("ftruncate");
  const int r = f(fd, length);
  if (r == 0 && recording()) {
    Keep keep;
    Target t = fd_target(fd);
    if (t.ok) emit("T " + t.inode + " " + std::to_string(static_cast<long long>(length)));
  }
  return r;
}
int ftruncate64(int fd, off64_t length) { return ftruncate(fd, static_cast<off_t>(length)); }
// Done through a descriptor so that ftruncate writes the "T" record. The descriptor is closed with
// libc's own close, which adds no "C" record.
int truncate(const char* path, off_t length) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int r = ftruncate(fd, length);
  static auto c = real<int (*)(int)>("close");
  c(fd);
  return r;
}

// The mode goes into the record because the replay depends on it: with mode 0 the file itself
// grows by zeros, with mode 1 room is reserved and the length stays.
int fallocate(int fd, int mode, off_t at, off_t len) {
  static auto f = real<int (*)(int, int, off_t, off_t)>("fallocate");
  const int r = f(fd, mode, at, len);
  if (r == 0 && recording()) {
    Keep keep;
    Target t = fd_target(fd);
    if (t.ok)
      emit("A " + t.inode + " " + std::to_string(mode) + " " + std::to_string(static_cast<long long>(at)) + " " +
           std::to_string(static_cast<long long>(len)));
  }
  return r;
}
int fallocate64(int fd, int mode, off64_t at, off64_t len) { return fallocate(fd, mode, at, len); }
int posix_fallocate(int fd, off_t at, off_t len) {
  const int r = fallocate(fd, 0, at, len);
  // posix_fallocate reports an error as its return value, not as -1 with errno set.
  return r == 0 ? 0 : errno;
}

int rename(const char* from, const char* to) { return rename_common(AT_FDCWD, from, AT_FDCWD, to, 0); }
int renameat(int olddir, const char* from, int newdir, const char* to) {
  return rename_common(olddir, from, newdir, to, 0);
}
int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned flags) {
  return rename_common(olddir, from, newdir, to, flags);
}

int linkat(int olddir, const char* from, int newdir, const char* to, int flags) {
  static auto f = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  const std::string a = active ? absolute(olddir, from) : "", b = active ? absolute(newdir, to) : "";
  // Both names lead to this inode once the link is made, so the record needs just the one.
  const std::string inode = active ? entry_inode(a) : "";
  const int r = f(olddir, from, newdir, to, flags);
  if (r == 0) record_move("L", inode, a, b);
  return r;
}
int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

int unlink(const char* path) { return unlink_common(AT_FDCWD, path, 0); }
int unlinkat(int dirfd, const char* path, int flags) { return unlink_common(dirfd, path, flags); }
int rmdir(const char* path) { return unlink_common(AT_FDCWD, path, AT_REMOVEDIR); }
int remove(const char* path) {
  struct stat st;
  // remove takes files and folders alike, but unlinkat must be told which. If the lookup fails,
  // the plain removal is tried and sets errno.
  const bool dir = raw_stat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW) && S_ISDIR(st.st_mode);
  return unlink_common(AT_FDCWD, path, dir ? AT_REMOVEDIR : 0);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static auto f = real<int (*)(int, const char*, mode_t)>("mkdirat");
  const int r = f(dirfd, path, mode);
  if (r == 0 && active) {
    const std::string abs = absolute(dirfd, path);
    // Looked up after the call, the reverse of a removal: before it there was no folder to have an
    // inode.
    record_path_op("D", entry_inode(abs), abs);
  }
  return r;
}
int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

int fsync(int fd) {
  static auto f = real<int (*)(int)>("fsync");
  const int r = f(fd);
  // A failed fsync promises nothing about the disk and leaves no record. The contents are read
  // after the real call has returned.
  if (r == 0) record_sync(fd);
  return r;
}
int fdatasync(int fd) {
  static auto f = real<int (*)(int)>("fdatasync");
  const int r = f(fd);
  if (r == 0) record_sync(fd);
  return r;
}
int syncfs(int fd) {
  static auto f = real<int (*)(int)>("syncfs");
  const int r = f(fd);
  if (r == 0) record_everything_synced();
  return r;
}
void sync() {
  static auto f = real<void (*)()>("sync");
  f();
  // sync returns no result, so there is no failure to test for as there is in syncfs.
  record_everything_synced();
}

int close(int fd) {
  static auto f = real<int (*)(int)>("close");
  if (active) record_close(fd);
  return f(fd);
}

}  // extern "C"
