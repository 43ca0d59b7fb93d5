// Whole calls over emulated internet paths: two network namespaces of the
// bench's own joined by tun devices, with wan_path in between doing the
// round trip, the bottleneck rate, its queue and the loss (see wan_path.h
// and wan_path.cc). Side B runs relayer-door; side A a calling relayer whose
// line is tcp: to the door. Each call moves one packet each way by one
// transfer method, chosen by the one program on both systems' PATH:
//
//   Y-modem       none: the relayer's own Y-modem
//   FDSZ.EXE      the DSZ-type wrapper around lrzsz
//   CEXYZ.EXE     the same wrapper under its other name
//   FHSLINK.EXE   fhslink, both files at once
//
// and beside them, on the same path and over one TCP connection of their
// own (TCP_NODELAY on both ends):
//
//   fhslink alone the two fhslink programs alone, both files at once
//   sz, then rz   lrzsz alone: sz on A to rz on B, then sz on B to rz on A
//   TCP           raw TCP, both ways at once, each end writing its bytes and
//                 reading the other's to the end
//
// For each path and method: the time from the start (the caller's start, or
// the connect) until both sides have ended (the caller's exit and the door's
// log line for the call, which it writes when its relayer has exited), for
// 1 MiB each way and for 1 byte each way; the second also in round trips
// of the path, with the caller's own exit beside it and how long the answer
// side outlived the caller. Medians of the runs; the runs are paired: each
// round runs every case once, in an order that turns from round to round, so
// that the machine's moods fall on every method alike; the ratios under each
// path are medians of each round's own ratio.
//
// A call that does not end within the limit is ended there and shown as
// ">LIMIT" with the share of its bytes (IP bytes both ways over twice the
// size) the path had carried by then.
//
//   wan_bench             quick: 100 ms / 10 Mbit/s without loss, a few minutes
//   wan_bench --full      20 ms / 50 Mbit/s, 100 ms / 10 Mbit/s, 300 ms / 2 Mbit/s,
//                         each clean and with 0.5 % loss
//   wan_bench --help      the options
//
// Root only (namespaces and tun devices); otherwise it says so in one line
// and ends with 0. SIGINT and SIGTERM end every program it started and
// remove its folder; the namespaces go with the last of them.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_run.h"
#include "os/os_clock.h"
#include "support/call/lab_call.h"
#include "support/link/front_door.h"
#include "support/netfiles/system_tree.h"
#include "wan_path.h"

extern char** environ;

namespace {

constexpr const char* kProgram = "wan_bench";

enum Kind { K_YMODEM, K_FDSZ, K_CEXYZ, K_FHSLINK, K_FHSALONE, K_SZRZ, K_TCP, K_COUNT };
const char* const kKindName[K_COUNT] = {"Y-modem",       "FDSZ.EXE",    "CEXYZ.EXE", "FHSLINK.EXE",
                                        "fhslink alone", "sz, then rz", "TCP"};
const char* const kKindWord[K_COUNT] = {"ymodem", "fdsz", "cexyz", "fhslink", "fhsalone", "szrz", "tcp"};
// The program on both systems' PATH for a call; none for Y-modem.
const char* const kKindProgram[K_COUNT] = {nullptr, "FDSZ.EXE", "CEXYZ.EXE", "FHSLINK.EXE", nullptr, nullptr, nullptr};
bool is_call(Kind k) { return k <= K_FHSLINK; }

struct PathSpec {
  double rtt_ms = 100;
  double mbit = 10;
  double loss_percent = 0;
  double rtt() const { return rtt_ms / 1000; }
  // One bandwidth-delay product, at least 64 full packets.
  double queue_bytes() const { return std::max(mbit * 1e6 / 8 * rtt(), 64.0 * 1500); }
  std::string name() const {
    char text[64];
    snprintf(text, sizeof text, "%g ms / %g Mbit/s / %g %% loss", rtt_ms, mbit, loss_percent);
    return text;
  }
};

struct Options {
  std::vector<PathSpec> paths;
  std::vector<Kind> kinds;
  int runs = 3;
  double limit = 60;
  size_t size = 1 << 20;
  std::string relayer = RELAYER_BIN, door = DOOR_BIN, tools = TOOLS_DIR;
  std::string emulator = WAN_PATH_BIN;
  bool verbose = false;
};

struct Result {
  bool ok = false;
  bool timed_out = false;
  double both = 0;    // seconds to both ends
  double caller = 0;  // seconds to the caller's exit (calls), else = both
  double moved = 0;   // at the limit: the share of the bytes the path carried
  std::string error;
};

// --- processes ----------------------------------------------------------------------------

struct Bench {
  Options o;
  std::string root;
  wan::Sides sides;
  int emulator = -1;
  int emulator_stdin = -1;
  int counters_fd = -1;
  WanCounters* counters = nullptr;
  std::string tools_dir[K_COUNT];
  int run_count = 0;
};

std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& set,
                                     const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    bool drop = std::find(unset.begin(), unset.end(), name) != unset.end();
    for (const auto& s : set) drop = drop || s.first == name;
    if (!drop) env.push_back(kv);
  }
  for (const auto& s : set) env.push_back(s.first + "=" + s.second);
  return env;
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // what it wrote on standard error (and output, unless given)
};

