#include "support/os/line_pump.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>

#include "os/os_clock.h"
#include "support/os/process.h"

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();
// The wire is refilled from its source when less than this is left on it,
// and then filled this far ahead. Reading only what the wire can carry soon
// keeps the sender's bytes in its own buffer, as on a real line.
constexpr double kLookahead = 0.03;
constexpr double kFillAhead = 0.06;
// Bytes due at the far side are handed over at most once in this time per
// direction (a UART's FIFO does the same), so a fast line does not wake the
// pump for every byte; what is late goes out in one burst.
constexpr double kDeliverGrain = 0.001;
constexpr size_t kReadChunk = 65536;
// Room for bytes read but not yet delivered, besides what the delay holds.
constexpr size_t kBaseRoom = 256 * 1024;

uint64_t next_random(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Segment {
  std::string bytes;
  size_t done = 0;  // bytes already delivered
  double t0 = 0;    // when its first byte started onto the wire
};

// One direction of the line.
struct Wire {
  int src = -1, dst = -1;
  bool src_open = true;   // the source has not hung up
  bool dst_full = false;  // the destination took less than offered; wait for room
  std::deque<Segment> flight;
  size_t queued = 0;  // bytes read and not yet delivered
  double wire_free = 0;
  double last_delivery = -kNever;
  double byte_time = 0;
  size_t room = kBaseRoom;
  uint64_t rng = 0;
  uint64_t delivered = 0, corrupted = 0;
};

struct Line {
  const PumpSettings* s;
  Wire wire[2];                  // 0: A to B, 1: B to A
  bool hup[2] = {false, false};  // poll saw a hang-up on side 0 (A) / 1 (B)
  int gone = -1;                 // the side that hung up first, -1 while both are there
  bool gone_both = false;
  uint64_t on_wire = 0;       // bytes put on the wire, both ways
  bool reads_closed = false;  // the cut's count of bytes is on the wire
};

double due_time(const Wire& w, const Segment& seg, size_t k, double delay) {
  return seg.t0 + static_cast<double>(k + 1) * w.byte_time + delay;
}

// Bytes of the front segment that are due at `now`.
size_t due_count(const Wire& w, const Segment& seg, double now, double delay) {
  if (w.byte_time == 0) return now >= seg.t0 + delay ? seg.bytes.size() : 0;
  double n = std::floor((now - delay - seg.t0 + 1e-7) / w.byte_time);
  if (n <= 0) return 0;
  return std::min(seg.bytes.size(), static_cast<size_t>(n));
}

ssize_t put_bytes(int fd, const char* p, size_t n) {
  ssize_t r = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r < 0 && errno == ENOTSOCK) r = write(fd, p, n);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return r;
}

// A side hung up (its source ended, or it no longer takes bytes). What it sent
// before still reaches the other side; what was on its way to it is dropped,
// and the other side is no longer read.
void side_gone(Line& line, int side, bool source_ended) {
  if (line.gone < 0)
    line.gone = side;
  else if (line.gone != side)
    line.gone_both = true;
  if (source_ended) line.wire[side].src_open = false;
  Wire& toward = line.wire[1 - side];
  toward.flight.clear();
  toward.queued = 0;
  toward.dst_full = false;
}

void deliver(Line& line, int dir, double now) {
  Wire& w = line.wire[dir];
  if (w.dst_full) return;
  while (!w.flight.empty()) {
    Segment& seg = w.flight.front();
    size_t due = due_count(w, seg, now, line.s->delay);
    if (due <= seg.done) return;
    ssize_t r = put_bytes(w.dst, seg.bytes.data() + seg.done, due - seg.done);
    if (r < 0) {
      side_gone(line, 1 - dir, false);
      return;
    }
    w.last_delivery = now;
    seg.done += static_cast<size_t>(r);
    w.delivered += static_cast<uint64_t>(r);
    w.queued -= static_cast<size_t>(r);
    if (seg.done < due) {
      w.dst_full = true;
      return;
    }
    if (seg.done < seg.bytes.size()) return;
    w.flight.pop_front();
  }
}

// Whether direction `dir` takes more from its source, pacing aside.
bool has_room(const Line& line, int dir) {
  const Wire& w = line.wire[dir];
  if (!w.src_open || line.reads_closed || w.queued >= w.room) return false;
  return line.gone < 0 || line.gone == dir;
}

bool may_read(const Line& line, int dir, double now) {
  const Wire& w = line.wire[dir];
  return has_room(line, dir) && (w.byte_time == 0 || w.wire_free - now < kLookahead);
}

