// fhslink on the lab line next to lrzsz's ZMODEM (sz/rz): for each row (a bit
// rate, a one-way delay, a byte error rate, the line's buffer) one file one
// way from A to B and one from B to A (each direction of the line has errors
// of its own), one file each way at once, and sz/rz from A to B on an
// identical line, all at the same moment; then the CPU each costs per MiB
// on an unpaced socket pair.
//
//   fhslink_bench            the quick rows, about a minute
//   fhslink_bench --full     1 MiB each way on the long-standing rows and the noisy ones
//   fhslink_bench --help     the options
//
// A share is the file's size over the time from the start of the two
// programs until the file is whole at the receiver (under its final name),
// as a percentage of the line's rate/10 bytes per second; every figure is
// the median of the seeds (each seed: other file contents, other errors).
//
// The limit of a row is what the best frame size gives at the row's byte
// error rate p: a frame of payload L costs L + h bytes on the wire (h = 21:
// a 17-byte header and a 4-byte CRC-32) and arrives whole with probability
// (1-p)^(L+h), so with selective repeat the share of the line that carries
// file bytes is
//
//   E(L) = L / (L + h) * (1 - p)^(L + h),   limit = max of E(L) over 128 <= L <= 8192.
//
// E is largest where L^2 + h L = h / -ln(1-p), near sqrt(h / p) bytes.
// A row is "ok" when fhslink alone reaches 0.97 of the limit each way (0.99
// on a clean line, where only the framing and the start stand between it
// and the limit) and each direction of the both-ways run 0.97 of that
// direction alone.
//
// A "4K" row gives each program's end of the line a send buffer of about
// 4 KB, as a serial port has, instead of a socket's usual couple of hundred.
// SIGINT and SIGTERM end the programs and remove the bench's folders.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "os/os_clock.h"
#include "support/netfiles/system_tree.h"
#include "support/os/line_pump.h"
#include "support/os/process.h"

namespace {

constexpr double kFrameOverhead = 21;  // header and CRC-32 of an fhslink frame
constexpr double kEnough = 0.97;
constexpr double kEnoughClean = 0.99;

struct Row {
  uint32_t rate = 115200;
  double delay = 0;
  double error = 0;
  bool small_buffer = false;
  size_t size = 0;
};

struct Options {
  std::vector<Row> rows;
  int seeds = 3;
  std::string fhslink = FHSLINK_BIN;
  std::string partner;  // the fhslink of side B when it differs
  bool lrzsz = true;
  bool cpu = true;
  size_t cpu_size = 16u << 20;
  int cpu_pairs = 5;
};

bool verbose = false;
volatile sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }

// Everything the bench writes lives under one folder, removed at the end or
// when a signal stops the bench; the programs it started are ended first.
std::string bench_root;
std::vector<int> live_children;

void end_children() {
  for (int pid : live_children) kill(pid, SIGKILL);
  for (int pid : live_children) waitpid(pid, nullptr, 0);
  live_children.clear();
}

void forget_child(int pid) {
  live_children.erase(std::remove(live_children.begin(), live_children.end(), pid), live_children.end());
}

[[noreturn]] void stop_now() {
  end_children();
  if (!bench_root.empty()) remove_tree(bench_root);
  printf("stopped by signal %d; folders removed\n", int(stop_signal));
  // The line threads may still run: leave without unwinding anything.
  _exit(128 + int(stop_signal));
}

void check_stop() {
  if (stop_signal) stop_now();
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(gen());
  return out;
}

bool file_size_is(const std::string& path, size_t size) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && size_t(st.st_size) == size;
}