// Starts a program in side `side`'s namespace (-1: the bench's own), in a
// process group of its own that dies with the bench. Standard input and
// output are `io` (-1: /dev/null in, the capture out); standard error is
// always captured.
Spawned spawn(const Bench& b, int side, const std::vector<std::string>& argv, const std::string& cwd,
              const std::vector<std::pair<std::string, std::string>>& set = {},
              const std::vector<std::string>& unset = {}, int io = -1) {
  Spawned s;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return s;
  std::vector<std::string> env = environment(set, unset);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (side >= 0 && setns(b.sides.ns[side], CLONE_NEWNET) != 0) _exit(126);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    int in = io >= 0 ? io : null_fd, out = io >= 0 ? io : p[1];
    int src[3] = {fcntl(in, F_DUPFD, 10), fcntl(out, F_DUPFD, 10), fcntl(p[1], F_DUPFD, 10)};
    for (int i = 0; i < 3; ++i)
      if (src[i] < 0 || dup2(src[i], i) < 0) _exit(126);
    close_range(3, ~0U, 0);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaction(sig, &dfl, nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return s;
  }
  s.pid = pid;
  s.out = p[0];
  fcntl(s.out, F_SETFL, O_NONBLOCK);
  return s;
}

// Reads what is there; false at the end.
bool drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, size_t(n));
      continue;
    }
    return !(n == 0 || (errno != EAGAIN && errno != EINTR));
  }
}

