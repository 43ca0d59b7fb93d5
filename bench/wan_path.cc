// wan_path: the packet-level emulator of an internet path between two tun
// devices, for wan_bench (which builds the network namespaces and the tun
// devices and hands their descriptors down). Every IP packet read from one
// device goes out of the other after what a path of the given round trip,
// bottleneck rate, queue and loss does to it, each direction on its own:
//
//   lost       with probability LOSS, independently of every other packet;
//   queued     behind the packets that wait for the bottleneck; a packet
//              that would make the bytes waiting exceed QUEUE is dropped (a
//              tail-drop router queue);
//   sent       at RATE bit/s: it leaves the bottleneck L * 8 / RATE seconds
//              after the one before it has left (or after it came, if the
//              link was idle);
//   delayed    by half the round trip after that, then written into the
//              other device.
//
// The order is kept (a fixed delay behind a first-in first-out queue). The
// kernel on either side sees a point-to-point link; it never reaches a
// device of the host.
//
//   wan_path --fd-a N --fd-b N --rtt-ms MS --rate-bps R --queue-bytes Q
//            [--loss P] [--seed S] [--counters-fd N]
//
// It runs until its standard input ends (its starter is gone) or SIGTERM.
// With --counters-fd, a descriptor of at least sizeof(WanCounters) bytes
// (a memfd) is mapped and kept up to date: packets and bytes delivered and
// dropped each way, so that the starter can tell how far a transfer came.
#include "wan_path.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop = 0;
void on_term(int) { stop = 1; }

double clock_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Packet {
  double due = 0;  // when it leaves the far end of the path
  std::vector<uint8_t> bytes;
};

// One direction of the path.
struct Direction {
  int from = -1, to = -1;
  double link_free_at = 0;  // when the bottleneck has sent what waits for it
  std::deque<Packet> in_flight;
  uint64_t* delivered_packets = nullptr;
  uint64_t* delivered_bytes = nullptr;
  uint64_t* lost = nullptr;
  uint64_t* queue_drops = nullptr;
};

struct Settings {
  int fd_a = -1, fd_b = -1, counters_fd = -1;
  double rtt = 0.1;
  double rate = 10e6;  // bit/s
  double queue = 125000;
  double loss = 0;
  uint64_t seed = 1;
};

bool parse(int argc, char** argv, Settings& s) {
  bool have_rate = false, have_queue = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    char* end = nullptr;
    double v = strtod(argv[i + 1], &end);
    if (end == argv[i + 1] || *end != '\0' || !(v >= 0)) return false;
    if (a == "--fd-a") {
      s.fd_a = int(v);
    } else if (a == "--fd-b") {
      s.fd_b = int(v);
    } else if (a == "--counters-fd") {
      s.counters_fd = int(v);
    } else if (a == "--rtt-ms") {
      s.rtt = v / 1000;
    } else if (a == "--rate-bps") {
      s.rate = v;
      have_rate = v > 0;
    } else if (a == "--queue-bytes") {
      s.queue = v;
      have_queue = v >= 1500;
    } else if (a == "--loss") {
      s.loss = v;
    } else if (a == "--seed") {
      s.seed = uint64_t(v);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && s.fd_a >= 0 && s.fd_b >= 0 && have_rate && have_queue && s.loss < 1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, s)) {
    fprintf(stderr,
            "usage: wan_path --fd-a N --fd-b N --rtt-ms MS --rate-bps R --queue-bytes Q [--loss P] [--seed S] "
            "[--counters-fd N]\n");
    return 2;
  }
  prctl(PR_SET_TIMERSLACK, 1000UL);  // wake within a microsecond of a packet's time
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa = {};
  sa.sa_handler = on_term;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  static WanCounters scratch;
  WanCounters* counters = &scratch;
  if (s.counters_fd >= 0) {
    void* p = mmap(nullptr, sizeof(WanCounters), PROT_READ | PROT_WRITE, MAP_SHARED, s.counters_fd, 0);
    if (p != MAP_FAILED) counters = static_cast<WanCounters*>(p);
  }
  Direction dir[2];
  dir[0].from = s.fd_a;
  dir[0].to = s.fd_b;
  dir[1].from = s.fd_b;
  dir[1].to = s.fd_a;
  for (int d = 0; d < 2; ++d) {
    fcntl(dir[d].from, F_SETFL, fcntl(dir[d].from, F_GETFL) | O_NONBLOCK);
    dir[d].delivered_packets = &counters->packets[d];
    dir[d].delivered_bytes = &counters->bytes[d];
    dir[d].lost = &counters->lost[d];
    dir[d].queue_drops = &counters->queue_drops[d];
  }
  std::mt19937_64 random(s.seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  const double seconds_per_byte = 8.0 / s.rate;
  std::vector<uint8_t> buf(65536);

  while (!stop) {
    double now = clock_now();
    double next = INFINITY;
    for (Direction& d : dir)
      if (!d.in_flight.empty()) next = std::min(next, d.in_flight.front().due);
    pollfd fds[3] = {{dir[0].from, POLLIN, 0}, {dir[1].from, POLLIN, 0}, {0, POLLIN, 0}};
    timespec wait = {1, 0};
    if (next < INFINITY) {
      double left = std::max(0.0, next - now);
      wait.tv_sec = time_t(left);
      wait.tv_nsec = long((left - double(wait.tv_sec)) * 1e9);
    }
    int n = ppoll(fds, 3, &wait, nullptr);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
      char c;
      if (read(0, &c, 1) <= 0) break;  // the starter is gone
    }
    now = clock_now();
    for (Direction& d : dir) {
      for (;;) {
        ssize_t got = read(d.from, buf.data(), buf.size());
        if (got <= 0) break;
        if (s.loss > 0 && uniform(random) < s.loss) {
          ++*d.lost;
          continue;
        }
        double waiting = std::max(0.0, d.link_free_at - now) / seconds_per_byte;
        if (waiting + double(got) > s.queue) {
          ++*d.queue_drops;
          continue;
        }
        d.link_free_at = std::max(now, d.link_free_at) + double(got) * seconds_per_byte;
        Packet p;
        p.due = d.link_free_at + s.rtt / 2;
        p.bytes.assign(buf.begin(), buf.begin() + got);
        d.in_flight.push_back(std::move(p));
      }
    }
    now = clock_now();
    for (Direction& d : dir) {
      while (!d.in_flight.empty() && d.in_flight.front().due <= now) {
        const Packet& p = d.in_flight.front();
        if (write(d.to, p.bytes.data(), p.bytes.size()) == ssize_t(p.bytes.size())) {
          ++*d.delivered_packets;
          *d.delivered_bytes += p.bytes.size();
        }
        d.in_flight.pop_front();
      }
    }
  }
  return 0;
}
