/*
 * Serves a raw TCP connection as a line. Most operations are those of the descriptor line; only
 * the prefix, opening, facts and DTR handling are replaced here. Opening the line and raising DTR
 * after a drop both go through connect_line, which resolves the kept target anew and stores the
 * new socket in the line.
 */
#include "line/line_tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "line/descriptor_line.h"
#include "os/os_clock.h"

namespace {

struct TcpLine : DescriptorLine {
  std::string target;        // "HOST:PORT"
  bool dtr_dropped = false;  // our DTR drop closed the connection
};

// The pointer was stored as a DescriptorLine*, so it goes back to that type before the step down
// to TcpLine.
TcpLine& as_tcp(void* line) { return static_cast<TcpLine&>(*static_cast<DescriptorLine*>(line)); }

int connect_with_timeout(const struct addrinfo* a, double seconds, int& error) {
  int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    int err = errno;
    if (err == EINPROGRESS) {
      if (os_wait_fd(fd, POLLOUT, seconds) & POLLOUT) {
        // Writable only means that the attempt is over. SO_ERROR tells how it ended and replaces
        // EINPROGRESS in `err`, with 0 on success.
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      } else {
        err = ETIMEDOUT;
      }
    }
    if (err != 0) {
      error = err;
      close(fd);
      return -1;
    }
  }
  descriptor_set_nonblocking(fd, false);  // per-call flags from here on; blocking for an external program
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool connect_line(TcpLine& t, std::string& error) {
  int err = 0;
  const int fd = line_tcp_connect(t.target, kTcpConnectSeconds, err, error);
  if (fd < 0) return false;
  t.in_fd = t.out_fd = fd;
  t.own = true;
  descriptor_line_classify(t);
  return true;
}

void* tcp_open(const char* rest, bool, std::string& error) {
  std::unique_ptr<TcpLine> t(new TcpLine);
  t->target = rest;
  if (!connect_line(*t, error)) return nullptr;
  return static_cast<DescriptorLine*>(t.release());
}

LineFacts tcp_facts(void* line) {
  LineFacts f = descriptor_line_facts(line);
  f.socket = true;  // also while hung up by DTR
  return f;
}

LineDtrEffect tcp_dtr(void* line, bool on, bool) {
  TcpLine& t = as_tcp(line);
  if (!on) {
    if (t.in_fd < 0) return LINE_DTR_KEPT;
    line_flush();
    // Ends the connection even if another process still holds a copy of the descriptor, which
    // close alone would not do.
    shutdown(t.in_fd, SHUT_RDWR);
    descriptor_line_close_fds(t);
    t.dtr_dropped = true;
    return LINE_DTR_HUNG_UP;
  }
  if (!t.dtr_dropped) return LINE_DTR_KEPT;
  // Cleared before the attempt, so one drop leads to at most one new connection.
  t.dtr_dropped = false;
  std::string error;
  return connect_line(t, error) ? LINE_DTR_FRESH : LINE_DTR_KEPT;
}

constexpr LineKindOps tcp_kind() {
  LineKindOps k = kDescriptorLineOps;
  k.prefix = "tcp:";
  k.open = tcp_open;
  k.facts = tcp_facts;
  k.dtr = tcp_dtr;
  return k;
}

}  // namespace

constexpr LineKindOps tcp_line_kind = tcp_kind();

int line_tcp_connect(const std::string& target, double seconds, int& error, std::string& text) {
  // Preset for the return below, when the port is missing.
  error = EINVAL;
  text = "not an address HOST:PORT";
  // The last colon is the separator, as an IPv6 host has its own: "[::1]:23" gives "[::1]" and
  // "23", and the brackets are then removed.
  size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 == target.size()) return -1;
  std::string host = target.substr(0, colon), service = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  // Without a host, as in ":2323", the null name resolves to the loopback address.
  const int looked_up = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (looked_up != 0) {
    error = looked_up == EAI_SYSTEM ? errno : EHOSTUNREACH;
    text = looked_up == EAI_SYSTEM ? strerror(errno) : gai_strerror(looked_up);
    return -1;
  }
  int fd = -1;
  // Stops at the first address that connects, each having `seconds` to itself; if none does,
  // `error` is that of the last one tried.
  for (const struct addrinfo* a = found; a && fd < 0; a = a->ai_next) fd = connect_with_timeout(a, seconds, error);
  freeaddrinfo(found);
  if (fd < 0) {
    text = strerror(error);
    return -1;
  }
  // An earlier address may have failed before this one connected, so its error is cleared.
  error = 0;
  text.clear();
  return fd;
}