void end_group(Spawned& s) {
  if (s.pid <= 0) return;
  kill(-s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
  s.pid = -1;
}

void close_out(Spawned& s) {
  if (s.out >= 0) close(s.out);
  s.out = -1;
}

// --- the path -----------------------------------------------------------------------------

void stop_emulator(Bench& b) {
  if (b.emulator <= 0) return;
  close(b.emulator_stdin);
  kill(b.emulator, SIGTERM);
  waitpid(b.emulator, nullptr, 0);
  b.emulator = -1;
}

bool start_emulator(Bench& b, const PathSpec& p, uint32_t seed) {
  stop_emulator(b);
  memset(b.counters, 0, sizeof *b.counters);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  char rtt[32], rate[32], queue[32], loss[32], seed_text[32];
  snprintf(rtt, sizeof rtt, "%g", p.rtt_ms);
  snprintf(rate, sizeof rate, "%.0f", p.mbit * 1e6);
  snprintf(queue, sizeof queue, "%.0f", p.queue_bytes());
  snprintf(loss, sizeof loss, "%g", p.loss_percent / 100);
  snprintf(seed_text, sizeof seed_text, "%u", seed);
  std::vector<std::string> argv = {b.o.emulator, "--fd-a",   "3",  "--fd-b",     "4",      "--counters-fd",
                                   "5",          "--rtt-ms", rtt,  "--rate-bps", rate,     "--queue-bytes",
                                   queue,        "--loss",   loss, "--seed",     seed_text};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int src[4] = {fcntl(in[0], F_DUPFD, 10), fcntl(b.sides.tun[0], F_DUPFD, 10), fcntl(b.sides.tun[1], F_DUPFD, 10),
                  fcntl(b.counters_fd, F_DUPFD, 10)};
    int target[4] = {0, 3, 4, 5};
    for (int i = 0; i < 4; ++i)
      if (src[i] < 0 || dup2(src[i], target[i]) < 0) _exit(126);
    close_range(6, ~0U, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  if (pid < 0) {
    close(in[1]);
    return false;
  }
  b.emulator = pid;
  b.emulator_stdin = in[1];
  return true;
}

uint64_t carried(const Bench& b) { return b.counters->bytes[0] + b.counters->bytes[1]; }

// A connected TCP pair across the path: [0] on side A, [1] on side B, both
// blocking, TCP_NODELAY on. The connect counts in the time of a run.
bool tcp_pair(Bench& b, int fds[2], std::string& error) {
  int listener = wan::in_namespace(b.sides, 1, [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  int caller = wan::in_namespace(b.sides, 0, [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, kWanAddressB, &a.sin_addr);
  socklen_t len = sizeof a;
  bool ok = listener >= 0 && caller >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  int answer = -1;
  if (ok) {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 10000) == 1) answer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (listener >= 0) close(listener);
  if (answer < 0) {
    error = std::string("no TCP connection across the path: ") + strerror(errno);
    if (caller >= 0) close(caller);
    return false;
  }
  int one = 1;
  setsockopt(caller, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(answer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fds[0] = caller;
  fds[1] = answer;
  return true;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& x : out) x = uint8_t(gen());
  return out;
}

double moved_share(const Bench& b, uint64_t before, size_t size) {
  return std::min(1.0, double(carried(b) - before) / (2.0 * double(size)));
}

// --- one run of each kind -----------------------------------------------------------------

bool has_packet(const std::string& net_dir, const std::vector<uint8_t>& bytes) {
  for (const FiledPacket& p : filed_packets(net_dir))
    if (p.packet.size() == bytes.size() && memcmp(p.packet.data(), bytes.data(), bytes.size()) == 0) return true;
  return false;
}

// The door's log line for a call: "... end=exit:0 ...".
bool door_line(const std::string& text, std::string& end) {
  size_t at = text.find(" end=");
  if (at == std::string::npos) return false;
  size_t stop = text.find_first_of(" \n", at + 5);
  end = text.substr(at + 5, stop == std::string::npos ? std::string::npos : stop - at - 5);
  return text.find('\n', at) != std::string::npos;
}

Result door_call(Bench& b, Kind k, size_t size, uint32_t seed) {
  Result r;
  const std::string dir = b.root + "run" + std::to_string(++b.run_count) + "/";
  LabPair pair = lab_sample_pair(dir);
  const std::string caller_net = pair.caller.networks[0].dir, answer_net = pair.answer.networks[0].dir;
  const std::vector<uint8_t> to_answer = random_bytes(size, 2 * seed + 1), to_caller = random_bytes(size, 2 * seed + 2);
  // A link with its password (the door takes no new links); "^": the
  // partner may use fhslink.
  const std::string flags = k == K_FHSLINK ? "^" : "";
  write_file(callout_path(pair.caller), "@2" + flags + " \"WANLINK1\"\r\n");
  write_file(callout_path(pair.answer), "@1" + flags + " \"WANLINK1\"\r\n");
  write_file(caller_net + "Z2.net", to_answer);
  write_file(answer_net + "Z1.net", to_caller);
  const std::string path = b.tools_dir[k] + ":/usr/bin:/bin";

  Spawned door = spawn(b, 1,
                       {b.o.door, "--system", pair.answer.root, "--listen", std::string(kWanAddressB) + ":0",
                        "--relayer", b.o.relayer, "--path", path, "--instances", "1-1", "--grace", "1"},
                       dir);
  std::string door_text, caller_text;
  const double listen_by = os_monotonic() + 10;
  size_t port_at = std::string::npos;
  while (door.pid > 0 && (port_at = door_text.find("listening on ")) == std::string::npos &&
         os_monotonic() < listen_by) {
    pollfd p = {door.out, POLLIN, 0};
    poll(&p, 1, 100);
    if (!drain(door.out, door_text)) break;
  }
  std::string port;
  if (port_at != std::string::npos) {
    size_t colon = door_text.find(':', port_at + 13);
    size_t end = door_text.find('\n', port_at);
    if (colon != std::string::npos && end != std::string::npos) port = door_text.substr(colon + 1, end - colon - 1);
  }
  if (port.empty()) {
    r.error = "the door did not start: " + door_text;
    end_group(door);
    close_out(door);
    remove_tree(dir);
    return r;
  }
  door_text.clear();

  std::vector<std::string> unset;
  for (const std::string& name : relayer_unset_env())
    if (name != "QUOR_COM1") unset.push_back(name);
  const uint64_t before = carried(b);
  const double t0 = os_monotonic();
  Spawned caller = spawn(b, 0, {b.o.relayer, "-N2", "-PCON", "-A1"}, pair.caller.root,
                         {{"QUOR_COM1", std::string("tcp:") + kWanAddressB + ":" + port}, {"PATH", path}}, unset);
  int caller_status = -1;
  double caller_end = -1, answer_end = -1;
  std::string answer_how;
  const double deadline = t0 + b.o.limit;
  while (caller_end < 0 || answer_end < 0) {
    pollfd p[2] = {{caller.out, POLLIN, 0}, {door.out, POLLIN, 0}};
    double left = deadline - os_monotonic();
    if (left <= 0) break;
    poll(p, 2, int(std::min(left, 0.05) * 1000) + 1);
    const double now = os_monotonic();
    if (caller.out >= 0 && !drain(caller.out, caller_text)) close_out(caller);
    if (caller_end < 0 && caller.pid > 0) {
      int st = 0;
      if (waitpid(caller.pid, &st, WNOHANG) == caller.pid) {
        caller_end = now - t0;
        caller_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        caller.pid = -1;
      }
    }
    if (door.out >= 0 && !drain(door.out, door_text)) close_out(door);
    if (answer_end < 0 && door_line(door_text, answer_how)) answer_end = now - t0;
  }
  if (caller_end < 0 || answer_end < 0) {
    r.timed_out = true;
    r.moved = moved_share(b, before, size);
  }
  end_group(caller);
  close_out(caller);
  kill(door.pid, SIGTERM);
  kill(door.pid, SIGTERM);  // the second ends a running call at once
  const double stop_by = os_monotonic() + 10;
  while (door.pid > 0 && os_monotonic() < stop_by) {
    int st = 0;
    if (waitpid(door.pid, &st, WNOHANG) == door.pid) {
      door.pid = -1;
      break;
    }
    os_sleep(0.01);
  }
  end_group(door);
  if (door.out >= 0) drain(door.out, door_text);
  close_out(door);
  bench::hold_if_stopping();
  if (r.timed_out)
    r.error = std::string(caller_end < 0 ? "the caller" : "the answer side") + " had not ended\ncaller:\n" +
              caller_text + "\ndoor:\n" + door_text;
  if (!r.timed_out) {
    r.caller = caller_end;
    r.both = std::max(caller_end, answer_end);
    const bool filed = has_packet(answer_net, to_answer) && has_packet(caller_net, to_caller);
    r.ok = caller_status == 0 && answer_how == "exit:0" && filed;
    if (!r.ok)
      r.error = "caller exit " + std::to_string(caller_status) + ", answer " + answer_how +
                (filed ? "" : ", packets not filed") + "\ncaller:\n" + caller_text + "\ndoor:\n" + door_text;
  }
  remove_tree(dir);
  return r;
}

// Waits for two programs; false when the deadline came first (both are then ended).
bool wait_both(Spawned s[2], double deadline, std::string& text) {
  for (;;) {
    for (int i = 0; i < 2; ++i) {
      if (s[i].out >= 0 && !drain(s[i].out, text)) close_out(s[i]);
      int st = 0;
      if (s[i].pid > 0 && waitpid(s[i].pid, &st, WNOHANG) == s[i].pid) {
        s[i].pid = -1;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) text += "(a program failed)\n";
      }
    }
    if (s[0].pid < 0 && s[1].pid < 0) break;
    if (os_monotonic() > deadline) {
      end_group(s[0]);
      end_group(s[1]);
      close_out(s[0]);
      close_out(s[1]);
      return false;
    }
    os_sleep(0.001);
  }
  close_out(s[0]);
  close_out(s[1]);
  return true;
}

Result sz_then_rz(Bench& b, size_t size, uint32_t seed) {
  Result r;
  const std::string dir = b.root + "run" + std::to_string(++b.run_count) + "/";
  const std::string side[2] = {dir + "a/", dir + "b/"};
  std::vector<uint8_t> bytes[2];
  for (int i = 0; i < 2; ++i) {
    make_dirs(side[i] + "in");
    bytes[i] = random_bytes(size, 2 * seed + 1 + uint32_t(i));
    write_file(side[i] + "out", bytes[i]);
  }
  const uint64_t before = carried(b);
  const double t0 = os_monotonic();
  int fds[2];
  if (!tcp_pair(b, fds, r.error)) return r;
  std::string text;
  bool in_time = true;
  for (int from = 0; from < 2 && in_time; ++from) {
    Spawned s[2];
    s[0] = spawn(b, -1, {"/usr/bin/sz", "-q", "-b", "-8", side[from] + "out"}, side[from], {}, {}, fds[from]);
    s[1] = spawn(b, -1, {"/usr/bin/rz", "-q", "-b", "-y"}, side[1 - from] + "in", {}, {}, fds[1 - from]);
    in_time = wait_both(s, t0 + b.o.limit, text);
  }
  const double t = os_monotonic() - t0;
  close(fds[0]);
  close(fds[1]);
  bench::hold_if_stopping();
  if (!in_time) {
    r.timed_out = true;
    r.moved = moved_share(b, before, size);
  } else {
    r.both = r.caller = t;
    r.ok = read_file(side[1] + "in/out") == bytes[0] && read_file(side[0] + "in/out") == bytes[1];
    if (!r.ok) r.error = "the files did not arrive whole\n" + text;
  }
  remove_tree(dir);
  return r;
}

// The tools' fhslink on both ends of one connection, as the relayers would
// start it but with no call around it.
Result fhslink_alone(Bench& b, size_t size, uint32_t seed) {
  Result r;
  const std::string dir = b.root + "run" + std::to_string(++b.run_count) + "/";
  const std::string side[2] = {dir + "a/", dir + "b/"};
  std::vector<uint8_t> bytes[2];
  for (int i = 0; i < 2; ++i) {
    make_dirs(side[i] + "in");
    bytes[i] = random_bytes(size, 2 * seed + 1 + uint32_t(i));
    write_file(side[i] + "out" + std::to_string(i), bytes[i]);
  }
  const uint64_t before = carried(b);
  const double t0 = os_monotonic();
  int fds[2];
  if (!tcp_pair(b, fds, r.error)) return r;
  std::string text;
  Spawned s[2];
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> argv = {b.o.tools + "FHSLINK.EXE", "-P1", "-HC", "-HR", "-u" + side[i] + "in"};
    if (i == 0) argv.push_back("-!");
    argv.push_back(side[i] + "out" + std::to_string(i));
    s[i] = spawn(b, -1, argv, side[i], {}, {}, fds[i]);
  }
  const bool in_time = wait_both(s, t0 + b.o.limit, text);
  const double t = os_monotonic() - t0;
  close(fds[0]);
  close(fds[1]);
  bench::hold_if_stopping();
  if (!in_time) {
    r.timed_out = true;
    r.moved = moved_share(b, before, size);
  } else {
    r.both = r.caller = t;
    r.ok = read_file(side[1] + "in/out0") == bytes[0] && read_file(side[0] + "in/out1") == bytes[1];
    if (!r.ok) r.error = "the files did not arrive whole\n" + text;
  }
  remove_tree(dir);
  return r;
}

Result raw_tcp(Bench& b, size_t size, uint32_t seed) {
  Result r;
  const std::vector<uint8_t> bytes = random_bytes(size, seed);
  const uint64_t before = carried(b);
  const double t0 = os_monotonic();
  int fds[2];
  if (!tcp_pair(b, fds, r.error)) return r;
  size_t written[2] = {0, 0}, got[2] = {0, 0};
  bool ended[2] = {false, false};
  std::vector<uint8_t> buf(1 << 16);
  for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFL, O_NONBLOCK);
  while (!(ended[0] && ended[1])) {
    if (os_monotonic() - t0 > b.o.limit) break;
    pollfd p[2];
    for (int i = 0; i < 2; ++i) p[i] = {fds[i], short(POLLIN | (written[i] < size ? POLLOUT : 0)), 0};
    poll(p, 2, 50);
    for (int i = 0; i < 2; ++i) {
      if (written[i] < size) {
        ssize_t n = write(fds[i], bytes.data() + written[i], size - written[i]);
        if (n > 0) written[i] += size_t(n);
        if (written[i] == size) shutdown(fds[i], SHUT_WR);
      }
      for (;;) {
        ssize_t n = read(fds[i], buf.data(), buf.size());
        if (n > 0) {
          got[i] += size_t(n);
          continue;
        }
        if (n == 0) ended[i] = true;
        break;
      }
    }
  }
  const double t = os_monotonic() - t0;
  close(fds[0]);
  close(fds[1]);
  if (!(ended[0] && ended[1])) {
    r.timed_out = true;
    r.moved = moved_share(b, before, size);
    return r;
  }
  r.both = r.caller = t;
  r.ok = got[0] == size && got[1] == size;
  if (!r.ok) r.error = "TCP delivered " + std::to_string(got[0]) + " and " + std::to_string(got[1]) + " bytes";
  return r;
}

// Whatever a run left running (a relayer whose door was ended, which the
// bench inherits as the subreaper) is ended before the next run starts.
void end_leftovers(const Bench& b) {
  for (pid_t pid : bench::descendants())
    if (pid != b.emulator) kill(pid, SIGKILL);
  for (;;) {
    siginfo_t info = {};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 || info.si_pid == b.emulator)
      break;
    waitpid(info.si_pid, nullptr, 0);
  }
}

Result run_one(Bench& b, Kind k, size_t size, uint32_t seed) {
  Result r = is_call(k)        ? door_call(b, k, size, seed)
             : k == K_SZRZ     ? sz_then_rz(b, size, seed)
             : k == K_FHSALONE ? fhslink_alone(b, size, seed)
                               : raw_tcp(b, size, seed);
  end_leftovers(b);
  return r;
}

// --- the table ----------------------------------------------------------------------------

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Cell {
  std::vector<Result> runs;
  // The median time to both ends; a median that falls on a run that did
  // not end counts as not ended.
  bool all_failed() const {
    for (const Result& r : runs)
      if (r.ok || r.timed_out) return false;
    return true;
  }
  std::vector<double> times(double Result::*field) const {
    std::vector<double> v;
    for (const Result& r : runs) v.push_back(r.ok ? r.*field : r.timed_out ? INFINITY : NAN);
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    return v;
  }
  double median_of(double Result::*field) const { return median(times(field)); }
  double moved() const {
    std::vector<double> v;
    for (const Result& r : runs)
      if (r.timed_out) v.push_back(r.moved);
    return median(v);
  }
};

std::string seconds_text(const Cell& c, double limit) {
  char text[48];
  if (c.all_failed()) return "failed";
  double m = c.median_of(&Result::both);
  if (std::isinf(m))
    snprintf(text, sizeof text, ">%.0f s (%.0f %%)", limit, 100 * c.moved());
  else
    snprintf(text, sizeof text, "%.2f s", m);
  return text;
}

std::string round_trips_text(const Cell& c, double Result::*field, double rtt) {
  char text[48];
  if (c.all_failed()) return "failed";
  double m = c.median_of(field);
  if (std::isinf(m)) return "-";
  snprintf(text, sizeof text, "%.1f", m / rtt);
  return text;
}

// The median of each round's ratio a / b (both ended in that round).
double paired_ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> v;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (!std::isnan(a[i]) && !std::isnan(b[i]) && b[i] > 0) v.push_back(a[i] / b[i]);
  return median(v);
}