double best_frame_limit(double p) {
  double best = 0;
  for (double L = 128; L <= 8192; L += 1)
    best = std::max(best, L / (L + kFrameOverhead) * std::pow(1 - p, L + kFrameOverhead));
  return best;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// fhslink one way (A to B, B to A: each direction of the line has errors of
// its own), both ways at once, and sz/rz from A to B.
enum Kind { FHS_AB, FHS_BA, FHS_BOTH, SZ_ALONE };

ChildLaunch fhslink_launch(const Options& o, const std::string& dir, const std::string& send, uint32_t rate,
                           bool calling) {
  ChildLaunch c;
  c.argv = {!calling && !o.partner.empty() ? o.partner : o.fhslink, "-P1", "-HC", "-HR", "-u" + dir + "in"};
  if (rate) c.argv.push_back("-e" + std::to_string(rate));
  if (calling) c.argv.push_back("-!");
  c.argv.push_back(send);
  c.cwd = dir;
  c.env = {{"DSZLOG", dir + "log"}};
  return c;
}

void sz_launches(const std::string& a, const std::string& b, ChildLaunch& sender, ChildLaunch& receiver) {
  sender.argv = {"/usr/bin/sz", "-q", "-b", "-8", a + "fromA"};
  sender.cwd = a;
  receiver.argv = {"/usr/bin/rz", "-q", "-b", "-y"};
  receiver.cwd = b + "in";
}

// A send buffer of about 4 KB of data: Linux doubles the figure asked for
// and counts its own bookkeeping against it.
void small_buffer(int fd) {
  int bytes = 2048;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// One transfer: two programs joined by a lab line (or a bare socket pair).
struct Run {
  Row row;
  Kind kind = FHS_AB;
  uint32_t seed = 1;
  std::string dir, a, b;
  LinePump pump;
  bool pumped = false;
  int pid[2] = {-1, -1};
  int status[2] = {-1, -1};
  rusage usage[2] = {};
  std::vector<std::string> watch;  // the file A sends as B receives it; then B's at A
  std::vector<size_t> sizes;
  std::vector<double> arrived;  // seconds from t0; -1 not yet
  double t0 = 0, deadline = 0;
  bool over = false, timed_out = false, ok = false;
  double partial = -1;  // a run stopped at its deadline: the share of the file it had moved
};

std::string stderr_path(const Run& r, int i) { return r.dir + (i == 0 ? "a.err" : "b.err"); }

bool start(Run& r, int stdin_a, int stdin_b, ChildLaunch a, ChildLaunch b) {
  ChildLaunch child[2] = {a, b};
  int ends[2] = {stdin_a, stdin_b};
  for (int i = 0; i < 2; ++i) {
    FILE* err = fopen(stderr_path(r, i).c_str(), "w");
    child[i].stdin_fd = child[i].stdout_fd = ends[i];
    child[i].stderr_fd = err ? fileno(err) : -1;
    int capture = -1;
    r.pid[i] = start_child(child[i], &capture);
    if (capture >= 0) close(capture);
    if (err) fclose(err);
    close(ends[i]);
    if (r.pid[i] > 0) live_children.push_back(r.pid[i]);
  }
  return r.pid[0] > 0 && r.pid[1] > 0;
}

// sz/rz may crawl on a noisy line: it gets the time of the file at 60 % of
// the line and a few seconds, and is then measured by what it had moved.
double sz_time_allowed(double line_time) { return 1.6 * line_time + 5; }

// Sets up the folders and files of a run and starts it on a lab line.
bool launch(Run& r, const Options& o) {
  static int count = 0;
  r.dir = bench_root + "run" + std::to_string(++count) + "/";
  r.a = r.dir + "a/";
  r.b = r.dir + "b/";
  make_dirs(r.a + "in");
  make_dirs(r.b + "in");
  size_t size = r.row.size;
  bool a_sends = r.kind != FHS_BA, b_sends = r.kind == FHS_BA || r.kind == FHS_BOTH;
  if (a_sends) {
    write_file(r.a + "fromA", random_bytes(size, 2 * r.seed + 1));
    r.watch.push_back(r.b + "in/fromA");
    r.sizes.push_back(size);
  }
  if (b_sends) {
    write_file(r.b + "fromB", random_bytes(size, 2 * r.seed + 2));
    r.watch.push_back(r.a + "in/fromB");
    r.sizes.push_back(size);
  }
  r.arrived.assign(r.watch.size(), -1);
  ChildLaunch a, b;
  if (r.kind == SZ_ALONE) {
    sz_launches(r.a, r.b, a, b);
  } else {
    a = fhslink_launch(o, r.a, a_sends ? r.a + "fromA" : "", r.row.rate, true);
    b = fhslink_launch(o, r.b, b_sends ? r.b + "fromB" : "", r.row.rate, false);
  }
  int sa[2], sb[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sa) != 0) return false;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sb) != 0) return false;
  if (r.row.small_buffer)
    for (int fd : {sa[0], sa[1], sb[0], sb[1]}) small_buffer(fd);
  PumpSettings s;
  s.bit_rate = r.row.rate;
  s.delay = r.row.delay;
  s.error_rate = r.row.error;
  s.seed = r.seed;
  if (!pump_start(r.pump, sa[1], sb[1], s)) return false;
  r.pumped = true;
  double line_time = double(size) / (r.row.rate / 10.0);
  r.t0 = os_monotonic();
  r.deadline = r.t0 + (r.kind == SZ_ALONE ? sz_time_allowed(line_time) : 3 * line_time + 20);
  return start(r, sa[0], sb[0], a, b);
}

