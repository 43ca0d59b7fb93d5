#include "os/dos_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

long dos_open_calls = 0;

namespace {

bool exists_as_written(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Finds `name` in `dir` ignoring letter case; empty when there is none.
std::string find_case_insensitive(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

std::string host_path(const std::string& dos_path) {
  std::string p = dos_path;
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty() || exists_as_written(p)) return p;
  // Walk the components; keep each one that exists, else try the other case.
  std::string out;
  size_t i = 0;
  if (p[0] == '/') {
    out = "/";
    i = 1;
  }
  bool resolving = true;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string comp = p.substr(i, j - i);
    if (!comp.empty()) {
      std::string candidate = out + comp;
      if (resolving && !exists_as_written(candidate) && comp != "." && comp != "..") {
        std::string alt = find_case_insensitive(out, comp);
        if (!alt.empty())
          candidate = out + alt;
        else
          resolving = false;  // nothing below a missing directory exists
      }
      out = candidate;
    }
    if (j < p.size()) out += '/';
    i = j + 1;
  }
  return out;
}

int dos_open(const std::string& path, unsigned mode, unsigned perms) {
  ++dos_open_calls;
  int flags = O_CLOEXEC;
  if (mode & DOS_RDWR)
    flags |= O_RDWR;
  else if (mode & DOS_WRONLY)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  if (mode & DOS_CREAT) flags |= O_CREAT;
  if (mode & DOS_EXCL) flags |= O_EXCL;
  if (mode & DOS_NOFOLLOW) flags |= O_NOFOLLOW;
  mode_t m = 0;
  if (perms & DOS_PERM_READ) m |= 0444;
  if (perms & DOS_PERM_WRITE) m |= 0222;
  m &= 0666;
  if (m == 0) m = 0444;
  int fd = open(host_path(path).c_str(), flags, m);
  if (fd < 0) return -1;
  int lock = 0;
  if (mode & DOS_DENYALL)
    lock = LOCK_EX;
  else if (mode & DOS_DENYWRITE)
    lock = LOCK_SH;
  if (lock && flock(fd, lock | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    errno = (e == EWOULDBLOCK) ? EACCES : e;
    return -1;
  }
  if ((mode & DOS_TRUNC) && (flags & (O_RDWR | O_WRONLY))) {
    if (ftruncate(fd, 0) != 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
  }
  return fd;
}

int dos_close(int handle) { return handle < 0 ? -1 : close(handle); }

namespace {
// Moves as many bytes as the file takes or gives, through interrupted and
// partial calls; `offset` -1 is the current position.
long transfer(int handle, char* buffer, size_t count, long offset, bool reading) {
  size_t done = 0;
  while (done < count) {
    long at = offset + static_cast<long>(done);
    ssize_t n = reading ? (offset < 0 ? read(handle, buffer + done, count - done)
                                      : pread(handle, buffer + done, count - done, at))
                        : (offset < 0 ? write(handle, buffer + done, count - done)
                                      : pwrite(handle, buffer + done, count - done, at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done ? static_cast<long>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}
}  // namespace

long dos_read(int handle, void* buffer, size_t count) {
  return transfer(handle, static_cast<char*>(buffer), count, -1, true);
}

long dos_write(int handle, const void* buffer, size_t count) {
  return transfer(handle, const_cast<char*>(static_cast<const char*>(buffer)), count, -1, false);
}

long dos_read_at(int handle, void* buffer, size_t count, long offset) {
  return transfer(handle, static_cast<char*>(buffer), count, offset, true);
}

long dos_write_at(int handle, const void* buffer, size_t count, long offset) {
  return transfer(handle, const_cast<char*>(static_cast<const char*>(buffer)), count, offset, false);
}

long dos_seek(int handle, long offset, int whence) { return static_cast<long>(lseek(handle, offset, whence)); }

long dos_length(int handle) {
  struct stat st;
  if (fstat(handle, &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

int dos_write_reserved(int handle, const void* buffer, size_t count, long offset) {
  const char* bytes = static_cast<const char*>(buffer);
  const long old_length = dos_length(handle);
  if (old_length < 0 || offset < 0) return -1;
  if (count == 0) return 0;
  const long end = offset + static_cast<long>(count);
  size_t head = count;  // what is written in place after the reservation
  // FALLOC_FL_KEEP_SIZE: a reservation that fails part way leaves the
  // length, and so every byte a reader sees, as it was.
  if (fallocate(handle, FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(count)) != 0) {
    if (errno != EOPNOTSUPP && errno != ENOSYS) return -1;  // no room (or no right): nothing written
    // This file system cannot reserve. The bytes beyond the old end go in
    // first, where they overwrite nothing; only when they all fit are the
    // old bytes overwritten, which takes no new room.
    if (end > old_length) {
      const long from = offset > old_length ? offset : old_length;
      const size_t tail = static_cast<size_t>(end - from);
      if (dos_write_at(handle, bytes + (from - offset), tail, from) != static_cast<long>(tail)) {
        const int why = errno;
        // Should the cut back fail too, the file holds what was written and
        // nothing beyond it.
        const int cut = ftruncate(handle, old_length);
        static_cast<void>(cut);
        errno = why;
        return -1;
      }
      head = static_cast<size_t>(from - offset);
    }
  }
  if (head && dos_write_at(handle, bytes, head, offset) != static_cast<long>(head)) return -1;
  return 0;
}

int dos_rewrite(int handle, const void* buffer, size_t count) {
  if (dos_write_reserved(handle, buffer, count, 0) != 0) return -1;
  // Cut only now, when all of the new text is in: never past what was written.
  if (dos_length(handle) != static_cast<long>(count) && ftruncate(handle, static_cast<off_t>(count)) != 0) return -1;
  return 0;
}

int dos_sync(int handle) {
  if (handle < 0) {
    errno = EBADF;
    return -1;
  }
  // A file system that cannot sync (a pipe, some pseudo file systems) has
  // nothing more to make durable.
  if (fsync(handle) == 0 || errno == EINVAL || errno == EROFS) return 0;
  return -1;
}

int dos_sync_folder_of(const std::string& path) {
  std::string p = host_path(path);
  size_t slash = p.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = dos_sync(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  return r;
}

int dos_create_whole(const std::string& path, const void* buffer, size_t count) {
  const std::string p = host_path(path);
  const size_t slash = p.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  // A file without a name until it is whole: written and synced unnamed,
  // then linked in (a link never replaces; the name's own folder synced).
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    // A file system without unnamed files: made exclusively and filled at
    // once, which a kill can still catch half done.
    const int h = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (h < 0) {
      if (errno == EEXIST) errno = EACCES;
      return -1;
    }
    const bool ok = dos_write(h, buffer, count) == static_cast<long>(count) && dos_sync(h) == 0;
    const int why = errno;
    close(h);
    if (!ok) {
      unlink(p.c_str());
      errno = why;
      return -1;
    }
    return dos_sync_folder_of(path);
  }
  bool ok = dos_write(fd, buffer, count) == static_cast<long>(count) && dos_sync(fd) == 0;
  if (ok) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ok = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!ok && errno == EEXIST) errno = EACCES;
  }
  const int why = errno;
  close(fd);
  errno = why;
  return ok ? dos_sync_folder_of(path) : -1;
}

int dos_rename_at(int dir_fd, const std::string& name, const std::string& to) {
  std::string dst = host_path(to);
  if (renameat2(dir_fd, name.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EINVAL || errno == ENOSYS) {
    // File systems without RENAME_NOREPLACE: link + unlink never replaces either.
    if (linkat(dir_fd, name.c_str(), AT_FDCWD, dst.c_str(), 0) == 0) {
      unlinkat(dir_fd, name.c_str(), 0);
      return 0;
    }
  }
  if (errno == EEXIST) errno = EACCES;
  return -1;
}

int dos_rename(const std::string& from, const std::string& to) { return dos_rename_at(AT_FDCWD, host_path(from), to); }

int dos_unlink(const std::string& path) { return unlink(host_path(path).c_str()); }

bool dos_file_exists(const std::string& path) {
  struct stat st;
  return stat(host_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

long long dos_file_size(const std::string& path) {
  struct stat st;
  if (lstat(host_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

bool dos_is_link(const std::string& path) {
  struct stat st;
  return !path.empty() && lstat(host_path(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {
bool read_whole(const std::string& path, int extra_flags, std::vector<uint8_t>& out) {
  out.clear();
  int fd = open(host_path(path).c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  if (fd < 0) return false;
  struct stat st;
  if ((extra_flags & O_NOFOLLOW) && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    return false;
  }
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return true;
}
}  // namespace

bool dos_read_file(const std::string& path, std::vector<uint8_t>& out) { return read_whole(path, 0, out); }

bool dos_read_own_file(const std::string& path, std::vector<uint8_t>& out) {
  // O_NONBLOCK: a fifo planted at the name must not hold the program up.
  return read_whole(path, O_NOFOLLOW | O_NONBLOCK, out);
}

time_t dos_file_time(const std::string& path) {
  struct stat st;
  if (stat(host_path(path).c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

int dos_set_file_time(const std::string& path, time_t when) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = when;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, host_path(path).c_str(), ts, 0);
}

double dos_free_kb(const std::string& dir) {
  std::string p = host_path(dir.empty() ? "." : dir);
  struct statvfs sv;
  if (statvfs(p.c_str(), &sv) != 0) return -1.0;
  return static_cast<double>(sv.f_bavail) * static_cast<double>(sv.f_frsize) / 1024.0;
}

float free_kb(const std::string& dir) {
  double k = dos_free_kb(dir);
  return k < 0 ? -1.0f : static_cast<float>(k);
}