struct PathResult {
  PathSpec path;
  Cell big[K_COUNT], one[K_COUNT];
  bool has[K_COUNT] = {};
  // Each round's time to both ends (NaN where a run did not end), and what
  // the large packet cost beyond the 1-byte one in the same round.
  std::vector<double> whole(int k) const {
    std::vector<double> v;
    for (const Result& r : big[k].runs) v.push_back(r.ok ? r.both : NAN);
    return v;
  }
  std::vector<double> beyond(int k) const {
    std::vector<double> v;
    for (size_t i = 0; i < big[k].runs.size() && i < one[k].runs.size(); ++i)
      v.push_back(big[k].runs[i].ok && one[k].runs[i].ok ? big[k].runs[i].both - one[k].runs[i].both : NAN);
    return v;
  }
};

std::string median_text(std::vector<double> v, const char* format) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return "-";
  char text[32];
  snprintf(text, sizeof text, format, median(v));
  return text;
}

void print_path(const Options& o, const PathResult& p) {
  const double rtt = p.path.rtt();
  printf("\n%s (queue %.0f KB), medians of %d:\n", p.path.name().c_str(), p.path.queue_bytes() / 1000, o.runs);
  printf("  %-13s | %-33s | %s\n", "", "1 MiB each way", "1 byte each way");
  printf("  %-13s | %16s %16s | %11s %11s %13s\n", "method", "both ended", "beyond 1 byte", "both ended", "caller exit",
         "answer after");
  printf("  %-13s | %16s %16s | %11s %11s %13s\n", "", "(s)", "(s)", "(rtt)", "(rtt)", "caller (s)");
  for (int k = 0; k < K_COUNT; ++k) {
    if (!p.has[k]) continue;
    std::vector<double> after;
    for (const Result& r : p.one[k].runs) after.push_back(r.ok ? r.both - r.caller : NAN);
    printf("  %-13s | %16s %16s | %11s %11s %13s\n", kKindName[k], seconds_text(p.big[k], o.limit).c_str(),
           median_text(p.beyond(k), "%.2f").c_str(), round_trips_text(p.one[k], &Result::both, rtt).c_str(),
           is_call(Kind(k)) ? round_trips_text(p.one[k], &Result::caller, rtt).c_str() : "-",
           is_call(Kind(k)) ? median_text(after, "%.3f").c_str() : "-");
  }
  for (int other : {K_SZRZ, K_TCP}) {
    if (!p.has[K_FHSLINK] || !p.has[other]) continue;
    printf("  FHSLINK.EXE / %s, paired: whole call %.2f, beyond 1 byte %.2f\n", kKindName[other],
           paired_ratio(p.whole(K_FHSLINK), p.whole(other)), paired_ratio(p.beyond(K_FHSLINK), p.beyond(other)));
  }
}