std::string row_name(const Row& row) {
  char text[96];
  char errors[16];
  if (row.error > 0)
    snprintf(errors, sizeof errors, "%.0e", row.error);
  else
    snprintf(errors, sizeof errors, "clean");
  snprintf(text, sizeof text, "%7u %4.0fms %6s %4s %8zu", row.rate, row.delay * 1000, errors,
           row.small_buffer ? "4K" : "sock", row.size);
  return text;
}

// Looks at a run once: arrivals, exits, the deadline. True when it is over.
bool look(Run& r) {
  if (r.over) return true;
  double now = os_monotonic();
  for (size_t i = 0; i < r.watch.size(); ++i)
    if (r.arrived[i] < 0 && file_size_is(r.watch[i], r.sizes[i])) r.arrived[i] = now - r.t0;
  for (int i = 0; i < 2; ++i) {
    if (r.pid[i] <= 0) continue;
    int st = 0;
    if (wait4(r.pid[i], &st, WNOHANG, &r.usage[i]) == r.pid[i]) {
      r.status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      forget_child(r.pid[i]);
      r.pid[i] = -1;
    }
  }
  if (now > r.deadline) {
    r.timed_out = true;
    struct stat st;
    if (r.kind == SZ_ALONE && stat(r.watch[0].c_str(), &st) == 0 && r.row.rate > 0)
      r.partial = 100.0 * double(st.st_size) / (now - r.t0) / (r.row.rate / 10.0);
    for (int& pid : r.pid) {
      if (pid <= 0) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      forget_child(pid);
      pid = -1;
    }
  }
  if (r.pid[0] > 0 || r.pid[1] > 0) return false;
  if (r.pumped) pump_stop(r.pump);
  r.pumped = false;
  r.ok = !r.timed_out;
  if (r.ok && r.kind != FHS_BA && read_file(r.b + "in/fromA") != read_file(r.a + "fromA")) r.ok = false;
  if (r.ok && (r.kind == FHS_BOTH || r.kind == FHS_BA) && read_file(r.a + "in/fromB") != read_file(r.b + "fromB"))
    r.ok = false;
  if (verbose && r.kind != SZ_ALONE) {
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> e = read_file(stderr_path(r, i));
      fprintf(stderr, "  [%s seed %u %s] %s", row_name(r.row).c_str(), r.seed, i ? "B" : "A",
              std::string(e.begin(), e.end()).c_str());
    }
  }
  if (!r.ok && r.partial < 0) {
    fprintf(stderr, "  (%s seed %u did not move its files: exits %d %d%s)\n", r.kind == SZ_ALONE ? "sz/rz" : "fhslink",
            r.seed, r.status[0], r.status[1], r.timed_out ? ", timed out" : "");
    if (r.kind != SZ_ALONE) {
      std::string text;
      for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> e = read_file(stderr_path(r, i));
        text.append(e.begin(), e.end());
      }
      fprintf(stderr, "%s", text.c_str());
    }
  }
  remove_tree(r.dir);
  r.over = true;
  return true;
}

// The share of direction `i`: 0 when the file did not arrive.
double share(const Run& r, size_t i) {
  if (r.partial >= 0) return r.partial;
  if (!r.ok || r.arrived[i] <= 0) return 0;
  return 100.0 * double(r.sizes[i]) / r.arrived[i] / (r.row.rate / 10.0);
}

struct RowResult {
  double limit = 0, alone_ab = 0, alone_ba = 0, sz = -1, ab = 0, ba = 0;
  bool sz_partial = false;
  bool ok = false;
};