// Replaces bytes at random, sparing those that go on the wire while fewer
// than `errors_after_bytes` are on it.
void corrupt(Line& line, Wire& w, std::string& bytes) {
  if (line.s->error_rate <= 0) return;
  const uint64_t spared = line.s->errors_after_bytes > line.on_wire ? line.s->errors_after_bytes - line.on_wire : 0;
  for (size_t i = std::min<uint64_t>(spared, bytes.size()); i < bytes.size(); ++i) {
    char& c = bytes[i];
    double u = static_cast<double>(next_random(w.rng) >> 11) * 0x1p-53;
    if (u >= line.s->error_rate) continue;
    // Another value than the one sent, all 255 of them equally likely.
    c = static_cast<char>((static_cast<uint8_t>(c) + 1 + next_random(w.rng) % 255) & 0xFF);
    w.corrupted++;
  }
}

void read_side(Line& line, int dir, double now) {
  Wire& w = line.wire[dir];
  if (!may_read(line, dir, now)) return;
  size_t want = std::min(kReadChunk, w.room - w.queued);
  double start = std::max(w.wire_free, now);
  if (w.byte_time > 0) {
    double fit = std::floor((now + kFillAhead - start) / w.byte_time);
    want = std::min(want, static_cast<size_t>(std::max(1.0, fit)));
  }
  if (line.s->cut_after_bytes > 0) want = std::min<uint64_t>(want, line.s->cut_after_bytes - line.on_wire);
  if (want == 0) return;
  std::string bytes(want, '\0');
  ssize_t r = read(w.src, bytes.data(), want);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    // Nothing there after all (a pty whose slave was opened again): poll
    // may watch it once more.
    line.hup[dir] = false;
    return;
  }
  if (r <= 0) {
    side_gone(line, dir, true);
    return;
  }
  bytes.resize(static_cast<size_t>(r));
  corrupt(line, w, bytes);
  Segment seg;
  seg.t0 = start;
  w.wire_free = start + static_cast<double>(r) * w.byte_time;
  seg.bytes = std::move(bytes);
  w.queued += seg.bytes.size();
  w.flight.push_back(std::move(seg));
  line.on_wire += static_cast<uint64_t>(r);
  if (line.s->cut_after_bytes > 0 && line.on_wire >= line.s->cut_after_bytes) line.reads_closed = true;
}

// When this direction next needs the pump, without counting poll events.
double next_wake(const Line& line, int dir, double now) {
  const Wire& w = line.wire[dir];
  double t = kNever;
  if (!w.flight.empty() && !w.dst_full) {
    const Segment& seg = w.flight.front();
    t = std::max(due_time(w, seg, seg.done, line.s->delay), w.last_delivery + kDeliverGrain);
  }
  if (!w.flight.empty() && w.dst_full && line.hup[1 - dir])
    t = now + 0.01;  // poll no longer watches it: try again now and then
  if (has_room(line, dir)) {
    if (w.byte_time > 0 && w.wire_free - now >= kLookahead)
      t = std::min(t, w.wire_free - kLookahead);
    else if (line.hup[dir])
      t = now;  // poll no longer watches it: read at once to find its end
  }
  return t;
}

