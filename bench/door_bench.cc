// How many calls relayer-door takes a minute, and how long a caller that is
// told busy takes to give up. On loopback, a hub system behind the door and
// caller systems dialling it with tcp:, a small packet each way per call
// (the caller's and the hub's, written afresh before every call).
//
// Rows:
//   8 callers on 8 instances   each caller calls again as soon as the door has
//                              freed the instance of its last call: calls per
//                              minute, and how long a call holds its instance
//                              (the door's log: from the connection to the
//                              end of its answering relayer)
//   16 callers on 8 instances  each caller calls again as soon as it has ended,
//                              or a second after it was told busy: calls
//                              through and busy answers per minute
//   busy caller                one instance, held by a connection that
//                              identified and then says nothing: from the
//                              caller's start to its exit
//
//   door_bench                   about a minute
//   door_bench --full            three times the calls
//   door_bench --relayer PATH    another relayer than the one built here
//   door_bench --door PATH       another relayer-door than the one built here
//   door_bench --help            the options
//
// SIGINT and SIGTERM end the door and the relayers and remove the bench's folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "link/link_strings.h"
#include "os/os_clock.h"
#include "support/call/door_fixture.h"
#include "support/call/lab_call.h"
#include "support/netfiles/system_tree.h"
#include "support/os/process.h"

