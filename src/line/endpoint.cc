#include "line/endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "line/line_tcp.h"
#include "os/os_clock.h"

namespace {

// Data is escaped and sent in chunks of this size; what is held for sending
// is at most twice a chunk (every byte FFh) plus the answers to negotiation.
constexpr size_t kChunk = 4096;
// Data that comes during the settling of the negotiation is kept up to this.
constexpr size_t kEarlyMax = 65536;
// Beyond its two chunks of data, what is held for sending grows only by the
// answers to the peer's negotiation. A peer that goes on negotiating without
// reading the answers is not followed past this: the connection is ended.
constexpr size_t kHeldMax = 65536;
// How long hanging up waits for what is held to go out.
constexpr double kCloseFlushSeconds = 2.0;
// How long handing the line back waits for what the program wrote.
constexpr double kTakeBackFlushSeconds = 30.0;

void set_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

ssize_t recv_some(int fd, uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
    if (r >= 0 || errno != EINTR) return r;
  }
}

ssize_t send_some(int fd, const uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t r = send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Sends from the front of `held` what the socket takes now; false when the
// connection is broken.
bool send_held(Endpoint& e) {
  while (!e.held.empty() && e.fd >= 0) {
    const ssize_t w = send_some(e.fd, e.held.data(), e.held.size());
    if (w > 0) {
      e.held.erase(e.held.begin(), e.held.begin() + w);
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

// After the answers to a peer's negotiation were added to what is held:
// true when the peer, not reading them, has made it pass the bound; the
// connection is then ended as if the peer had closed it.
bool held_overflow(Endpoint& e) {
  if (e.held.size() <= kHeldMax) return false;
  std::vector<uint8_t>().swap(e.held);
  e.ended = true;
  shutdown(e.fd, SHUT_RDWR);
  return true;
}

// The raw bytes read from the connection turned into data (telnet: commands
// out, answers queued in `held`). The count of raw bytes, 0 at the end, -1 as recv.
ssize_t read_raw(Endpoint& e, std::vector<uint8_t>& data, size_t max) {
  uint8_t raw[kChunk];
  const ssize_t r = recv_some(e.fd, raw, std::min(max, sizeof raw));
  if (r <= 0) {
    if (r == 0) e.ended = true;
    return r;
  }
  if (!e.telnet) {
    data.insert(data.end(), raw, raw + r);
    return r;
  }
  telnet_decode(e.codec, raw, static_cast<size_t>(r), data, e.held);
  if (send_held(e)) held_overflow(e);
  return r;
}

bool settle(Endpoint& e) {
  const double until = os_monotonic() + kTelnetSettleSeconds;
  while (!telnet_negotiation_settled(e.codec) && !e.ended && e.early.size() < kEarlyMax) {
    const double left = until - os_monotonic();
    if (left <= 0) break;
    struct pollfd p = {e.fd, static_cast<short>(POLLIN | (e.held.empty() ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, os_poll_ms(left)) < 0 && errno != EINTR) return false;
    if (!send_held(e)) return false;
    if (p.revents & (POLLIN | POLLHUP | POLLERR))
      if (read_raw(e, e.early, kEarlyMax - e.early.size()) < 0 && errno != EAGAIN) return false;
  }
  return true;
}

}  // namespace

// An external program's turn on a telnet connection: `ours` is our end of the
// socket pair whose other end (`theirs`) is the program's standard input and
// output; the thread carries the bytes between `ours` and the connection.
struct EndpointPump {
  int ours = -1;
  int theirs = -1;
  int stop[2] = {-1, -1};
  std::vector<uint8_t> to_child;  // data from the connection not yet taken by `ours`
  std::thread thread;
};

void EndpointPumpFree::operator()(EndpointPump* p) const {
  if (p->thread.joinable()) {
    const char b = 0;
    ssize_t ignored = write(p->stop[1], &b, 1);
    (void)ignored;
    p->thread.join();
  }
  for (int fd : {p->ours, p->theirs, p->stop[0], p->stop[1]})
    if (fd >= 0) close(fd);
  delete p;
}

namespace {

// One chunk at a time each way, so that neither buffer grows: the connection
// is read only when the program has taken what came before, and the program
// only when what it wrote before has gone out. The program sees the end of
// its input when the far side closes.
void pump_loop(Endpoint& e, EndpointPump& p) {
  bool child_told_end = false;
  bool child_reads = true, child_writes = true;  // false once its end is shut that way
  for (;;) {
    if (e.ended && p.to_child.empty() && !child_told_end) {
      shutdown(p.ours, SHUT_WR);
      child_told_end = true;
    }
    struct pollfd fds[3];
    fds[0] = {p.stop[0], POLLIN, 0};
    const short child = static_cast<short>((child_reads && !p.to_child.empty() ? POLLOUT : 0) |
                                           (child_writes && e.held.empty() ? POLLIN : 0));
    fds[1] = {child ? p.ours : -1, child, 0};
    short net = 0;
    if (e.fd >= 0) {
      if (!e.ended && p.to_child.empty()) net |= POLLIN;
      if (!e.held.empty()) net |= POLLOUT;
    }
    fds[2] = {net ? e.fd : -1, net, 0};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[2].revents & POLLOUT) {
      if (!send_held(e)) {
        e.held.clear();
        e.ended = true;
      }
    }
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (read_raw(e, p.to_child, kChunk) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) e.ended = true;
    }
    if ((fds[1].revents & POLLOUT) && !p.to_child.empty()) {
      const ssize_t w = send_some(p.ours, p.to_child.data(), p.to_child.size());
      if (w > 0) p.to_child.erase(p.to_child.begin(), p.to_child.begin() + w);
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) child_reads = false;  // kept for the line
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && child_writes && e.held.empty()) {
      uint8_t buf[kChunk];
      const ssize_t r = recv_some(p.ours, buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) child_writes = false;
      if (r > 0) {
        if (e.fd >= 0) telnet_encode(e.codec, buf, static_cast<size_t>(r), e.held);
        if (!send_held(e)) {
          e.held.clear();
          e.ended = true;
        }
      }
    }
  }
}

}  // namespace

std::unique_ptr<Endpoint> endpoint_open(const std::string& address, int& error, std::string& text,
                                        double connect_seconds) {
  const bool telnet = address.rfind("telnet:", 0) == 0;
  if (!telnet && address.rfind("tcp:", 0) != 0) {
    error = EINVAL;
    text = "not a telnet: or tcp: address";
    return nullptr;
  }
  const int fd = line_tcp_connect(address.substr(telnet ? 7 : 4), connect_seconds, error, text);
  if (fd < 0) return nullptr;
  std::unique_ptr<Endpoint> e(new Endpoint);
  e->fd = fd;
  e->telnet = telnet;
  if (telnet) {
    e->held = telnet_codec_start(e->codec, TELNET_CLIENT);
    if (!settle(*e)) {
      error = errno ? errno : ECONNRESET;
      text = strerror(error);
      endpoint_close(*e);
      return nullptr;
    }
  }
  error = 0;
  return e;
}

ssize_t endpoint_read(Endpoint& e, uint8_t* p, size_t n) {
  if (!e.early.empty()) {
    const size_t k = std::min(n, e.early.size());
    memcpy(p, e.early.data(), k);
    e.early.erase(e.early.begin(), e.early.begin() + static_cast<ptrdiff_t>(k));
    return static_cast<ssize_t>(k);
  }
  if (e.fd < 0 || e.ended) return 0;
  if (!e.telnet) {
    const ssize_t r = recv_some(e.fd, p, n);
    if (r == 0) e.ended = true;
    return r;
  }
  // The bytes are read where the caller wants them; the usual run of data
  // without a command stays there, the rest is decoded into `decoded` and
  // copied back (data is never longer than what carried it). A read that
  // brought only commands is tried again while the socket has more, so that
  // a wait is not given up for it.
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t r = recv_some(e.fd, p, n);
    if (r <= 0) {
      if (r == 0) e.ended = true;
      return r;
    }
    if (telnet_decode_plain(e.codec, p, static_cast<size_t>(r))) return r;
    e.decoded.clear();
    telnet_decode(e.codec, p, static_cast<size_t>(r), e.decoded, e.held);
    if (send_held(e) && held_overflow(e)) return 0;
    if (!e.decoded.empty()) {
      memcpy(p, e.decoded.data(), e.decoded.size());
      return static_cast<ssize_t>(e.decoded.size());
    }
  }
  errno = EAGAIN;
  return -1;
}