std::string percent(double v, bool partial = false) {
  char text[16];
  if (v < 0)
    snprintf(text, sizeof text, "%7s", "-");
  else
    snprintf(text, sizeof text, "%s%5.1f%%", partial ? "<" : " ", v);
  return text;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void print_row(const Row& row, const RowResult& r) {
  char line[256];
  snprintf(line, sizeof line, "%s | %s | %s %s %s %5.3f | %s %s %5.3f %5.3f | %s\n", row_name(row).c_str(),
           percent(100 * r.limit).c_str(), percent(r.alone_ab).c_str(), percent(r.alone_ba).c_str(),
           percent(r.sz, r.sz_partial).c_str(), ratio(std::min(r.alone_ab, r.alone_ba), 100 * r.limit),
           percent(r.ab).c_str(), percent(r.ba).c_str(), ratio(r.ab, r.alone_ab), ratio(r.ba, r.alone_ba),
           r.ok ? "ok" : "SHORT");
  fputs(line, stdout);
}

// Every row and seed at once; a row's line is printed as soon as its runs are over.
bool line_rows(const Options& o) {
  double longest = 0;
  for (const Row& row : o.rows) {
    double line_time = double(row.size) / (row.rate / 10.0);
    longest = std::max(longest, line_time / best_frame_limit(row.error));
    // sz/rz on a noisy line runs to its deadline (see launch).
    if (o.lrzsz && row.error > 0) longest = std::max(longest, sz_time_allowed(line_time));
  }
  printf("%zu rows, %d seeds, all at once: about %.0f s; each row is shown when its runs are over\n", o.rows.size(),
         o.seeds, longest + 3);
  printf("%7s %6s %6s %4s %8s | %7s | %-15s %7s %5s | %-15s %11s | %s\n", "", "", "", "", "", "", "  fhslink alone", "",
         "", " fhslink both", "both/alone", "");
  printf("%7s %6s %6s %4s %8s | %7s | %7s %7s %7s %5s | %7s %7s %5s %5s | %s\n", "bit/s", "delay", "errors", "buf",
         "bytes", "limit", "A->B", "B->A", "sz/rz", "/lim", "A->B", "B->A", "A->B", "B->A", "verdict");
  std::vector<std::vector<std::unique_ptr<Run>>> runs(o.rows.size());
  for (size_t i = 0; i < o.rows.size(); ++i) {
    for (int seed = 1; seed <= o.seeds; ++seed) {
      for (Kind k : {FHS_AB, FHS_BA, FHS_BOTH, SZ_ALONE}) {
        if (k == SZ_ALONE && !o.lrzsz) continue;
        auto r = std::make_unique<Run>();
        r->row = o.rows[i];
        r->kind = k;
        r->seed = uint32_t(seed);
        if (!launch(*r, o)) {
          fprintf(stderr, "cannot start a run\n");
          return false;
        }
        runs[i].push_back(std::move(r));
        check_stop();
      }
    }
  }
  std::vector<bool> printed(o.rows.size(), false);
  bool all_ok = true;
  for (size_t left = o.rows.size(); left > 0;) {
    check_stop();
    os_sleep(0.005);
    for (size_t i = 0; i < o.rows.size(); ++i) {
      if (printed[i]) continue;
      bool over = true;
      for (auto& r : runs[i]) over = look(*r) && over;
      if (!over) continue;
      RowResult res;
      res.limit = best_frame_limit(o.rows[i].error);
      std::vector<double> alone_ab, alone_ba, sz, ab, ba;
      for (auto& r : runs[i]) {
        if (r->kind == FHS_AB) alone_ab.push_back(share(*r, 0));
        if (r->kind == FHS_BA) alone_ba.push_back(share(*r, 0));
        if (r->kind == SZ_ALONE) sz.push_back(share(*r, 0));
        if (r->kind == SZ_ALONE && r->partial >= 0) res.sz_partial = true;
        if (r->kind == FHS_BOTH) {
          ab.push_back(share(*r, 0));
          ba.push_back(share(*r, 1));
        }
      }
      res.alone_ab = median(alone_ab);
      res.alone_ba = median(alone_ba);
      res.sz = o.lrzsz ? median(sz) : -1;
      res.ab = median(ab);
      res.ba = median(ba);
      double limit = 100 * res.limit * (o.rows[i].error > 0 ? kEnough : kEnoughClean);
      res.ok = res.alone_ab >= limit && res.alone_ba >= limit && res.ab >= kEnough * res.alone_ab &&
               res.ba >= kEnough * res.alone_ba;
      all_ok = all_ok && res.ok;
      print_row(o.rows[i], res);
      printed[i] = true;
      --left;
    }
  }
  return all_ok;
}

// CPU: one file one way over a bare socket pair, fhslink and sz/rz in
// turn, the user and system time of both programs together per MiB.
double cpu_run(const Options& o, bool zmodem, uint32_t seed) {
  Run r;
  r.kind = zmodem ? SZ_ALONE : FHS_AB;
  r.seed = seed;
  r.row.size = o.cpu_size;
  r.row.rate = 0;
  r.dir = bench_root + "cpu/";
  r.a = r.dir + "a/";
  r.b = r.dir + "b/";
  make_dirs(r.a + "in");
  make_dirs(r.b + "in");
  write_file(r.a + "fromA", random_bytes(o.cpu_size, seed));
  r.watch = {r.b + "in/fromA"};
  r.sizes = {o.cpu_size};
  r.arrived.assign(1, -1);
  ChildLaunch a, b;
  if (zmodem) {
    sz_launches(r.a, r.b, a, b);
  } else {
    a = fhslink_launch(o, r.a, r.a + "fromA", 0, true);
    b = fhslink_launch(o, r.b, "", 0, false);
  }
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return -1;
  r.t0 = os_monotonic();
  r.deadline = r.t0 + 120;
  if (!start(r, sp[0], sp[1], a, b)) return -1;
  while (!look(r)) {
    check_stop();
    os_sleep(0.002);
  }
  if (!r.ok) return -1;
  double seconds = 0;
  for (const rusage& u : r.usage)
    seconds += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  return seconds / (double(o.cpu_size) / (1 << 20));
}

void cpu_pairs(const Options& o) {
  printf("CPU, one file of %zu bytes one way over an unpaced socket pair, both programs' user+system ms per MiB:\n",
         o.cpu_size);
  std::vector<double> fhs, sz, ratio;
  for (int i = 0; i < o.cpu_pairs; ++i) {
    double f = cpu_run(o, false, uint32_t(100 + i));
    double z = o.lrzsz ? cpu_run(o, true, uint32_t(100 + i)) : -1;
    printf("  pair %d: fhslink %6.2f  sz/rz %6.2f  ratio %5.2f\n", i + 1, f * 1000, z * 1000, z > 0 ? f / z : 0);
    if (f > 0) fhs.push_back(f);
    if (z > 0) sz.push_back(z);
    if (f > 0 && z > 0) ratio.push_back(f / z);
  }
  printf("  median: fhslink %.2f ms/MiB, sz/rz %.2f ms/MiB, paired ratio fhslink/sz %.2f\n", median(fhs) * 1000,
         median(sz) * 1000, median(ratio));
}

// The quick rows: about 40 seconds of line time each, all at once.
std::vector<Row> quick_rows() {
  return {
      {9600, 0, 0, false, 40 << 10},       {115200, 0, 0, false, 384 << 10},    {115200, 0, 1e-5, false, 384 << 10},
      {115200, 0, 1e-4, false, 384 << 10}, {115200, 0, 1e-3, false, 256 << 10}, {38400, 0.02, 1e-4, true, 128 << 10},
  };
}

// Today's long rows (1 MiB, 38400 and 115200 bit/s, 0 and 20 ms) and the
// noisy and serial-buffer ones at the same size.
std::vector<Row> full_rows() {
  std::vector<Row> rows;
  for (uint32_t rate : {38400u, 115200u})
    for (double delay : {0.0, 0.02}) rows.push_back({rate, delay, 0, false, 1 << 20});
  for (double e : {1e-5, 1e-4, 1e-3}) rows.push_back({115200, 0, e, false, 1 << 20});
  rows.push_back({9600, 0, 0, false, 128 << 10});
  rows.push_back({9600, 0, 0, true, 128 << 10});
  rows.push_back({38400, 0.02, 1e-4, true, 1 << 20});
  return rows;
}

void usage(FILE* to) {
  fputs(
      "usage: fhslink_bench [options]\n"
      "  (none)             the quick rows, all at once: about a minute\n"
      "  --full             1 MiB each way on the long-standing rows (38400 and 115200 bit/s,\n"
      "                     0 and 20 ms) and on the noisy and serial-buffer rows\n"
      "  --size BYTES       the file size of every row\n"
      "  --rates LIST       rows of these bit rates (with --delays, --errors; e.g. 38400,115200)\n"
      "  --delays LIST      one-way delays in seconds for those rows (default 0)\n"
      "  --errors LIST      byte error rates for those rows (default 0)\n"
      "  --serial           those rows with a 4 KB send buffer at each end\n"
      "  --seeds N          runs of each kind per row; the median is shown (default 3)\n"
      "  --fhslink PATH     the fhslink to measure (default: the one built with the bench)\n"
      "  --partner PATH     another fhslink for side B (an older one, to see that the two still talk)\n"
      "  --no-lrzsz         leave out sz/rz\n"
      "  --no-cpu           leave out the CPU pairs\n"
      "  --cpu-only         only the CPU pairs\n"
      "  --cpu-size BYTES   the file of the CPU pairs (default 16 MiB)\n"
      "  --cpu-pairs N      how many CPU pairs (default 5)\n"
      "  --verbose          show what each fhslink run said on its standard error\n"
      "  --help             this text\n",
      to);
}

bool parse_number(const char* text, double& out) {
  char* end = nullptr;
  out = strtod(text, &end);
  return end != text && *end == '\0' && out >= 0;
}

bool parse_list(const char* text, std::vector<double>& out) {
  out.clear();
  std::string s = text;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    double v = 0;
    if (!parse_number(item.c_str(), v)) return false;
    out.push_back(v);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !out.empty();
}

bool parse_args(int argc, char** argv, Options& o, bool& help) {
  std::vector<double> rates, delays = {0}, errors = {0};
  double size = 0;
  bool full = false, serial = false, cpu_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    double v = 0;
    if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--full") {
      full = true;
    } else if (a == "--serial") {
      serial = true;
    } else if (a == "--no-lrzsz") {
      o.lrzsz = false;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--no-cpu") {
      o.cpu = false;
    } else if (a == "--cpu-only") {
      cpu_only = true;
    } else if (a == "--fhslink" && has_value) {
      o.fhslink = argv[++i];
    } else if (a == "--partner" && has_value) {
      o.partner = argv[++i];
    } else if (a == "--size" && has_value && parse_number(argv[++i], size) && size >= 1) {
    } else if (a == "--seeds" && has_value && parse_number(argv[++i], v) && v >= 1 && v <= 15) {
      o.seeds = int(v);
    } else if (a == "--cpu-size" && has_value && parse_number(argv[++i], v) && v >= 1) {
      o.cpu_size = size_t(v);
    } else if (a == "--cpu-pairs" && has_value && parse_number(argv[++i], v) && v >= 1) {
      o.cpu_pairs = int(v);
    } else if (a == "--rates" && has_value && parse_list(argv[++i], rates)) {
    } else if (a == "--delays" && has_value && parse_list(argv[++i], delays)) {
    } else if (a == "--errors" && has_value && parse_list(argv[++i], errors)) {
    } else {
      fprintf(stderr, "fhslink_bench: unknown option or bad value: %s\n", a.c_str());
      return false;
    }
  }
  if (!rates.empty()) {
    for (double rate : rates)
      for (double delay : delays)
        for (double e : errors)
          o.rows.push_back({uint32_t(rate), delay, e, serial, size_t(size > 0 ? size : 40 * rate / 10)});
  } else {
    o.rows = full ? full_rows() : quick_rows();
  }
  if (full) {
    o.cpu_size = 64u << 20;
  }
  if (size > 0)
    for (Row& r : o.rows) r.size = size_t(size);
  for (const Row& r : o.rows) {
    if (r.rate == 0 || r.error >= 0.5) {
      fprintf(stderr, "fhslink_bench: a row needs a bit rate above 0 and an error rate below 0.5\n");
      return false;
    }
  }
  if (cpu_only) o.rows.clear();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  Options o;
  bool help = false;
  if (!parse_args(argc, argv, o, help)) {
    usage(stderr);
    return 2;
  }
  if (help) {
    usage(stdout);
    return 0;
  }
  if (access(o.fhslink.c_str(), X_OK) != 0) {
    fprintf(stderr, "fhslink_bench: no fhslink at %s\n", o.fhslink.c_str());
    return 2;
  }
  o.lrzsz = o.lrzsz && access("/usr/bin/sz", X_OK) == 0 && access("/usr/bin/rz", X_OK) == 0;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  bench_root = make_temp_dir("fhslink-bench");
  if (!o.partner.empty()) printf("side B: fhslink %s\n", o.partner.c_str());
  printf("fhslink %s; %d seeds per row, medians; shares in %% of rate/10 bytes/s until the file is whole\n",
         o.fhslink.c_str(), o.seeds);
  bool ok = true;
  if (!o.rows.empty()) ok = line_rows(o);
  if (o.cpu) cpu_pairs(o);
  remove_tree(bench_root);
  return ok ? 0 : 1;
}