namespace {

constexpr uint16_t kHubNode = 200;

// The hub and its callers, the password of each link there from the start:
// no call agrees a new one. The packets are put in place call by call
// (prepare_call).
DoorNet make_net(const std::string& root, int n) {
  DoorNetSettings s;
  s.hub_node = kHubNode;
  return make_door_net(root, n, s);
}

// The packet of caller `node`'s call number `k`, to the hub or from it: a
// text of its own, so that the hub's copy can be told from the others.
std::string packet(int node, int k, bool to_hub) {
  return std::string(to_hub ? "up " : "down ") + std::to_string(node) + " " + std::to_string(k) + "\r\n";
}

// Puts both packets of the next call in place, and takes away the packets
// the last call of this caller filed (on the hub only its own ones: other
// calls may be filing theirs).
void prepare_call(const DoorNet& net, int node, int k) {
  const LabSystem& c = net.callers[static_cast<size_t>(node - 1)];
  for (const FiledPacket& p : filed_packets(c.networks[0].dir)) {
    const std::string base = c.networks[0].dir + p.name.substr(0, p.name.size() - 4);
    for (const char* ext : {".LOG", ".LSY"}) unlink((base + ext).c_str());
    unlink((c.networks[0].dir + p.name).c_str());
  }
  if (k > 0) {
    const std::string hub_dir = net.hub.networks[0].dir;
    for (const FiledPacket& p : filed_packets(hub_dir)) {
      if (p.packet != packet(node, k - 1, true)) continue;
      const std::string base = hub_dir + p.name.substr(0, p.name.size() - 4);
      for (const char* ext : {".LOG", ".LSY"}) unlink((base + ext).c_str());
      unlink((hub_dir + p.name).c_str());
    }
  }
  write_file(c.networks[0].dir + "S" + std::to_string(kHubNode) + ".net", packet(node, k, true));
  write_file(net.hub.networks[0].dir + "S" + std::to_string(node) + ".net", packet(node, k, false));
}

DoorProcess start_door(const std::string& door_bin, const std::string& relayer, const std::string& system,
                       const std::string& log, const std::string& instances) {
  // Every caller here comes from 127.0.0.1: the door's limits per address
  // are lifted, or they would turn most of them away.
  return start_door_process(door_bin,
                            {"--listen", "127.0.0.1:0", "--system", system, "--log", log, "--relayer", relayer,
                             "--instances", instances, "--per-address", "100000", "--address-failures", "0"},
                            "/dev/null");
}

int start_caller(const std::string& relayer, const LabSystem& c, const std::string& address, int* capture) {
  ChildLaunch launch;
  launch.argv = {relayer, "-N" + std::to_string(kHubNode), "-PCON", "-A1"};
  launch.cwd = c.root;
  launch.unset_env = {"QUOR_INSTANCE", "QUOR_NET", "BBS", "OS", "DSZLOG"};
  launch.env = {{"QUOR_COM1", "tcp:" + address}, {"PATH", "/usr/bin:/bin"}};
  return start_child(launch, capture);
}

// The value of `key=` in a line of the door's log; empty when absent.
std::string log_field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

// Follows the door's log: the calls each node got through (one line each,
// written once the connection and its relayer are gone), and every line.
struct LogWatch {
  std::string path;
  std::mutex lock;
  std::condition_variable grew;
  std::map<int, int> through;  // node -> calls logged with that node
  std::vector<std::string> lines;
  std::atomic<bool> done{false};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      size_t seen = 0;
      std::string partial;
      while (!done) {
        std::vector<uint8_t> text = read_file(path);
        if (text.size() > seen) {
          std::lock_guard<std::mutex> g(lock);
          for (size_t i = seen; i < text.size(); ++i) {
            if (text[i] != '\n') {
              partial += static_cast<char>(text[i]);
              continue;
            }
            if (partial.find(" end=") != std::string::npos) {
              lines.push_back(partial);
              const std::string node = log_field(partial, "node");
              if (!node.empty() && node != "-") ++through[atoi(node.c_str())];
            }
            partial.clear();
          }
          seen = text.size();
          grew.notify_all();
        }
        os_sleep(0.002);
      }
    });
  }
  // Waits until node `node` has `count` calls logged; false after `timeout`.
  bool wait_through(int node, int count, double timeout) {
    std::unique_lock<std::mutex> g(lock);
    return grew.wait_for(g, std::chrono::duration<double>(timeout), [&] { return through[node] >= count; });
  }
  void stop() {
    done = true;
    if (thread.joinable()) thread.join();
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds a logged call held its instance: the connection's age at its end,
// as the door logs it ("seconds=").
double held_seconds(const std::string& line) { return atof(log_field(line, "seconds").c_str()); }

struct LoopResult {
  int through = 0, busy = 0, failed = 0;
  double seconds = 0;
  std::vector<double> held;  // seconds each call through held its instance
};

// `slots` callers on `instances` instances, each calling again at once (or,
// with `wait_for_door`, once the door has logged its last call; `busy_pause`
// seconds after it was told busy), until `calls` calls got through or
// `seconds` passed.
LoopResult closed_loop(const std::string& root, const std::string& relayer, const std::string& door_bin, int slots,
                       int instances, int calls, double seconds, bool wait_for_door, double busy_pause) {
  LoopResult r;
  make_dirs(root);
  DoorNet net = make_net(root, slots);
  LogWatch log;
  log.path = root + "door.log";
  DoorProcess door =
      start_door(door_bin, relayer, net.hub.root, log.path, "1-" + std::to_string(std::max(1, instances)));
  if (door.address.empty()) {
    fprintf(stderr, "door_bench: the door did not start\n");
    r.failed = 1;
    return r;
  }
  log.start();
  std::atomic<int> through{0}, busy{0}, failed{0};
  const double start = os_monotonic();
  std::vector<std::thread> threads;
  for (int node = 1; node <= slots; ++node) {
    threads.emplace_back([&, node] {
      int made = 0, logged = 0;
      while (through < calls && os_monotonic() - start < seconds) {
        prepare_call(net, node, made);
        int capture = -1;
        const int pid = start_caller(relayer, net.callers[static_cast<size_t>(node - 1)], door.address, &capture);
        ChildResult c = wait_child(pid, capture, 120);
        bench::hold_if_stopping();
        ++made;
        if (c.output.find("Connected to ") != std::string::npos && c.exit_code == 0) {
          ++through;
          ++logged;
          if (wait_for_door && !log.wait_through(node, logged, 60)) ++failed;
        } else if (c.output.find("Couldn't access Network account.") != std::string::npos) {
          ++busy;
          os_sleep(busy_pause);
        } else {
          ++failed;
          fprintf(stderr, "door_bench: a call of node %d failed:\n%s\n", node, c.output.c_str());
          os_sleep(0.5);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  r.seconds = os_monotonic() - start;
  stop_door_process(door, 30);
  log.stop();
  r.through = through;
  r.busy = busy;
  r.failed = failed;
  for (const std::string& line : log.lines)
    if (log_field(line, "node") != "-" && !log_field(line, "seconds").empty()) r.held.push_back(held_seconds(line));
  return r;
}

int connect_to(const std::string& address) {
  const std::string port = address.substr(address.rfind(':') + 1);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(atoi(port.c_str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Reads `fd` until `text` came or `seconds` passed.
bool heard(int fd, const std::string& text, double seconds) {
  std::string got;
  const double end = os_monotonic() + seconds;
  while (got.find(text) == std::string::npos && os_monotonic() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.find(text) != std::string::npos;
}

// The busy caller: seconds from its start to its exit, one per run. Each
// run has a holder of its own, since the relayer of a holder gives up on it
// after a while.
std::vector<double> busy_caller(const std::string& root, const std::string& relayer, const std::string& door_bin,
                                int runs) {
  std::vector<double> out;
  make_dirs(root);
  DoorNet net = make_net(root, 1);
  LogWatch log;
  log.path = root + "door.log";
  DoorProcess door = start_door(door_bin, relayer, net.hub.root, log.path, "1-1");
  if (door.address.empty()) return out;
  log.start();
  for (int i = 0; i < runs; ++i) {
    // Identified, then silent: the one instance stays taken.
    int holder = connect_to(door.address);
    const std::string ident = link_ident_string();
    if (holder < 0 || write(holder, ident.data(), ident.size()) != static_cast<ssize_t>(ident.size()) ||
        !heard(holder, NET_IDENT, 5)) {
      fprintf(stderr, "door_bench: the holder did not get an instance\n");
      if (holder >= 0) close(holder);
      break;
    }
    prepare_call(net, 1, i);
    int capture = -1;
    const double start = os_monotonic();
    const int pid = start_caller(relayer, net.callers[0], door.address, &capture);
    ChildResult c = wait_child(pid, capture, 120);
    bench::hold_if_stopping();
    if (c.output.find("Couldn't access Network account.") != std::string::npos)
      out.push_back(os_monotonic() - start);
    else
      fprintf(stderr, "door_bench: the busy caller did not give up as told:\n%s\n", c.output.c_str());
    close(holder);
    // Both connections logged: the instance is free again.
    const double end = os_monotonic() + 30;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(log.lock);
        if (log.lines.size() >= static_cast<size_t>(2 * (i + 1)) || os_monotonic() > end) break;
      }
      os_sleep(0.01);
    }
  }
  stop_door_process(door, 30);
  log.stop();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = "door_bench";
  bool full = false;
  std::string relayer = RELAYER_BIN, door_bin = DOOR_BIN;
  int code = bench::parse_args(argc, argv, program, "about a minute",
                               {{"--full", nullptr, nullptr, &full, "three times the calls"},
                                {"--relayer", "PATH", &relayer, nullptr, "the relayer (default: the one built here)"},
                                {"--door", "PATH", &door_bin, nullptr, "relayer-door (default: the one built here)"}});
  if (code >= 0) return code;
  if (!bench::runnable(program, relayer) || !bench::runnable(program, door_bin)) return 2;
  signal(SIGPIPE, SIG_IGN);
  const std::string root = bench::start("door-bench");
  const int scale = full ? 3 : 1;
  bool ok = true;

  LoopResult eight = closed_loop(root + "eight/", relayer, door_bin, 8, 8, 80 * scale, 120 * scale, true, 0);
  ok = ok && eight.failed == 0;
  printf(
      "8 callers on 8 instances:  %d calls in %.1f s = %.0f calls a minute; a call holds its instance %.3f s "
      "(median)%s\n",
      eight.through, eight.seconds, eight.through * 60 / eight.seconds, median(eight.held),
      eight.failed ? " (some calls FAILED)" : "");

  LoopResult sixteen = closed_loop(root + "sixteen/", relayer, door_bin, 16, 8, 1 << 30, 30 * scale, false, 1.0);
  ok = ok && sixteen.failed == 0;
  printf("16 callers on 8 instances: %.0f calls through and %.0f busy answers a minute over %.0f s%s\n",
         sixteen.through * 60 / sixteen.seconds, sixteen.busy * 60 / sixteen.seconds, sixteen.seconds,
         sixteen.failed ? " (some calls FAILED)" : "");

  std::vector<double> busy = busy_caller(root + "busy/", relayer, door_bin, 5 * scale);
  ok = ok && !busy.empty();
  printf("busy caller: gives up %.3f s after its start (median of %zu; %.3f to %.3f s)\n", median(busy), busy.size(),
         busy.empty() ? 0 : *std::min_element(busy.begin(), busy.end()),
         busy.empty() ? 0 : *std::max_element(busy.begin(), busy.end()));
  bench::finish();
  return ok ? 0 : 1;
}
