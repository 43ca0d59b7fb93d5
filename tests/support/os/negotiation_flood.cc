#include "support/os/negotiation_flood.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "os/os_clock.h"
#include "support/os/test_support.h"

uint64_t negotiation_flood(int fd, double seconds, uint64_t max_bytes, double stall_seconds) {
  static const uint8_t kToggle[] = {255, 253, 0, 255, 254, 0};  // IAC DO BINARY, IAC DONT BINARY
  std::vector<uint8_t> piece;
  for (int i = 0; i < 10000; ++i) piece.insert(piece.end(), kToggle, kToggle + sizeof kToggle);
  const double end = os_monotonic() + seconds;
  double progress = os_monotonic();
  uint64_t sent = 0;
  size_t at = 0;
  while (sent < max_bytes && os_monotonic() < end && os_monotonic() - progress < stall_seconds) {
    const ssize_t n = send(fd, piece.data() + at, piece.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      at = (at + static_cast<size_t>(n)) % piece.size();
      progress = os_monotonic();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;  // the far side is gone
    struct pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return sent;
}

FloodServer::~FloodServer() {
  if (thread.joinable()) thread.join();
  if (listen_fd >= 0) close(listen_fd);
}

bool flood_server_start(FloodServer& s, double seconds, uint64_t max_bytes) {
  s.listen_fd = listen_loopback(&s.port);
  if (s.listen_fd < 0) return false;
  s.thread = std::thread([&s, seconds, max_bytes] {
    struct pollfd p = {s.listen_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) > 0) {
      const int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        s.accepted = true;
        s.sent = negotiation_flood(fd, seconds, max_bytes);
        close(fd);
      }
    }
    s.done = true;
  });
  return true;
}

void flood_server_stop(FloodServer& s) {
  if (s.thread.joinable()) s.thread.join();
}

long vm_rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}
