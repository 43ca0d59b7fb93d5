#include "fhslink/line_loop.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

volatile int line_interrupted = 0;

namespace {

/// Below this much unwritten output the session is asked for more frames,
/// so that a STATUS never waits behind more than one frame of ours.
constexpr size_t kLowWater = kMaxFrameBytes;
/// The most the line's queue is kept ahead of it, however fast it drains.
constexpr long kMaxAhead = 256 * 1024;
/// Bytes read from the line at once.
constexpr size_t kReadChunk = 65536;
/// Bytes the line must pass on before its speed is measured from them.
constexpr uint64_t kMeasureBytes = 64 * 1024;
/// Rounds of making and writing frames before the loop looks at the line again.
constexpr int kFillRounds = 16;
/// How long a finished run waits for its last frames to leave.
constexpr double kFlushSeconds = 5.0;
/// A TCP line: the unsent bytes kept queued, in seconds of the measured
/// delivery rate, and their bounds.
constexpr double kStreamAheadSeconds = 0.02;
constexpr long kStreamLeastAhead = 2 * long(kMaxFrameBytes);
constexpr long kStreamMostAhead = 4L << 20;
/// While frames wait for room on a TCP line, the socket says when there is
/// some; this is only the look a lost wake-up would still get.
constexpr double kStreamLookAgain = 0.25;

// The descriptor state the run changes, and puts back.
struct SavedLine {
  int fd = -1;
  int flags = -1;
  bool tty = false;
  termios mode{};
  bool tcp = false;  // a TCP socket: its options as found
  int nodelay = 0;
  int lowat = 0;
};

bool is_tcp(int fd) {
  int protocol = 0;
  socklen_t len = sizeof protocol;
  return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_TCP;
}

SavedLine take_line(int fd) {
  SavedLine saved;
  saved.fd = fd;
  saved.flags = fcntl(fd, F_GETFL);
  if (saved.flags >= 0) fcntl(fd, F_SETFL, saved.flags | O_NONBLOCK);
  if (is_tcp(fd)) {
    socklen_t len = sizeof saved.nodelay;
    saved.tcp = getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &saved.nodelay, &len) == 0;
    len = sizeof saved.lowat;
    saved.tcp = saved.tcp && getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &saved.lowat, &len) == 0;
    int one = 1;
    if (saved.tcp) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (isatty(fd) && tcgetattr(fd, &saved.mode) == 0) {
    saved.tty = true;
    // Every byte as it is: no echo, no line editing, no translation, 8 bits.
    termios raw = saved.mode;
    raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    raw.c_oflag &= ~tcflag_t(OPOST);
    raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
  }
  return saved;
}

void give_back(const SavedLine& saved) {
  if (saved.tcp) {
    setsockopt(saved.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &saved.lowat, sizeof saved.lowat);
    setsockopt(saved.fd, IPPROTO_TCP, TCP_NODELAY, &saved.nodelay, sizeof saved.nodelay);
  }
  if (saved.tty) tcsetattr(saved.fd, TCSADRAIN, &saved.mode);
  if (saved.flags >= 0) fcntl(saved.fd, F_SETFL, saved.flags);
}

// Reads what the line has; false when the line is gone.
bool read_line(Session& s, int fd) {
  static uint8_t buf[kReadChunk];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    session_input(s, buf, size_t(n), line_clock());
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  session_lose_line(s, n == 0 ? "end of file" : std::string("read error: ") + strerror(errno));
  return false;
}

// Frames made but not yet taken by the line.
struct Output {
  std::vector<uint8_t> bytes;
  size_t sent = 0;
  long last_backlog = -1;
  double backlog_since = 0;  // when the line's queue last changed
  bool held = false;         // data was held back at the last look, the queue being full enough
  size_t made = 0;           // bytes of frames made at the last look
  uint64_t written = 0;      // bytes the line has accepted from us
  uint64_t taken = 0;        // bytes it has passed on, as far as its queue tells
  uint64_t taken_from = 0;   // bytes it had passed on when the current measure began
  double taken_since = -1;   // when that was
  bool stream = false;       // a TCP socket (see the header)
  long lowat = -1;           // its TCP_NOTSENT_LOWAT as last set
  size_t pending() const { return bytes.size() - sent; }
};

// write(), but a socket whose far end is gone gives an error, not SIGPIPE
// (the session may run inside a program that has not ignored it).
ssize_t put(int fd, const uint8_t* p, size_t n) {
  ssize_t r = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r < 0 && errno == ENOTSOCK) r = write(fd, p, n);
  return r;
}