ssize_t endpoint_write(Endpoint& e, const uint8_t* p, size_t n) {
  if (e.fd < 0) {
    errno = EPIPE;
    return -1;
  }
  // Data that goes as it is (tcp:, or telnet: binary without FFh) is sent
  // from where it stands, nothing held.
  if (e.held.empty() && (!e.telnet || (n && telnet_encode_plain(e.codec, p, n)))) return n ? send_some(e.fd, p, n) : 0;
  if (!send_held(e)) return -1;
  if (n == 0) return 0;
  if (!e.held.empty()) {
    errno = EAGAIN;
    return -1;
  }
  const size_t k = std::min(n, kChunk);
  telnet_encode(e.codec, p, k, e.held);
  if (!send_held(e)) return -1;
  return static_cast<ssize_t>(k);
}

size_t endpoint_unsent(const Endpoint& e) { return e.held.size(); }

bool endpoint_flush(Endpoint& e, double seconds) {
  const double until = os_monotonic() + seconds;
  while (!e.held.empty() && e.fd >= 0) {
    if (!send_held(e)) return false;
    if (e.held.empty()) break;
    const double left = until - os_monotonic();
    if (left <= 0) return false;
    struct pollfd p = {e.fd, POLLOUT, 0};
    poll(&p, 1, os_poll_ms(left));
  }
  return e.held.empty();
}

