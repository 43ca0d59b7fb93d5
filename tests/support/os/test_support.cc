#include "support/os/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

TempDir::TempDir() : path(make_temp_dir("relayer-test")) {}
TempDir::~TempDir() { remove_tree(path); }

std::string file_text(const std::string& path) {
  std::vector<uint8_t> b = read_file(path);
  return std::string(b.begin(), b.end());
}

std::vector<uint8_t> pattern_bytes(size_t n, unsigned seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

std::string pattern_text(size_t n, unsigned seed) {
  std::vector<uint8_t> b = pattern_bytes(n, seed);
  return std::string(b.begin(), b.end());
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// A socket bound to a free port of 127.0.0.1, listening when `backlog` >= 0.
int bound_loopback(int* port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (backlog >= 0 && listen(fd, backlog) != 0) || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int listen_loopback(int* port, int backlog) { return bound_loopback(port, backlog); }

int closed_loopback_port() {
  int port = 0;
  const int fd = bound_loopback(&port, -1);
  if (fd < 0) return 0;
  close(fd);
  return port;
}
