#include "fhslink/dsz_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The log opened for appending: the regular file at `path`, else a new one
// made there. O_NONBLOCK keeps a planted FIFO from holding the run.
int open_log(const std::string& path) {
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = open(path.c_str(), flags);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
  if (fd >= 0) close(fd);
  if (fd >= 0 || errno == ELOOP || errno == ENXIO) unlink(path.c_str());  // unlink never follows the link
  return open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
}

}  // namespace

std::string log_line(const LogEntry& e) {
  // Flow-control stops are always 0 (there is no software flow control) and
  // the serial number field is 0.
  return std::string(1, e.code) + " " + std::to_string(e.bytes) + " " + std::to_string(e.bps) + " bps " +
         std::to_string(e.cps) + " cps " + std::to_string(e.errors) + " errors 0 " + std::to_string(e.block_size) +
         " " + e.path + " 0\r\n";
}

bool log_append(const std::string& log_path, const LogEntry& e) {
  if (log_path.empty()) return true;
  int fd = open_log(log_path);
  if (fd < 0) return false;
  std::string line = log_line(e);
  bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
  return close(fd) == 0 && ok;
}