int endpoint_fd(const Endpoint& e) { return e.fd; }

bool endpoint_connected(const Endpoint& e) { return e.fd >= 0 && !(e.ended && e.early.empty()); }

LineChildFds endpoint_lend(Endpoint& e) {
  LineChildFds fds;
  if (e.fd < 0) return fds;
  endpoint_flush(e, kTakeBackFlushSeconds);
  if (!e.telnet) {
    // The socket itself: the program reads and writes the bytes as they are.
    fds.in_fd = fds.out_fd = e.fd;
    return fds;
  }
  std::unique_ptr<EndpointPump, EndpointPumpFree> p(new EndpointPump);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fds;
  p->ours = pair[0];
  p->theirs = pair[1];
  if (pipe2(p->stop, O_CLOEXEC) != 0) return fds;
  set_nonblocking(p->ours, true);
  p->to_child = std::move(e.early);
  e.early.clear();
  // The thread takes no signal: they stay the program's.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  EndpointPump* raw = p.get();
  p->thread = std::thread([&e, raw] { pump_loop(e, *raw); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  fds.in_fd = fds.out_fd = p->theirs;
  e.pump = std::move(p);
  return fds;
}

void endpoint_take_back(Endpoint& e, std::vector<uint8_t>& input) {
  if (!e.pump) return;
  EndpointPump& p = *e.pump;
  if (p.thread.joinable()) {
    const char b = 0;
    ssize_t ignored = write(p.stop[1], &b, 1);
    (void)ignored;
    p.thread.join();
  }
  // What the program wrote and the thread had not taken yet still goes.
  uint8_t buf[kChunk];
  for (;;) {
    const ssize_t r = recv_some(p.ours, buf, sizeof buf);
    if (r <= 0) break;
    if (e.fd >= 0) telnet_encode(e.codec, buf, static_cast<size_t>(r), e.held);
    if (!endpoint_flush(e, kTakeBackFlushSeconds)) e.held.clear();
  }
  endpoint_flush(e, kTakeBackFlushSeconds);
  // What came for the program and it did not read: first what waits at its
  // end of the pair, then what the thread had not passed on yet.
  for (;;) {
    const ssize_t r = recv_some(p.theirs, buf, sizeof buf);
    if (r <= 0) break;
    input.insert(input.end(), buf, buf + r);
  }
  input.insert(input.end(), p.to_child.begin(), p.to_child.end());
  e.pump.reset();
}

void endpoint_close(Endpoint& e) {
  if (e.pump) {
    std::vector<uint8_t> dropped;
    endpoint_take_back(e, dropped);
  }
  if (e.fd >= 0) {
    endpoint_flush(e, kCloseFlushSeconds);
    shutdown(e.fd, SHUT_RDWR);
    close(e.fd);
  }
  e.fd = -1;
  e.held.clear();
  e.early.clear();
}