// The figures the fhslink work is held to, path by path: its 1 MiB call
// against sz then rz alone and against twice raw TCP (medians), and the
// 1-byte call of every method in round trips.
void print_checks(const std::vector<PathResult>& paths) {
  printf("\nchecks (medians):\n");
  for (const PathResult& p : paths) {
    const double f = p.big[K_FHSLINK].median_of(&Result::both);
    printf("  %-34s", p.path.name().c_str());
    // A median of nothing (every run failed) is negative: no comparison.
    auto compare = [&](double a, double b) { return a < 0 || b < 0 ? " ?" : a <= b ? "<=" : "> "; };
    if (p.has[K_FHSLINK] && p.has[K_SZRZ])
      printf("  fhslink %s sz, then rz", compare(f, p.big[K_SZRZ].median_of(&Result::both)));
    if (p.has[K_FHSLINK] && p.has[K_TCP])
      printf("  fhslink %s 2 x TCP", compare(f, 2 * p.big[K_TCP].median_of(&Result::both)));
    printf("  1-byte calls in rtt:");
    for (int k = 0; k < K_COUNT; ++k)
      if (p.has[k] && is_call(Kind(k)))
        printf(" %s %s", kKindWord[k], round_trips_text(p.one[k], &Result::both, p.path.rtt()).c_str());
    printf("\n");
  }
}

