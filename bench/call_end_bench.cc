// How long a call goes on after its transfer: whole calls between two sample
// systems with a 1-byte packet each way over the lab line at 115200 bit/s,
// the caller on a tcp: line (through a listening socket) and on an fd: line
// (a descriptor handed in). Shown per line kind: the whole call, the moment
// the last byte of the transfers went over the line, the time from there
// to the caller's exit, and how long after the caller the answering relayer
// (on an fd: line from the lab's front door) ended (before it: below 0).
//
//   call_end_bench                   11 calls per line kind, about a minute
//   call_end_bench --full            41 calls per line kind
//   call_end_bench --runs N          N calls per line kind
//   call_end_bench --bytes N         a packet of N bytes each way (default 1)
//   call_end_bench --relayer PATH    another relayer than the one built here
//   call_end_bench --help            the options
//
// SIGINT and SIGTERM end both relayers and remove the bench's folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "os/os_clock.h"
#include "support/call/lab_call.h"
#include "support/link/front_door.h"
#include "support/netfiles/system_tree.h"
#include "support/os/line_pump.h"
#include "support/os/process.h"

namespace {

struct CallTimes {
  bool ok = false;
  double total = 0;         // from the caller's start to its exit
  double transfer_end = 0;  // from its start to the last byte on the line
  double answer_end = 0;    // from its start to the answering relayer's exit
  std::string output;
};

// A listening socket on a free local port; -1 when none.
int listen_local(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int accept_within(int listener, double seconds) {
  struct pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads the caller's console until it ends, then waits for the caller.
void follow_caller(int pid, int capture, double start, CallTimes& t) {
  char buf[4096];
  for (;;) {
    struct pollfd p = {capture, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = read(capture, buf, sizeof buf);
    if (n <= 0) break;
    t.output.append(buf, static_cast<size_t>(n));
  }
  close(capture);
  int status = 0;
  waitpid(pid, &status, 0);
  t.total = os_monotonic() - start;
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The transfer ends with the last bytes the call puts on the line: the line
// is watched every millisecond and the moment of its last byte kept.
struct LineWatch {
  std::atomic<bool> done{false};
  double last_byte = 0;  // seconds from the start
  std::thread thread;
  void start(LinePump& pump, double start) {
    thread = std::thread([this, &pump, start] {
      uint64_t seen = 0;
      while (!done) {
        PumpCounters c = pump_counters(pump);
        if (c.a_to_b + c.b_to_a != seen) {
          seen = c.a_to_b + c.b_to_a;
          last_byte = os_monotonic() - start;
        }
        os_sleep(0.001);
      }
    });
  }
  void stop() {
    done = true;
    if (thread.joinable()) thread.join();
  }
};

CallTimes one_call(const std::string& relayer, bool over_tcp, const std::string& root, size_t bytes) {
  CallTimes t;
  LabPair pair = lab_sample_pair(root);
  write_file(pair.caller.networks[0].dir + "Z2.net", std::string(bytes, 'A'));
  write_file(pair.answer.networks[0].dir + "Z1.net", std::string(bytes, 'B'));

  int line_b = -1, door_end = -1, stop[2] = {-1, -1}, sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || pipe2(stop, O_CLOEXEC) != 0) return t;
  line_b = sv[0];
  door_end = sv[1];
  FrontDoorSettings door;
  door.relayer = relayer;
  door.system_dir = pair.answer.root;
  FrontDoorReport report;
  double answer_done = 0;
  std::thread door_thread([&] {
    report = front_door_run(door_end, door, stop[0]);
    answer_done = os_monotonic();
  });

  ChildLaunch launch;
  launch.argv = {relayer, "-N2", "-PCON", "-A1"};
  launch.cwd = pair.caller.root;
  PumpSettings line;
  line.bit_rate = 115200;
  LinePump pump;
  int capture = -1, pid = -1;
  const double start = os_monotonic();
  if (over_tcp) {
    int port = 0, listener = listen_local(&port);
    launch.env.emplace_back("QUOR_COM1", "tcp:127.0.0.1:" + std::to_string(port));
    for (const std::string& name : relayer_unset_env())
      if (name != "QUOR_COM1") launch.unset_env.push_back(name);
    pid = listener < 0 ? -1 : start_child(launch, &capture);
    int line_a = pid < 0 ? -1 : accept_within(listener, 10.0);
    if (listener >= 0) close(listener);
    if (line_a >= 0) pump_start(pump, line_a, line_b, line);
  } else {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      pump_start(pump, sv[1], line_b, line);
      pid = start_on_line(launch, sv[0], &capture);
      close(sv[0]);
    }
  }
  LineWatch watch;
  watch.start(pump, start);
  if (pid > 0) follow_caller(pid, capture, start, t);
  watch.stop();
  t.transfer_end = watch.last_byte;
  if (t.transfer_end <= 0) t.ok = false;
  pump_wait(pump, 10.0);
  pump_stop(pump);
  char byte = 1;
  if (write(stop[1], &byte, 1) != 1) perror("stop");
  door_thread.join();
  t.answer_end = answer_done - start;
  close(stop[0]);
  close(stop[1]);
  bench::hold_if_stopping();  // either relayer's end may have been the stop's doing
  if (!report.started || report.answer.exit_code != 0) t.ok = false;
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = "call_end_bench";
  bool full = false;
  std::string relayer = RELAYER_BIN, runs_text, bytes_text;
  int code = bench::parse_args(
      argc, argv, program, "11 calls per line kind: about a minute",
      {{"--full", nullptr, nullptr, &full, "41 calls per line kind: about 4 minutes"},
       {"--runs", "N", &runs_text, nullptr, "N calls per line kind (1 to 10000)"},
       {"--bytes", "N", &bytes_text, nullptr, "a packet of N bytes each way (1 to 10000000; default 1)"},
       {"--relayer", "PATH", &relayer, nullptr, "the relayer to measure (default: the one built with the bench)"}});
  if (code >= 0) return code;
  // An odd count has a middle call: the median is one of them.
  int runs = full ? 41 : 11;
  if (!runs_text.empty()) {
    long n = bench::whole_number(runs_text, 1);
    if (n < 1 || n > 10000) {
      fprintf(stderr, "%s: --runs takes a whole number from 1 to 10000, not %s\n", program, runs_text.c_str());
      return 2;
    }
    runs = static_cast<int>(n);
  }
  size_t bytes = 1;
  if (!bytes_text.empty()) {
    long n = bench::whole_number(bytes_text, 1);
    if (n < 1 || n > 10000000) {
      fprintf(stderr, "%s: --bytes takes a whole number from 1 to 10000000, not %s\n", program, bytes_text.c_str());
      return 2;
    }
    bytes = static_cast<size_t>(n);
  }
  if (!bench::runnable(program, relayer)) return 2;
  const std::string root = bench::start("call-end-bench");
  printf(
      "%zu-byte packet each way at 115200 bit/s, %d calls per line kind, medians; each line when its calls are over\n",
      bytes, runs);
  printf("%-6s %12s %16s %18s %20s\n", "line", "whole call", "last line byte", "exit after it", "answer ends after");
  bool all_ok = true;
  for (bool over_tcp : {true, false}) {
    std::vector<double> total, ended, after, answer_after;
    for (int i = 0; i < runs; ++i) {
      const std::string dir = root + (over_tcp ? "tcp" : "fd") + std::to_string(i) + "/";
      CallTimes t = one_call(relayer, over_tcp, dir, bytes);
      remove_tree(dir);
      if (!t.ok) {
        fprintf(stderr, "call %d over %s failed:\n%s\n", i, over_tcp ? "tcp:" : "fd:", t.output.c_str());
        all_ok = false;
        continue;
      }
      total.push_back(t.total);
      ended.push_back(t.transfer_end);
      after.push_back(t.total - t.transfer_end);
      answer_after.push_back(t.answer_end - t.total);
    }
    printf("%-6s %10.3f s %14.3f s %16.3f s %+17.1f ms   (%zu of %d calls)\n", over_tcp ? "tcp:" : "fd:", median(total),
           median(ended), median(after), 1000 * median(answer_after), total.size(), runs);
  }
  bench::finish();
  return all_ok ? 0 : 1;
}
