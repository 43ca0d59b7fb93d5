// The status page of a running door (relayer-door --status): what it
// answers to which request, and what hostile clients cost it (slow
// requests a byte at a time, huge headers, many connections at once, bad
// methods and paths) while a call goes through the door as usual.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "door/status_page.h"
#include "lab/lab_call.h"
#include "lab/process.h"
#include "lab/system_tree.h"
#include "os/os_clock.h"
#include "support/negotiation_flood.h"
#include "support/test_support.h"

namespace {

constexpr uint16_t kHub = 200;

/// A hub and callers 1..n listing each other with a password, each side
/// with a packet for the other of `size` bytes (and a little more per node).
struct PageNet {
  LabSystem hub;
  std::vector<LabSystem> callers;
};

std::string packet_of(uint16_t node, bool to_hub, size_t size) {
  return pattern_text(size + 37 * node, to_hub ? node : 1000 + node);
}

PageNet page_net(const std::string& root, int n, size_t size, const std::string& net_name = "labnet") {
  PageNet net;
  net.hub = lab_system(root + "hub/", kHub, net_name);
  write_system(net.hub);
  std::string hub_callout;
  std::vector<ContactEntry> contacts;
  for (int i = 1; i <= n; ++i) {
    LabSystem c = lab_system(root + "c" + std::to_string(i) + "/", static_cast<uint16_t>(i), net_name);
    write_system(c);
    const std::string entry = " \"LINK" + std::to_string(i) + "\"\r\n";
    write_file(callout_path(c), "@" + std::to_string(kHub) + entry);
    write_file(c.networks[0].dir + "S" + std::to_string(kHub) + ".net", packet_of(c.node, true, size));
    write_file(net.hub.networks[0].dir + "S" + std::to_string(i) + ".net", packet_of(c.node, false, size));
    hub_callout += "@" + std::to_string(i) + entry;
    ContactEntry e;
    e.node = kHub;
    write_contacts(c, {e});
    e.node = c.node;
    contacts.push_back(e);
    net.callers.push_back(c);
  }
  write_file(callout_path(net.hub), hub_callout);
  write_contacts(net.hub, contacts);
  return net;
}

/// A running door with its page.
struct PageDoor {
  int pid = -1;
  std::string door;  // HOST:PORT of its calls
  std::string page;  // HOST:PORT of its page
  std::string out;   // what it printed first
};

PageDoor start_page_door(const std::vector<std::string>& args, const std::string& err_path) {
  PageDoor d;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return d;
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ChildLaunch launch;
  launch.argv = {DOOR_BIN};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stdout_fd = out[1];
  launch.stderr_fd = err;
  int none = -1;
  d.pid = start_child(launch, &none);
  close(out[1]);
  close(err);
  const std::string lead = "status page on http://";
  const double end = os_monotonic() + 10;
  while (d.out.find(lead) == std::string::npos || d.out.find('\n', d.out.find(lead)) == std::string::npos) {
    struct pollfd p = {out[0], POLLIN, 0};
    if (os_monotonic() > end) break;
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    d.out.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  const size_t l = d.out.find("listening on ");
  if (l != std::string::npos) d.door = d.out.substr(l + 13, d.out.find('\n', l) - l - 13);
  const size_t s = d.out.find(lead);
  if (s != std::string::npos) d.page = d.out.substr(s + lead.size(), d.out.find("/\n", s) - s - lead.size());
  return d;
}

int stop_page_door(PageDoor& d) {
  if (d.pid <= 0) return -1;
  kill(d.pid, SIGTERM);
  int status = 0;
  const double end = os_monotonic() + 30;
  while (waitpid(d.pid, &status, WNOHANG) == 0) {
    if (os_monotonic() > end) {
      kill(d.pid, SIGKILL);
      waitpid(d.pid, &status, 0);
      break;
    }
    os_sleep(0.02);
  }
  d.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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

int threads_of(int pid) { return static_cast<int>(names_in("/proc/" + std::to_string(pid) + "/task").size()); }

class StatusPageDoor : public testing::Test {
 protected:
  TempDir dir;
  PageNet net;
  PageDoor door;
  void open_door(int callers, size_t size, const std::vector<std::string>& extra = {}) {
    net = page_net(dir.path, callers, size);
    std::vector<std::string> args = {"--listen",       "127.0.0.1:0", "--system",           net.hub.root, "--log",
                                     dir / "door.log", "--relayer",   RELAYER_BIN,          "--status",   "127.0.0.1:0",
                                     "--per-address",  "100000",      "--address-failures", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    door = start_page_door(args, dir / "door.err");
    ASSERT_FALSE(door.page.empty()) << door.out << file_text(dir / "door.err");
    ASSERT_FALSE(door.door.empty()) << door.out;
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
    PageDoor other = start_page_door(args, dir / "other.err");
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
  const int caller = start_caller(net.callers[0], door.door, &capture);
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

}  // namespace