void show_failure(const Options& o, Kind k, size_t size, const Result& r) {
  if (r.ok || r.error.empty() || (r.timed_out && !o.verbose)) return;
  std::string text = r.error;
  if (!o.verbose && text.size() > 4000) text = text.substr(0, 2000) + "\n[...]\n" + text.substr(text.size() - 2000);
  fprintf(stderr, "%s, %zu bytes each way, %s: %s\n", kKindName[k], size, r.timed_out ? "over the limit" : "failed",
          text.c_str());
}

PathResult run_path(Bench& b, const PathSpec& path, uint32_t seed) {
  PathResult p;
  p.path = path;
  struct Case {
    Kind kind;
    bool big;
  };
  std::vector<Case> cases;
  for (Kind k : b.o.kinds) {
    p.has[k] = true;
    cases.push_back({k, true});
    cases.push_back({k, false});
  }
  if (!start_emulator(b, path, seed)) {
    fprintf(stderr, "%s: the path emulator did not start\n", kProgram);
    return p;
  }
  for (int round = 0; round < b.o.runs; ++round) {
    // Each round starts at another case, so that no method always comes
    // first (or after the same one).
    std::vector<Case> order = cases;
    std::rotate(order.begin(), order.begin() + long((size_t(round) * (cases.size() / 2 + 1)) % cases.size()),
                order.end());
    for (const Case& c : order) {
      size_t size = c.big ? b.o.size : 1;
      Result r = run_one(b, c.kind, size, seed * 1000 + uint32_t(round));
      show_failure(b.o, c.kind, size, r);
      if (b.o.verbose)
        fprintf(stderr, "  [%s round %d] %s %zu: %s %.3f s (caller %.3f s)\n", path.name().c_str(), round + 1,
                kKindName[c.kind], size,
                r.ok          ? "ok"
                : r.timed_out ? "over the limit"
                              : "failed",
                r.both, r.caller);
      (c.big ? p.big : p.one)[c.kind].runs.push_back(r);
    }
  }
  stop_emulator(b);
  return p;
}

