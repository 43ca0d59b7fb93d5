// The status page of a running door (relayer-door --status): the page in a
// real browser (Debian's headless Chromium) while calls come and one is held
// in the middle of a large transfer on a slow lab line, its JSON against
// the files, what it answers to which request, and what hostile clients
// cost it (slow requests a byte at a time, huge headers, many connections
// at once, bad methods and paths) while a call goes through the door as
// usual.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "door/net_log_calls.h"
#include "door/status_page.h"
#include "os/os_clock.h"
#include "support/call/door_fixture.h"
#include "support/call/lab_call.h"
#include "support/netfiles/system_tree.h"
#include "support/os/json_check.h"
#include "support/os/line_pump.h"
#include "support/os/negotiation_flood.h"
#include "support/os/process.h"
#include "support/os/test_support.h"
#include "transfer/call_status.h"

namespace {

constexpr uint16_t kHub = 200;

std::string packet_of(uint16_t node, bool to_hub, size_t size) {
  return pattern_text(size + 37 * node, to_hub ? node : 1000 + node);
}

/// A hub and callers 1..n listing each other with a password, each side
/// with a packet for the other of `size` bytes (and a little more per node).
DoorNet page_net(const std::string& root, int n, size_t size, const std::string& net_name = "labnet") {
  DoorNetSettings s;
  s.hub_node = kHub;
  s.net_name = net_name;
  s.packet = [size](uint16_t node, bool to_hub) { return packet_of(node, to_hub, size); };
  return make_door_net(root, n, s);
}

/// A door with its page, its standard error to `err_path`.
DoorProcess start_page_door(const std::vector<std::string>& args, const std::string& err_path) {
  return start_door_process(DOOR_BIN, args, err_path, "status page on http://");
}

int stop_page_door(DoorProcess& d) { return stop_door_process(d, 30); }

/// A connection to `address` (HOST:PORT of 127.0.0.1) from the loopback
/// address `source`, so that the test's clients count as several addresses.
int connect_from(const std::string& address, const char* source = "127.0.0.1") {
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in from = {};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string head, body;
};

/// Sends `request` whole and reads the answer until the page closes (each
/// answer closes its connection) or `timeout` passes.
HttpReply http(const std::string& address, const std::string& request, double timeout = 10,
               const char* source = "127.0.0.1") {
  HttpReply r;
  const int fd = connect_from(address, source);
  if (fd < 0) return r;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return r;
  }
  std::string got;
  const double end = os_monotonic() + timeout;
  while (os_monotonic() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const size_t split = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.", 0) != 0 || split == std::string::npos) return r;
  r.status = std::stoi(got.substr(9, 3));
  r.head = got.substr(0, split);
  r.body = got.substr(split + 4);
  return r;
}

HttpReply http_get(const std::string& address, const std::string& path, const char* source = "127.0.0.1") {
  return http(address, "GET " + path + " HTTP/1.1\r\nHost: door\r\n\r\n", 10, source);
}

/// The calling relayer of caller `c` on the door at `address` (pid, and
/// its output through `capture`).
int start_caller(const LabSystem& c, const std::string& address, int* capture) {
  ChildLaunch launch;
  launch.argv = {RELAYER_BIN, "-N" + std::to_string(kHub), "-PCON", "-A1"};
  launch.cwd = c.root;
  launch.unset_env = {"QUOR_INSTANCE", "QUOR_NET", "BBS", "OS", "DSZLOG"};
  launch.env = {{"QUOR_COM1", "tcp:" + address}, {"PATH", "/usr/bin:/bin"}};
  return start_child(launch, capture);
}

// The processor time the process `pid` has used, in clock ticks.
long cpu_ticks(int pid) {
  const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  long utime = 0, stime = 0;
  // The fields after the name: state, then 11 more before utime and stime.
  if (sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
    return -1;
  return utime + stime;
}

int threads_of(int pid) { return static_cast<int>(names_in("/proc/" + std::to_string(pid) + "/task").size()); }

class StatusPageDoor : public testing::Test {
 protected:
  TempDir dir;
  DoorNet net;
  DoorProcess door;
  void open_door(int callers, size_t size, const std::vector<std::string>& extra = {}) {
    net = page_net(dir.path, callers, size);
    std::vector<std::string> args = {"--listen",       "127.0.0.1:0", "--system",           net.hub.root, "--log",
                                     dir / "door.log", "--relayer",   RELAYER_BIN,          "--status",   "127.0.0.1:0",
                                     "--per-address",  "100000",      "--address-failures", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    door = start_page_door(args, dir / "door.err");
    ASSERT_FALSE(door.page.empty()) << door.out << file_text(dir / "door.err");
    ASSERT_FALSE(door.address.empty()) << door.out;
  }
  void TearDown() override {
    if (door.pid > 0) stop_page_door(door);
  }
};

// GET and HEAD of the two paths; 404 for any other path, 405 for any other
// method; a query is no other path. Nothing is kept in a cache, framed or
// run as a script.
TEST_F(StatusPageDoor, AnswersGetAndHeadOfItsTwoPathsOnly) {
  open_door(0, 100);
  struct Case {
    const char* request;
    int status;
    const char* type;  // of the answer's body; "" none looked at
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: d\r\n\r\n", 200, "text/html; charset=utf-8"},
      {"GET /?refresh=1 HTTP/1.1\r\nHost: d\r\n\r\n", 200, "text/html; charset=utf-8"},
      {"GET /status.json HTTP/1.0\r\n\r\n", 200, "application/json"},
      {"HEAD / HTTP/1.1\r\nHost: d\r\n\r\n", 200, ""},
      {"POST / HTTP/1.1\r\nHost: d\r\nContent-Length: 5\r\n\r\nhello", 405, ""},
      {"PUT /status.json HTTP/1.1\r\nHost: d\r\nContent-Length: 0\r\n\r\n", 405, ""},
      {"DELETE / HTTP/1.1\r\nHost: d\r\n\r\n", 405, ""},
      {"BREW / HTTP/1.1\r\nHost: d\r\n\r\n", 405, ""},
      {"GET /index.html HTTP/1.1\r\nHost: d\r\n\r\n", 404, ""},
      {"GET /status.json/ HTTP/1.1\r\nHost: d\r\n\r\n", 404, ""},
      {"GET /../etc/passwd HTTP/1.1\r\nHost: d\r\n\r\n", 404, ""},
      {"POST /cgi-bin/x HTTP/1.1\r\nHost: d\r\nContent-Length: 0\r\n\r\n", 404, ""},
  };
  for (const Case& c : cases) {
    const HttpReply r = http(door.page, c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_NE(r.head.find("Cache-Control: no-store"), std::string::npos) << c.request << r.head;
    EXPECT_NE(r.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << r.head;
    if (*c.type) {
      EXPECT_NE(r.head.find(std::string("Content-Type: ") + c.type), std::string::npos) << r.head;
    }
    if (c.status == 405) {
      EXPECT_NE(r.head.find("Allow: GET, HEAD"), std::string::npos) << r.head;
    }
    if (std::string(c.request).rfind("HEAD", 0) == 0) {
      EXPECT_TRUE(r.body.empty());
    }
  }
  EXPECT_EQ(threads_of(door.pid), 1);  // the library has no thread of its own
}

// However many requests come, the files are read at most about once a
// second: every answer of that second is the same copy.
TEST_F(StatusPageDoor, ReadsTheFilesAtMostOnceASecond) {
  open_door(2, 100);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, net.hub.networks[0].dir.c_str(), IN_OPEN), 0);
  const double start = os_monotonic();
  int answered = 0;
  for (int i = 0; os_monotonic() - start < 1.5; ++i) {
    const HttpReply r = http_get(door.page, i % 2 ? "/" : "/status.json");
    answered += r.status == 200;
  }
  const double took = os_monotonic() - start;
  int opens = 0;
  alignas(struct inotify_event) char buf[65536];
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
    for (char* at = buf; at < buf + n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(at);
      if (e->len && strcmp(e->name, "CALLOUT.NET") == 0) ++opens;
      at += sizeof(struct inotify_event) + e->len;
    }
  close(watch);
  // Nothing more to do, the door sleeps in its poll: the page's library
  // wakes it for nothing.
  const long ticks = cpu_ticks(door.pid);
  os_sleep(2);
  const long idle = cpu_ticks(door.pid) - ticks;
  printf("%d answers in %.2f s, CALLOUT.NET opened %d times; %ld clock ticks of processor in 2 s idle\n", answered,
         took, opens, idle);
  EXPECT_LE(idle, 2);
  EXPECT_GT(answered, 20);
  EXPECT_GE(opens, 1);
  EXPECT_LE(opens, 2 * (static_cast<int>(took / kPageFresh) + 1));
}

/// The children of process `pid` now (zombies too).
int children_of(int pid) {
  int n = 0;
  for (const std::string& name : names_in("/proc/")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = file_text("/proc/" + name + "/status");
    const size_t at = status.find("\nPPid:\t");
    n += at != std::string::npos && atoi(status.c_str() + at + 7) == pid;
  }
  return n;
}

// The files are read in a child of the door: while a list is busy (another
// line holds it) and the reading waits for it, the door answers a caller at
// once, and the request gets an answer within the collector's wait.
TEST_F(StatusPageDoor, ABusyListNeverHoldsTheDoor) {
  open_door(1, 100);
  ASSERT_EQ(http_get(door.page, "/").status, 200);
  std::vector<int> held;
  for (const char* name : {"CALLOUT.NET", "CONTACT.NET"}) {
    held.push_back(open((net.hub.networks[0].dir + name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(held.back(), LOCK_EX), 0) << name;
  }
  os_sleep(kPageFresh + 0.1);  // what the page has is old now
  std::atomic<int> status{0};
  std::atomic<double> waited{0};
  std::thread request([&] {
    const double start = os_monotonic();
    status = http_get(door.page, "/").status;
    waited = os_monotonic() - start;
  });
  os_sleep(0.1);
  const double start = os_monotonic();
  const int fd = connect_from(door.address);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "\r", 1, MSG_NOSIGNAL), 1);
  std::string heard;
  while (heard.find("NN:") == std::string::npos && os_monotonic() - start < 5) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    heard.append(buf, static_cast<size_t>(n));
  }
  const double prompt = os_monotonic() - start;
  close(fd);
  request.join();
  for (int h : held) close(h);
  printf("the prompt came after %.3f s; the page's answer after %.2f s\n", prompt, waited.load());
  EXPECT_NE(heard.find("NN:"), std::string::npos);
  EXPECT_LT(prompt, 0.3);
  EXPECT_EQ(status.load(), 200);
  EXPECT_LE(waited.load(), kCollectWait + 1);
  // The collector is over and reaped.
  for (int i = 0; i < 100 && children_of(door.pid) > 0; ++i) os_sleep(0.05);
  EXPECT_EQ(children_of(door.pid), 0);
}

// The page's address: loopback only unless --status-public says otherwise;
// an address in use is refused with one line.
TEST_F(StatusPageDoor, OtherAddressesNeedStatusPublic) {
  open_door(0, 100);
  struct Case {
    std::string status;
    bool open_to_all;
    int exit_code;
    std::string says;  // on standard error
  } cases[] = {
      {"0.0.0.0:0", false, 1, "--status 0.0.0.0:0: not a loopback address"},
      {"[::]:0", false, 1, "--status [::]:0: not a loopback address"},
      {door.page, false, 1, "--status " + door.page + ": cannot listen there: Address already in use"},
      {"0.0.0.0:0", true, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen",  "127.0.0.1:0", "--system", net.hub.root,
                                     "--relayer", RELAYER_BIN,   "--status", c.status};
    if (c.open_to_all) args.push_back("--status-public");
    DoorProcess other = start_page_door(args, dir / "other.err");
    int code = other.page.empty() ? -1 : 0;
    if (other.page.empty()) {
      int status = 0;
      waitpid(other.pid, &status, 0);
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      EXPECT_EQ(http_get(other.page, "/").status, 200);
      EXPECT_EQ(stop_page_door(other), 0);
    }
    EXPECT_EQ(code, c.exit_code) << c.status;
    if (!c.says.empty()) {
      EXPECT_NE(file_text(dir / "other.err").find(c.says), std::string::npos) << file_text(dir / "other.err");
    }
  }
}

/// Runs `work` in a thread until `stop` is set.
struct Attacker {
  std::thread thread;
  std::atomic<long> rounds{0};
};

// Hostile clients at once, from addresses of their own: slow requests that
// send their headers a byte at a time and never end them, huge headers,
// hundreds of connections at once, bad methods and paths, and a flood of
// whole requests; meanwhile a caller's call goes through the door. The
// door stays one thread, answers the call as always, holds the slow
// requests no longer than a connection's lifetime, and its memory grows by
// a small fixed amount only.
TEST_F(StatusPageDoor, HostileClientsCostLittleAndNeverDelayACall) {
  open_door(1, 200000);
  ASSERT_EQ(http_get(door.page, "/").status, 200);
  ASSERT_EQ(http_get(door.page, "/status.json").status, 200);
  const long before = vm_rss_kb(door.pid);
  std::atomic<bool> stop{false};
  const double start = os_monotonic();

  // Slow requests: their headers a byte every half second, never ended.
  constexpr int kSlow = 6;
  std::vector<double> slow_closed(kSlow, -1);
  std::thread slow([&] {
    std::vector<int> fds;
    for (int i = 0; i < kSlow; ++i) fds.push_back(connect_from(door.page, "127.0.0.2"));
    const std::string head = "GET / HTTP/1.1\r\nHost: door\r\nX-Slow: ";
    for (size_t at = 0; !stop; ++at) {
      for (int i = 0; i < kSlow; ++i) {
        if (fds[i] < 0 || slow_closed[i] >= 0) continue;
        const char byte = at < head.size() ? head[at] : 'x';
        char sink[256];
        struct pollfd p = {fds[i], POLLIN, 0};
        if (send(fds[i], &byte, 1, MSG_NOSIGNAL) != 1 ||
            (poll(&p, 1, 0) > 0 && recv(fds[i], sink, sizeof sink, MSG_DONTWAIT) <= 0))
          slow_closed[i] = os_monotonic() - start;
      }
      os_sleep(0.5);
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
  });

  // Huge headers: a megabyte of one header line, sent as fast as taken.
  Attacker huge;
  std::atomic<int> huge_431{0};
  huge.thread = std::thread([&] {
    const std::string big = "GET / HTTP/1.1\r\nHost: door\r\nX-Huge: " + std::string(1 << 20, 'h');
    while (!stop) {
      const int fd = connect_from(door.page, "127.0.0.3");
      if (fd < 0) continue;
      fcntl(fd, F_SETFL, O_NONBLOCK);
      size_t at = 0;
      std::string got;
      const double until = os_monotonic() + 2;
      while (os_monotonic() < until && !stop) {
        struct pollfd p = {fd, static_cast<short>(POLLIN | (at < big.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 20) <= 0) continue;
        if (p.revents & POLLIN) {
          char buf[512];
          const ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        if (p.revents & POLLOUT) {
          const ssize_t n = send(fd, big.data() + at, big.size() - at, MSG_NOSIGNAL);
          if (n < 0 && errno != EAGAIN) break;
          if (n > 0) at += static_cast<size_t>(n);
        }
      }
      if (got.rfind("HTTP/1.1 431", 0) == 0) ++huge_431;
      close(fd);
      ++huge.rounds;
    }
  });

  // Many connections at once, held a second, again and again.
  Attacker many;
  many.thread = std::thread([&] {
    while (!stop) {
      std::vector<int> fds;
      for (int i = 0; i < 300 && !stop; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_in from = {}, to = {};
        from.sin_family = to.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.4", &from.sin_addr);
        to.sin_port = htons(static_cast<uint16_t>(std::stoi(door.page.substr(door.page.rfind(':') + 1))));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0)
          connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fds.push_back(fd);
      }
      os_sleep(1);
      for (int fd : fds) close(fd);
      ++many.rounds;
    }
  });

  // Bad methods and paths, and whole requests, as fast as they are answered.
  Attacker bad;
  std::atomic<int> bad_answers{0}, wrong_answers{0};
  bad.thread = std::thread([&] {
    const std::pair<const char*, int> requests[] = {
        {"DELETE / HTTP/1.1\r\nHost: d\r\n\r\n", 405},
        {"GET /../../etc/passwd HTTP/1.1\r\nHost: d\r\n\r\n", 404},
        {"POST /status.json HTTP/1.1\r\nHost: d\r\nContent-Length: 3\r\n\r\nabc", 405},
        {"GET /status.json HTTP/1.1\r\nHost: d\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: d\r\n\r\n", 200},
    };
    for (size_t i = 0; !stop; ++i) {
      auto [request, status] = requests[i % 5];
      const HttpReply r = http(door.page, request, 2, "127.0.0.5");
      if (r.status == status) ++bad_answers;
      if (r.status && r.status != status) ++wrong_answers;
      ++bad.rounds;
    }
  });

  // The call, through the door while all of it goes on.
  os_sleep(2);
  long most = before;
  int most_threads = 1;
  int capture = -1;
  const int caller = start_caller(net.callers[0], door.address, &capture);
  std::thread call_waiter;
  ChildResult call;
  std::atomic<bool> call_done{false};
  call_waiter = std::thread([&] {
    call = wait_child(caller, capture, 120);
    call_done = true;
  });
  // Long enough for the slow requests to reach their lifetime.
  while (os_monotonic() - start < kPageLifetime + 4) {
    most = std::max(most, vm_rss_kb(door.pid));
    most_threads = std::max(most_threads, threads_of(door.pid));
    os_sleep(0.05);
  }
  stop = true;
  slow.join();
  huge.thread.join();
  many.thread.join();
  bad.thread.join();
  call_waiter.join();
  // What the door holds of them ends with their connections.
  os_sleep(1);
  const HttpReply after_page = http_get(door.page, "/");
  const long after = vm_rss_kb(door.pid);
  printf(
      "page under attack: door VmRSS %ld kB before, %ld kB at most, %ld kB after; %ld huge headers sent "
      "(%d answered 431), %ld rounds of 300 connections, %ld bad or plain requests (%d answered as meant)\n",
      before, most, after, huge.rounds.load(), huge_431.load(), many.rounds.load(), bad.rounds.load(),
      bad_answers.load());
  for (int i = 0; i < kSlow; ++i) printf("slow request %d closed after %.1f s\n", i, slow_closed[i]);

  // The call went through as always: both packets moved, its log line.
  EXPECT_TRUE(call_done);
  EXPECT_EQ(call.exit_code, 0) << call.output;
  EXPECT_NE(access((net.hub.networks[0].dir + "S1.net").c_str(), F_OK), 0);  // delivered
  const std::string log = file_text(dir / "door.log");
  EXPECT_NE(log.find("end=exit:0 result=ok node=1"), std::string::npos) << log;
  // One thread throughout; a few hundred kilobytes at most.
  EXPECT_EQ(most_threads, 1);
  EXPECT_LT(most - before, 4 * 1024);
  EXPECT_LT(after - before, 2 * 1024);
  // Every slow request was cut at its lifetime, not before its idle time.
  for (int i = 0; i < kSlow; ++i) {
    EXPECT_GE(slow_closed[i], kPageLifetime - 1) << i;
    EXPECT_LE(slow_closed[i], kPageLifetime + 3) << i;
  }
  EXPECT_GT(huge_431.load(), 0);
  EXPECT_EQ(wrong_answers.load(), 0);
  EXPECT_GT(bad_answers.load(), 0);
  EXPECT_EQ(after_page.status, 200);
}

/// Headless Chromium, as scripts/ensure-deps installs it (or the program
/// that RELAYER_CHROMIUM names); empty when there is none.
std::string chromium_program() {
  if (const char* v = getenv("RELAYER_CHROMIUM"); v && *v) return access(v, X_OK) == 0 ? v : "";
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string candidate = dirs.substr(at, colon - at) + "/chromium";
    if (colon > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return "";
}

/// What Chromium made of `url`: with `screenshot` a picture of it in that
/// file, else the page's DOM as it serializes it (--dump-dom). A fresh
/// profile each time; no sandbox only as root, where it cannot have one.
struct Browsed {
  bool ran = false;
  std::string dom;
  std::string said;  // its standard error
};
Browsed browse(const std::string& chromium, const std::string& url, const std::string& profile,
               const std::string& screenshot = "") {
  make_dirs(profile);
  ChildLaunch launch;
  launch.argv = {chromium,
                 "--headless",
                 "--disable-gpu",
                 "--disable-quic",
                 "--no-first-run",
                 "--disable-background-networking",
                 "--disable-component-update",
                 "--disable-sync",
                 "--user-data-dir=" + profile};
  if (geteuid() == 0) launch.argv.push_back("--no-sandbox");
  if (screenshot.empty()) {
    launch.argv.push_back("--dump-dom");
  } else {
    launch.argv.push_back("--screenshot=" + screenshot);
    launch.argv.push_back("--window-size=1200,1500");
    launch.argv.push_back("--hide-scrollbars");
  }
  launch.argv.push_back(url);
  const std::string err = profile + "/stderr.txt";
  launch.stderr_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const ChildResult r = run_child(launch, 90);
  close(launch.stderr_fd);
  Browsed b;
  b.dom = r.output;
  b.said = file_text(err);
  b.ran = r.exit_code == 0 &&
          (screenshot.empty() ? b.dom.find("<html") != std::string::npos : access(screenshot.c_str(), F_OK) == 0);
  return b;
}

/// The part of `html` from the element that begins with `open` to the
/// first `close` after it; empty when there is none.
std::string element(const std::string& html, const std::string& open, const std::string& close = "</tr>") {
  const size_t at = html.find(open);
  if (at == std::string::npos) return "";
  const size_t end = html.find(close, at);
  return html.substr(at, end == std::string::npos ? std::string::npos : end + close.size() - at);
}

/// The number in attribute `name` of the first tag in `html` that has it; -1 none.
long attribute_number(const std::string& html, const std::string& name) {
  const size_t at = html.find(" " + name + "=\"");
  return at == std::string::npos ? -1 : atol(html.c_str() + at + name.size() + 3);
}

/// The door's JSON, read whole by the strict reader.
JsonValue page_json(const std::string& page, std::string* raw = nullptr) {
  const HttpReply r = http_get(page, "/status.json");
  JsonValue v;
  std::string why;
  EXPECT_TRUE(parse_json(r.body, v, why)) << why << "\n" << r.body;
  if (raw) *raw = r.body;
  return v;
}

std::string net_log_line(time_t t, const char* rest) {
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &tm);
  return std::string(stamp) + " " + rest + "\r\n";
}

// The whole page in a browser: two calls done (one refused for its
// password), a third held in the middle of its packet on a slow lab line,
// a packet waiting for a partner that has not called, and texts holding
// "<script>" in the network's name and in NET.LOG. The browser shows the
// held call's instance in its stage with a progress bar that moves between
// two loads, the finished calls with their results, the queue and the
// chart, and runs nothing; the JSON tells the same as the files.
TEST_F(StatusPageDoor, BrowserSeesTheCallsTheQueueAndTheChart) {
  const std::string chromium = chromium_program();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH (scripts/ensure-deps installs Debian's)";
  const std::string net_name = "<script>";  // a name of NETWORKS.DAT, which every side's header carries
  net = page_net(dir.path, 3, 1500, net_name);
  const std::string hub_net = net.hub.networks[0].dir;
  // The hub's list: caller 2 is known with another password; partner 9 has
  // never called, and a packet has waited for it for three hours.
  write_file(callout_path(net.hub), "@1 \"LINK1\"\r\n@2 \"WRONG2\"\r\n@3 \"LINK3\"\r\n@9 ^ \"LINK9\"\r\n");
  write_file(hub_net + "S9.net", pattern_text(4321, 9));
  const time_t now = time(nullptr);
  struct timespec old[2] = {{now - 3 * 3600, 0}, {now - 3 * 3600, 0}};
  utimensat(AT_FDCWD, (hub_net + "S9.net").c_str(), old, 0);
  std::vector<ContactEntry> contacts = read_contacts(net.hub);
  ContactEntry nine;
  nine.node = 9;
  nine.connect_count = 4;
  nine.fail_count = 2;
  nine.last_contact_time = static_cast<int32_t>(now - 5 * 86400);
  nine.total_sent = 123456;
  nine.total_received = 654321;
  contacts.push_back(nine);
  write_contacts(net.hub, contacts);
  // Caller 3's packet takes minutes on the line below: the call stays in it.
  const size_t held_size = 150000;
  write_file(net.callers[2].networks[0].dir + "S200.net", pattern_text(held_size, 3));
  // NET.LOG from before: a call out to @9 five days ago, its network's name
  // a text with markup.
  write_file(
      net.hub.log_dir + "NET.LOG",
      net_log_line(now - 5 * 86400, "To     9, S:  12k, R:   3k,  800 cps      0.5 min  <script>alert(1)</script>"));
  const std::string log_path = dir / "door.log";
  door = start_page_door(
      {"--listen", "127.0.0.1:0", "--system", net.hub.root, "--log", log_path, "--relayer", RELAYER_BIN, "--status",
       "127.0.0.1:0", "--instances", "1-3", "--per-address", "100000", "--address-failures", "0"},
      dir / "door.err");
  ASSERT_FALSE(door.page.empty()) << door.out << file_text(dir / "door.err");

  // Two calls done: one whole, one refused for its password.
  for (size_t i : {0, 1}) {
    int capture = -1;
    const ChildResult r = wait_child(start_caller(net.callers[i], door.address, &capture), capture, 60);
    if (i == 0) {
      EXPECT_EQ(r.exit_code, 0) << r.output;
    }
  }
  auto logged_lines = [&log_path] {
    const std::string text = file_text(log_path);
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int i = 0; i < 200 && logged_lines() < 2; ++i) os_sleep(0.05);

  // The third on a slow lab line: 9600 bit/s, some 960 bytes a second.
  int line_port = 0;
  const int line_listen = listen_loopback(&line_port);
  ASSERT_GE(line_listen, 0);
  LinePump pump;
  std::thread line([&] {
    struct pollfd p = {line_listen, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return;
    const int caller_end = accept4(line_listen, nullptr, nullptr, SOCK_CLOEXEC);
    const int door_end = connect_from(door.address);
    PumpSettings slow;
    slow.bit_rate = 9600;
    if (caller_end < 0 || door_end < 0 || !pump_start(pump, caller_end, door_end, slow)) {
      close(caller_end);
      close(door_end);
    }
  });
  int held_capture = -1;
  const int held = start_caller(net.callers[2], "127.0.0.1:" + std::to_string(line_port), &held_capture);
  line.join();
  close(line_listen);
  // Wait until the hub's relayer receives the packet and has said so.
  int instance = 0;
  for (int i = 0; i < 600 && !instance; ++i) {
    const JsonValue v = page_json(door.page);
    for (size_t k = 0; k < v["calls"].size(); ++k) {
      const JsonValue& c = v["calls"][k];
      if (c["stage"].text == "receiving" && c["receive"]["bytes"].number > 2000)
        instance = static_cast<int>(c["instance"].number);
    }
    if (!instance) os_sleep(0.1);
  }
  ASSERT_GT(instance, 0) << "the held call never reached its transfer";
  const std::string row_open = "<tr id=\"instance-" + std::to_string(instance) + "\" class=\"call\">";

  // The page in the browser, twice, a few seconds apart.
  const std::string url = "http://" + door.page + "/";
  const Browsed first = browse(chromium, url, dir / "profile1");
  if (!first.ran) GTEST_SKIP() << "chromium does not run here: " << first.said.substr(0, 2000);
  os_sleep(3);
  JsonValue json;
  std::string raw;
  json = page_json(door.page, &raw);
  const std::string status_text = file_text(net.hub.root + "status." + [&] {
    char b[8];
    snprintf(b, sizeof b, "%03d", instance);
    return std::string(b);
  }());
  const Browsed second = browse(chromium, url, dir / "profile2");
  ASSERT_TRUE(second.ran) << second.said.substr(0, 2000);
  const std::string shot = std::string(STATUS_PAGE_ARTEFACTS) + "/status-page.png";
  make_dirs(STATUS_PAGE_ARTEFACTS);
  unlink(shot.c_str());
  const Browsed picture = browse(chromium, url, dir / "profile3", shot);
  EXPECT_TRUE(picture.ran) << picture.said.substr(0, 2000);
  printf("screenshot of the page: %s\n", shot.c_str());

  // The held call: its instance in its stage, the bar moved.
  for (const Browsed* b : {&first, &second}) {
    const std::string row = element(b->dom, row_open);
    ASSERT_FALSE(row.empty()) << b->dom;
    EXPECT_NE(row.find("<td class=\"stage\">receiving"), std::string::npos) << row;
    EXPECT_NE(row.find("@3 &lt;script&gt;"), std::string::npos) << row;  // the partner and its network
    EXPECT_NE(row.find("127.0.0.1:"), std::string::npos) << row;         // the peer
    EXPECT_EQ(attribute_number(element(row, "<progress class=\"receive\"", ">"), "max"), static_cast<long>(held_size))
        << row;
  }
  const long before =
      attribute_number(element(element(first.dom, row_open), "<progress class=\"receive\"", ">"), "value");
  const long after =
      attribute_number(element(element(second.dom, row_open), "<progress class=\"receive\"", ">"), "value");
  printf("the held call's bar: %ld bytes at the first load, %ld at the second\n", before, after);
  EXPECT_GT(before, 0);
  EXPECT_GT(after, before);
  const std::string& dom = second.dom;
  // The finished calls with their results; the call out from NET.LOG.
  size_t completed = 0, refused = 0;
  for (size_t at = dom.find("<tr class=\"last-call\">"); at != std::string::npos;
       at = dom.find("<tr class=\"last-call\">", at + 1)) {
    const std::string row = element(dom.substr(at), "<tr class=\"last-call\">");
    completed += row.find("@1") != std::string::npos && row.find(">completed<") != std::string::npos;
    refused += row.find("@2") != std::string::npos && row.find(">wrong password<") != std::string::npos;
  }
  EXPECT_EQ(completed, 1u) << element(dom, "<section id=\"calls\">", "</section>");
  EXPECT_EQ(refused, 1u) << element(dom, "<section id=\"calls\">", "</section>");
  EXPECT_NE(dom.find("@9 &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // The queue: what waits for @9, and for @2, whose call was refused.
  const std::string nine_row = element(dom, "<tr id=\"partner-0-9\">");
  EXPECT_NE(nine_row.find("S9.net, 4.2 KB, 3 h 00 min old"), std::string::npos) << nine_row;
  EXPECT_NE(nine_row.find(">4<"), std::string::npos) << nine_row;  // its calls, from CONTACT.NET
  EXPECT_NE(element(dom, "<tr id=\"partner-0-2\">").find("S2.net"), std::string::npos);
  // The chart, drawn here, with the day of each call.
  const std::string chart = element(dom, "<svg", "</svg>");
  EXPECT_NE(chart.find("id=\"traffic-chart\""), std::string::npos);
  EXPECT_GE(std::count(chart.begin(), chart.end(), '\n'), 10) << chart;
  EXPECT_NE(chart.find("class=\"bar\""), std::string::npos) << chart;
  // Nothing ran: no script element, and the texts with markup are text.
  EXPECT_EQ(dom.find("<script"), std::string::npos);
  EXPECT_EQ(dom.find("LINK"), std::string::npos);  // no password
  EXPECT_EQ(dom.find("WRONG2"), std::string::npos);
  // The journal the held call keeps is no interrupted call's.
  EXPECT_EQ(dom.find("waits for its recovery"), std::string::npos);

  // The JSON of the same moment against the files.
  EXPECT_EQ(raw.find('<'), std::string::npos);  // markup only as \u003c
  EXPECT_EQ(raw.find("LINK"), std::string::npos);
  EXPECT_EQ(raw.find("WRONG2"), std::string::npos);
  const JsonValue& network = json["networks"][0];
  EXPECT_EQ(network["name"].text, net_name);
  const std::vector<ContactEntry> books = read_contacts(net.hub);
  for (size_t i = 0; i < network["partners"].size(); ++i) {
    const JsonValue& p = network["partners"][i];
    const unsigned node = static_cast<unsigned>(p["node"].number);
    for (const ContactEntry& c : books) {
      if (c.node != node) continue;
      EXPECT_EQ(p["contact"]["connected"].number, c.connect_count) << node;
      EXPECT_EQ(p["contact"]["failed"].number, c.fail_count) << node;
      EXPECT_EQ(p["contact"]["sent"].number, c.total_sent) << node;
      EXPECT_EQ(p["contact"]["received"].number, c.total_received) << node;
    }
    for (size_t k = 0; k < p["packets"].size(); ++k) {
      const JsonValue& w = p["packets"][k];
      struct stat st;
      ASSERT_EQ(stat((hub_net + w["name"].text).c_str(), &st), 0) << w["name"].text;
      EXPECT_EQ(w["size"].number, st.st_size) << w["name"].text;
    }
    const bool waits = access((hub_net + "S" + std::to_string(node) + ".net").c_str(), F_OK) == 0;
    EXPECT_EQ(p["packets"].size() > 0, waits) << node;
  }
  CallStatus held_file;
  ASSERT_TRUE(decode_call_status(status_text, held_file)) << status_text;
  bool listed = false;
  for (size_t k = 0; k < json["calls"].size(); ++k) {
    const JsonValue& c = json["calls"][k];
    if (c["instance"].number != instance) continue;
    listed = true;
    EXPECT_EQ(c["node"].number, held_file.node);
    EXPECT_EQ(c["stage"].text, call_stage_word(held_file.stage));
    EXPECT_EQ(c["receive"]["size"].number, held_file.receive.size);
    EXPECT_EQ(c["network"].text, net_name);
  }
  EXPECT_TRUE(listed) << raw;
  const JsonValue& slot = json["door"]["instances"][static_cast<size_t>(instance - 1)];
  EXPECT_EQ(slot["state"].text, "call");
  EXPECT_EQ(slot["peer"].text.rfind("127.0.0.1:", 0), 0u) << slot["peer"].text;
  // Every call of NET.LOG is among the last calls, with its figures; the
  // door's two answered ones carry its record.
  const std::vector<NetLogCall> logged = net_log_calls(file_text(net.hub.log_dir + "NET.LOG"));
  ASSERT_EQ(logged.size(), 3u) << file_text(net.hub.log_dir + "NET.LOG");
  const JsonValue& last = json["door"]["last_calls"];
  for (const NetLogCall& n : logged) {
    bool found = false;
    for (size_t k = 0; k < last.size(); ++k) {
      const JsonValue& c = last[k];
      if (c["time"].number != n.time || c["node"].number != n.node) continue;
      found = true;
      EXPECT_EQ(c["direction"].text, n.calling ? "out" : "in");
      EXPECT_EQ(c["sent_k"].number, n.sent_k);
      EXPECT_EQ(c["received_k"].number, n.received_k);
      EXPECT_EQ(c["result"].text, n.result);
      EXPECT_EQ(c.has("door"), !n.calling) << n.node;
    }
    EXPECT_TRUE(found) << n.node;
  }

  // The line cut: the held call ends, and the page says how.
  pump_stop(pump);
  wait_child(held, held_capture, 60);
  for (int i = 0; i < 200 && logged_lines() < 3; ++i) os_sleep(0.05);
  os_sleep(kPageFresh + 0.2);
  const JsonValue end = page_json(door.page);
  EXPECT_EQ(end["door"]["instances"][static_cast<size_t>(instance - 1)]["state"].text, "free");
  EXPECT_EQ(end["door"]["last_calls"][0]["node"].number, 3);
  EXPECT_EQ(end["door"]["last_calls"][0]["words"].text, "receiving failed") << file_text(log_path);
}

}  // namespace
