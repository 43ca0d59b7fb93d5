#include "fhslink/dsz_log.h"

#include <fcntl.h>
#include <unistd.h>

std::string log_line(const LogEntry& e) {
  // Flow-control stops are always 0 (there is no software flow control) and
  // the serial number field is 0.
  return std::string(1, e.code) + " " + std::to_string(e.bytes) + " " + std::to_string(e.bps) + " bps " +
         std::to_string(e.cps) + " cps " + std::to_string(e.errors) + " errors 0 " +
         std::to_string(e.block_size) + " " + e.path + " 0\r\n";
}

bool log_append(const std::string& log_path, const LogEntry& e) {
  if (log_path.empty()) return true;
  int fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::string line = log_line(e);
  bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
  return close(fd) == 0 && ok;
}