// --- the command line ---------------------------------------------------------------------

std::vector<PathSpec> all_paths() {
  std::vector<PathSpec> v;
  for (double loss : {0.0, 0.5}) {
    v.push_back({20, 50, loss});
    v.push_back({100, 10, loss});
    v.push_back({300, 2, loss});
  }
  return v;
}

// "RTT/MBIT/LOSS" items, comma-separated: "100/10/0,300/2/0.5".
bool parse_paths(const std::string& text, std::vector<PathSpec>& out) {
  out.clear();
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    PathSpec p;
    char tail = 0;
    if (sscanf(item.c_str(), "%lf/%lf/%lf%c", &p.rtt_ms, &p.mbit, &p.loss_percent, &tail) != 3 || p.rtt_ms < 0 ||
        p.mbit <= 0 || p.loss_percent < 0 || p.loss_percent >= 100)
      return false;
    out.push_back(p);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !out.empty();
}

bool parse_kinds(const std::string& text, std::vector<Kind>& out) {
  out.clear();
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    int found = -1;
    for (int k = 0; k < K_COUNT; ++k)
      if (item == kKindWord[k]) found = k;
    if (found < 0) return false;
    out.push_back(Kind(found));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !out.empty();
}

// The tools folder of each method: only its program, linked from the build.
bool make_tools(Bench& b) {
  for (int k = 0; k < K_COUNT; ++k) {
    b.tools_dir[k] = b.root + "tools-" + kKindWord[k] + "/";
    make_dirs(b.tools_dir[k]);
    if (!kKindProgram[k]) continue;
    const std::string target = b.o.tools + kKindProgram[k];
    if (!bench::runnable(kProgram, target)) return false;
    if (symlink(target.c_str(), (b.tools_dir[k] + kKindProgram[k]).c_str()) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool full = false;
  std::string runs_text, limit_text, size_text, paths_text, kinds_text, build;
  Options o;
  int code = bench::parse_args(
      argc, argv, kProgram, "100 ms / 10 Mbit/s without loss, every method: a few minutes",
      {{"--full", nullptr, nullptr, &full,
        "20 ms / 50 Mbit/s, 100 ms / 10 Mbit/s, 300 ms / 2 Mbit/s, each clean and with 0.5 % loss"},
       {"--paths", "LIST", &paths_text, nullptr,
        "round trip ms / Mbit/s / loss %, comma-separated: 100/10/0,300/2/0.5"},
       {"--kinds", "LIST", &kinds_text, nullptr, "of ymodem,fdsz,cexyz,fhslink,fhsalone,szrz,tcp (default: all)"},
       {"--runs", "N", &runs_text, nullptr, "rounds; medians of them (default 3)"},
       {"--limit", "S", &limit_text, nullptr, "seconds a run may take (default 60; 90 with --full)"},
       {"--size", "BYTES", &size_text, nullptr, "the large packet, each way (default 1048576)"},
       {"--build", "DIR", &build, nullptr, "relayer, relayer-door and tools/ of another build folder"},
       {"--emulator", "PATH", &o.emulator, nullptr, "the path emulator (default: the wan_path built with the bench)"},
       {"--verbose", nullptr, nullptr, &o.verbose, "every run on standard error"}});
  if (code >= 0) return code;
  o.paths = full ? all_paths() : std::vector<PathSpec>{{100, 10, 0}};
  for (int k = 0; k < K_COUNT; ++k) o.kinds.push_back(Kind(k));
  if (full) o.limit = 90;
  auto bad = [&](const char* what, const std::string& value) {
    fprintf(stderr, "%s: %s: %s\n", kProgram, what, value.c_str());
    return 2;
  };
  if (!paths_text.empty() && !parse_paths(paths_text, o.paths))
    return bad("--paths takes RTT/MBIT/LOSS,...", paths_text);
  if (!kinds_text.empty() && !parse_kinds(kinds_text, o.kinds))
    return bad("--kinds takes names from the list", kinds_text);
  if (!runs_text.empty()) {
    long n = bench::whole_number(runs_text, 1);
    if (n < 1 || n > 99) return bad("--runs takes 1 to 99", runs_text);
    o.runs = int(n);
  }
  if (!limit_text.empty()) {
    long n = bench::whole_number(limit_text, 1);
    if (n < 1) return bad("--limit takes whole seconds", limit_text);
    o.limit = double(n);
  }
  if (!size_text.empty()) {
    long n = bench::whole_number(size_text, 1);
    if (n < 1 || n > (1L << 30)) return bad("--size takes 1 to 2^30 bytes", size_text);
    o.size = size_t(n);
  }
  if (!build.empty()) {
    if (build.back() != '/') build += '/';
    o.relayer = build + "relayer";
    o.door = build + "relayer-door";
    o.tools = build + "tools/";
  }
  if (o.tools.back() != '/') o.tools += '/';
  if (geteuid() != 0) {
    printf("%s: skipped: needs root (it makes network namespaces and tun devices)\n", kProgram);
    return 0;
  }
  if (!bench::runnable(kProgram, o.relayer) || !bench::runnable(kProgram, o.door) ||
      !bench::runnable(kProgram, o.emulator) || !bench::runnable(kProgram, "/usr/bin/sz") ||
      !bench::runnable(kProgram, "/usr/bin/rz"))
    return 2;
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // what the programs leave behind comes back here
  Bench b;
  b.o = o;
  std::string error;
  if (!wan::make_sides(b.sides, error)) {
    printf("%s: skipped: no emulated path (%s)\n", kProgram, error.c_str());
    return 0;
  }
  b.counters_fd = memfd_create("wan-counters", MFD_CLOEXEC);
  if (b.counters_fd < 0 || ftruncate(b.counters_fd, sizeof(WanCounters)) != 0) return 1;
  void* map = mmap(nullptr, sizeof(WanCounters), PROT_READ | PROT_WRITE, MAP_SHARED, b.counters_fd, 0);
  if (map == MAP_FAILED) return 1;
  b.counters = static_cast<WanCounters*>(map);
  b.root = bench::start("wan-bench");
  if (!make_tools(b)) {
    bench::finish();
    return 2;
  }
  printf("relayer %s, door %s, tools %s\n", o.relayer.c_str(), o.door.c_str(), o.tools.c_str());
  printf("%zu path(s), %d round(s) each, %zu bytes each way, runs limited to %.0f s\n", o.paths.size(), o.runs, o.size,
         o.limit);
  bool all_ok = true;
  uint32_t seed = 1;
  std::vector<PathResult> done;
  for (const PathSpec& path : o.paths) {
    done.push_back(run_path(b, path, seed++));
    print_path(o, done.back());
    for (int k = 0; k < K_COUNT; ++k)
      for (const Cell* c : {&done.back().big[k], &done.back().one[k]})
        for (const Result& r : c->runs) all_ok = all_ok && (r.ok || r.timed_out);
  }
  stop_emulator(b);
  print_checks(done);
  bench::finish();
  return all_ok ? 0 : 1;
}