void prepare_fd(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void publish(LinePump* shared, const Line& line, PumpEnd end) {
  if (!shared) return;
  std::lock_guard<std::mutex> g(shared->lock);
  shared->counters.a_to_b = line.wire[0].delivered;
  shared->counters.b_to_a = line.wire[1].delivered;
  shared->counters.corrupted = line.wire[0].corrupted + line.wire[1].corrupted;
  shared->counters.end = end;
  if (end != PUMP_RUNNING) shared->changed.notify_all();
}

PumpEnd wait_events(Line& line, int stop_fd, double cut_at) {
  double now = os_monotonic();
  struct pollfd p[3];
  int n = 0;
  int side_slot[2] = {-1, -1};
  for (int side = 0; side < 2; side++) {
    if (line.hup[side]) continue;
    short ev = 0;
    if (may_read(line, side, now)) ev |= POLLIN;
    if (line.wire[1 - side].dst_full) ev |= POLLOUT;
    if (!ev) continue;
    side_slot[side] = n;
    p[n++] = {line.wire[side].src, ev, 0};
  }
  int stop_slot = -1;
  if (stop_fd >= 0) {
    stop_slot = n;
    p[n++] = {stop_fd, POLLIN, 0};
  }
  double wake = std::min({cut_at, next_wake(line, 0, now), next_wake(line, 1, now)});
  struct timespec ts;
  struct timespec* tsp = nullptr;
  if (wake != kNever) {
    double left = std::max(0.0, wake - now);
    ts.tv_sec = static_cast<time_t>(left);
    ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
    tsp = &ts;
  }
  if (ppoll(p, static_cast<nfds_t>(n), tsp, nullptr) <= 0) return PUMP_RUNNING;
  if (stop_slot >= 0 && p[stop_slot].revents) return PUMP_STOPPED;
  for (int side = 0; side < 2; side++) {
    int slot = side_slot[side];
    if (slot < 0) continue;
    short rev = p[slot].revents;
    if (rev & (POLLOUT | POLLHUP | POLLERR)) line.wire[1 - side].dst_full = false;
    // A hang-up stays reported; from here its source is read on the timer
    // until it ends, so that the poll cannot spin on it.
    if (rev & (POLLHUP | POLLERR)) line.hup[side] = true;
  }
  return PUMP_RUNNING;
}

PumpCounters run_line(int fd_a, int fd_b, const PumpSettings& s, int stop_fd, LinePump* shared) {
  Line line;
  line.s = &s;
  double begin = os_monotonic();
  for (int dir = 0; dir < 2; dir++) {
    Wire& w = line.wire[dir];
    w.src = dir == 0 ? fd_a : fd_b;
    w.dst = dir == 0 ? fd_b : fd_a;
    prepare_fd(w.src);
    w.byte_time = s.bit_rate > 0 ? 10.0 / s.bit_rate : 0;
    w.room = kBaseRoom + (w.byte_time > 0 ? static_cast<size_t>((s.delay + kFillAhead) / w.byte_time) : 0);
    w.rng = s.seed ^ (dir == 0 ? 0 : 0xD1B54A32D192ED03ull);
    w.wire_free = begin;
  }
  double cut_at = s.cut_after_seconds > 0 ? begin + s.cut_after_seconds : kNever;
  PumpEnd end = PUMP_RUNNING;
  while (end == PUMP_RUNNING) {
    double now = os_monotonic();
    if (now >= cut_at) {
      end = PUMP_CUT;
      break;
    }
    for (int dir = 0; dir < 2; dir++) read_side(line, dir, now);
    for (int dir = 0; dir < 2; dir++) deliver(line, dir, now);
    if (line.gone >= 0 && (line.gone_both || (!line.wire[line.gone].src_open && line.wire[line.gone].flight.empty()))) {
      end = line.gone == 0 ? PUMP_HANGUP_A : PUMP_HANGUP_B;
      break;
    }
    if (s.cut_after_bytes > 0 && line.on_wire >= s.cut_after_bytes && line.wire[0].flight.empty() &&
        line.wire[1].flight.empty()) {
      end = PUMP_CUT;
      break;
    }
    publish(shared, line, PUMP_RUNNING);
    end = wait_events(line, stop_fd, cut_at);
  }
  lab_close_end(fd_a);
  lab_close_end(fd_b);
  publish(shared, line, end);
  PumpCounters c;
  c.a_to_b = line.wire[0].delivered;
  c.b_to_a = line.wire[1].delivered;
  c.corrupted = line.wire[0].corrupted + line.wire[1].corrupted;
  c.end = end;
  return c;
}

// "HOST:PORT" split at the last colon.
bool split_host_port(const std::string& text, std::string* host, std::string* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  return true;
}

int inet_socket(const std::string& text, bool listening, std::string* detail) {
  std::string host, port;
  if (!split_host_port(text, &host, &port)) {
    *detail = "expected HOST:PORT, got '" + text + "'";
    return -1;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (listening) hints.ai_flags = AI_PASSIVE;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    *detail = text + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  int err = 0;
  for (struct addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    bool ok;
    if (listening) {
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ok = bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 4) == 0;
    } else {
      ok = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
      if (ok) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (!ok) {
      err = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    *detail = text + ": " + strerror(err);
    return -1;
  }
  if (listening) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    char h[NI_MAXHOST], p[NI_MAXSERV];
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0 &&
        getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, h, sizeof h, p, sizeof p,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0)
      *detail = std::string(h) + ":" + p;
  }
  return fd;
}

}  // namespace

PumpCounters pump_run(int fd_a, int fd_b, const PumpSettings& s, int stop_fd) {
  return run_line(fd_a, fd_b, s, stop_fd, nullptr);
}