// Writes what the line takes; false when the line is gone.
bool write_line(Session& s, int fd, Output& out) {
  while (out.sent < out.bytes.size()) {
    ssize_t n = put(fd, out.bytes.data() + out.sent, out.pending());
    if (n > 0) {
      out.sent += size_t(n);
      out.written += uint64_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    session_lose_line(s, std::string("write error: ") + strerror(errno));
    return false;
  }
  if (out.pending() == 0) {
    out.bytes.clear();
    out.sent = 0;
  }
  return true;
}

// Bytes written to the line that it has not sent yet (a terminal's output
// queue, a local socket's unread bytes, a TCP socket's unsent ones); -1
// where the line cannot tell.
long line_backlog(int fd, bool stream) {
  int n = 0;
  return ioctl(fd, stream ? SIOCOUTQNSD : TIOCOUTQ, &n) == 0 ? long(n) : -1;
}

// The speed the line really has, where it is faster than the one given
// (a low speed given, or a bare socket): the bytes it passed on while data
// waited for it, over enough of them that a coarse count of its queue
// hardly matters. Sizes, window, timers and the queue kept ahead follow it,
// so that a fast line is not held to a slow one's pace.
void measure_line(Session& s, Output& out, uint64_t backlog, double now) {
  // A socket counts its queue with its own overhead, so the count can even
  // grow while bytes leave: what was passed on never goes down.
  out.taken = std::max(out.taken, out.written > backlog ? out.written - backlog : 0);
  uint64_t taken = out.taken;
  if (!out.held || out.taken_since < 0) {
    out.taken_from = taken;
    out.taken_since = now;
    return;
  }
  double seconds = now - out.taken_since;
  if (taken - out.taken_from < kMeasureBytes || seconds < 0.02) return;
  double rate = double(taken - out.taken_from) / seconds;
  if (rate > 1.25 * s.tx.line_rate) outgoing_line_rate(s.tx, uint32_t(std::min(rate, 1e9)));
  out.taken_from = taken;
  out.taken_since = now;
}

// Data frames are made only when the line is about to need them (less than
// a tenth of a second of its time is queued), so that the acknowledgement each
// one carries is fresh when it leaves and a STATUS never waits long behind
// our own data. Returns the seconds after which the queue is worth another
// look when data was held back, else 0.
double fill_output(Session& s, int fd, Output& out, double now) {
  // The queue matters only while data of ours may go (data follows the
  // offer at once); a side that only receives spares itself the look.
  bool may_send = s.tx.offer.kind == OFFER_FILE && (s.tx.state == TX_OFFERING || s.tx.state == TX_SENDING);
  long backlog = may_send || out.held ? line_backlog(fd, out.stream) : -1;
  if (backlog >= 0 && !out.stream) measure_line(s, out, uint64_t(backlog), now);
  long ahead = std::clamp<long>(s.tx.line_rate / 10, 512, kMaxAhead);
  if (out.stream) {
    ahead = std::clamp(long(s.tx.line_rate * kStreamAheadSeconds), kStreamLeastAhead, kStreamMostAhead);
    if (ahead != out.lowat) {
      int lowat = int(ahead);
      setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
      out.lowat = ahead;
    }
  }
  auto queued = [&] { return backlog + long(out.pending()); };
  size_t start = out.bytes.size();
  while (out.pending() < kLowWater) {
    bool data_ok = backlog < 0 || queued() < ahead;
    size_t before = out.bytes.size();
    session_produce(s, out.bytes, data_ok ? 1 : 0, now);
    if (out.bytes.size() == before) break;
  }
  out.made = out.bytes.size() - start;
  if (backlog != out.last_backlog) out.backlog_since = now;
  out.last_backlog = backlog;
  out.held = backlog >= 0 && queued() >= ahead && outgoing_has_data(s.tx);
  if (!out.held) return 0;
  if (out.stream) return kStreamLookAgain;  // the socket tells when there is room
  // Some lines count their queue coarsely (a socket counts a written block
  // until its last byte is read), so look again soon rather than when the
  // count says; a queue that has not moved for seconds (a partner that does
  // not read) is looked at less often.
  if (now - out.backlog_since > 2.0 + double(backlog) / s.tx.line_rate) return 0.25;
  return std::clamp(double(queued() - ahead) / s.tx.line_rate, 0.005, 0.02);
}

int poll_timeout_ms(const Session& s, double now) {
  double wait = session_deadline(s) - now;
  if (!(wait > 0)) return 0;
  return int(std::ceil(std::min(wait, 1.0) * 1000));
}

}  // namespace

double line_clock() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

int run_on_line(Session& s, int in_fd, int out_fd) {
  SavedLine in_saved = take_line(in_fd);
  SavedLine out_saved;
  if (out_fd != in_fd) out_saved = take_line(out_fd);
  Output out;
  out.stream = (out_fd == in_fd ? in_saved : out_saved).tcp;
  if (out.stream) session_stream_line(s);
  double over_at = -1;
  while (!s.line_lost) {
    double now = line_clock();
    if (line_interrupted) {
      session_lose_line(s, "interrupted");
      break;
    }
    session_tick(s, now);
    if (s.line_lost) break;
    // While the line takes everything at once, make and write more before
    // waiting again.
    double look_again = 0;
    bool written = true;
    for (int round = 0; round < kFillRounds; ++round) {
      look_again = fill_output(s, out_fd, out, now);
      written = write_line(s, out_fd, out);
      if (!written || out.pending() > 0 || out.made == 0 || look_again > 0 || s.over) break;
    }
    if (!written) break;
    bool pending = out.pending() > 0;
    bool want_room = pending || (out.stream && out.held);
    if (s.over) {
      if (over_at < 0) over_at = now;
      if (!pending || now - over_at > kFlushSeconds) break;
    }
    pollfd fds[2];
    int count = 1;
    fds[0] = {in_fd, POLLIN, 0};
    if (want_room) {
      if (out_fd == in_fd) {
        fds[0].events |= POLLOUT;
      } else {
        fds[1] = {out_fd, POLLOUT, 0};
        count = 2;
      }
    }
    int timeout = s.over ? 100 : poll_timeout_ms(s, now);
    if (look_again > 0) timeout = std::min(timeout, int(std::ceil(look_again * 1000)));
    if (poll(fds, nfds_t(count), timeout) < 0) continue;  // a signal: look again
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_line(s, in_fd)) break;
    short out_events = out_fd == in_fd ? fds[0].revents : (count == 2 ? fds[1].revents : 0);
    if ((out_events & POLLERR) || (out_fd != in_fd && (out_events & POLLHUP))) {
      session_lose_line(s, "hang-up");
      break;
    }
  }
  // In the reverse order: when both are the same terminal, the first save
  // holds the state from before the run.
  if (out_fd != in_fd) give_back(out_saved);
  give_back(in_saved);
  return session_end(s, line_clock());
}