LinePump::~LinePump() { pump_stop(*this); }

bool pump_start(LinePump& pump, int fd_a, int fd_b, const PumpSettings& s) {
  if (pump.thread.joinable()) return false;
  if (pipe2(pump.stop_pipe, O_CLOEXEC) != 0) return false;
  {
    std::lock_guard<std::mutex> g(pump.lock);
    pump.counters = {};
  }
  PumpSettings copy = s;
  pump.thread = std::thread([&pump, fd_a, fd_b, copy] { run_line(fd_a, fd_b, copy, pump.stop_pipe[0], &pump); });
  return true;
}

bool pump_wait(LinePump& pump, double timeout) {
  if (!pump.thread.joinable()) return true;
  std::unique_lock<std::mutex> g(pump.lock);
  bool ended = pump.changed.wait_for(g, std::chrono::duration<double>(timeout),
                                     [&] { return pump.counters.end != PUMP_RUNNING; });
  g.unlock();
  if (ended) pump_stop(pump);
  return ended;
}

PumpCounters pump_stop(LinePump& pump) {
  stop_worker(pump.thread, pump.stop_pipe);
  return pump_counters(pump);
}

PumpCounters pump_counters(LinePump& pump) {
  std::lock_guard<std::mutex> g(pump.lock);
  return pump.counters;
}

int lab_endpoint(const std::string& where, std::string* detail) {
  if (where == "pty") {
    int fd = lab_open_pty(detail);
    if (fd < 0) *detail = std::string("pty: ") + strerror(errno);
    return fd;
  }
  if (where.rfind("tcp:", 0) == 0) return inet_socket(where.substr(4), false, detail);
  if (where.rfind("listen:", 0) == 0) return inet_socket(where.substr(7), true, detail);
  if (where.rfind("fd:", 0) == 0) {
    const char* digits = where.c_str() + 3;
    char* end = nullptr;
    long n = strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || n < 0 || n > 65535 || fcntl(static_cast<int>(n), F_GETFD) < 0) {
      *detail = where + ": not an open descriptor";
      return -1;
    }
    return static_cast<int>(n);
  }
  *detail = "unknown endpoint '" + where + "' (tcp:HOST:PORT, listen:HOST:PORT, fd:N or pty)";
  return -1;
}

int lab_accept(int listen_fd, int stop_fd) {
  for (;;) {
    struct pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int rc = poll(p, stop_fd >= 0 ? 2 : 1, -1);
    if (rc < 0 && errno != EINTR) return -1;
    if (rc <= 0) continue;
    if (stop_fd >= 0 && p[1].revents) return -1;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly off TCP
    return fd;
  }
}

int lab_open_pty(std::string* slave_path) {
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  char name[128];
  struct termios t;
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0 || tcgetattr(fd, &t) != 0) {
    close(fd);
    return -1;
  }
  // Set through the master, the raw mode stays with the pty for every later
  // opener of the slave.
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  *slave_path = name;
  return fd;
}

int lab_hold_pty_slave(int master_fd) {
  char name[128];
  if (ptsname_r(master_fd, name, sizeof name) != 0) return -1;
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave < 0) return -1;
  struct termios t;
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  return slave;
}

bool lab_write_some(int fd, std::string& buf) {
  if (buf.empty()) return true;
  ssize_t r = put_bytes(fd, buf.data(), buf.size());
  if (r < 0) return false;
  buf.erase(0, static_cast<size_t>(r));
  return true;
}

void lab_close_end(int fd) {
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);  // ENOTSOCK off sockets, which is fine
  close(fd);
}

LabRead lab_read(int fd, size_t count, const std::string& until, double timeout) {
  LabRead r;
  double deadline = os_monotonic() + timeout;
  for (;;) {
    if (count > 0 && r.bytes.size() >= count) break;
    if (!until.empty() && r.bytes.find(until) != std::string::npos) break;
    double left = deadline - os_monotonic();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buf[65536];
    size_t want = count > 0 ? std::min(sizeof buf, count - r.bytes.size()) : sizeof buf;
    ssize_t n = read(fd, buf, want);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      r.ended = true;
      break;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
  return r;
}

bool lab_write_all(int fd, const std::string& bytes, double timeout) {
  double deadline = os_monotonic() + timeout;
  size_t done = 0;
  while (done < bytes.size()) {
    double left = deadline - os_monotonic();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    ssize_t n = put_bytes(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
