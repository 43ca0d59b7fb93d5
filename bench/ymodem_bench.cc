// Throughput of the program's own Y-modem on the lab line, next to lrzsz's
// YMODEM-1k (sb -k / rb) run at the same moment on an identical line (same
// rate, delay, socket buffer and error seed), and the processor time of both
// on an unpaced socket pair.
//
//   ymodem_bench [--full] [--bytes N] [--direct-bytes N] [--seeds N] [--jobs N] [--rows LIST] [--cpu-only]
//
// Rows: clean lines at 9600, 38400 and 115200 bit/s with one-way delays of 0
// and 20 ms; the same rates with a 4 KB socket buffer on each end (a serial
// port's driver holds about that much, so a sender cannot run far ahead of
// the line); 9600 and 115200 bit/s with one damaged byte in block 3, a data
// byte ("data") or its lead byte ("STX"); and byte error rates of 1e-5, 1e-4
// and 1e-3; and 38400 and 115200 bit/s with a one-way delay of 20 ms and
// byte errors of 1e-4 and 1e-3 (a link over the internet with a noisy last
// mile). Every row runs each seed once and shows medians (a failed transfer
// counts as 0 B/s).
//
// The limit of a row is that of a stop-and-wait protocol: a try of a block
// of n data bytes puts n + 5 bytes on the wire (lead, number, complement,
// data, CRC) and one answer back, and waits a round trip, 2 d, in between;
// it goes through when none of those n + 6 bytes is damaged. At B bytes a
// second (bit rate / 10) and byte error rate p that carries at most
//
//     n (1 - p)^(n + 6) / (n + 6 + 2 d B)
//
// of the line. "lim 1K" is this for n = 1024, "lim 128" for n = 128; on a
// noisy line our sender changes to 128-byte blocks, so "of best" compares
// with the better of the two.
//
// lrzsz spends about 2 s of every file in the one-second waits of its batch
// start and end (a 1000-byte file takes 3.0 s on a bare socket pair), which
// weighs on its rates with the small files of a run without --full.
//
// Without arguments the paced files are small and the whole run takes about
// a minute; --full moves 1 MiB on every paced line and 32 MiB on the socket
// pair (some 30 minutes, most of it the noisy 9600 bit/s rows). A line is
// printed as each row ends; SIGINT or SIGTERM ends the run and removes its
// temporary folders.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "line/serial_port.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/netfiles/system_tree.h"
#include "support/os/line_pump.h"
#include "support/os/process.h"
#include "transfer/ymodem_receive.h"
#include "transfer/ymodem_send.h"

namespace {

const char kUsage[] =
    "usage: ymodem_bench [--full] [--bytes N] [--direct-bytes N] [--seeds N] [--jobs N] [--rows LIST] [--cpu-only]\n"
    "  (no option)       small files on the paced lines, about a minute in all\n"
    "  --full            1 MiB on every paced line, 32 MiB unpaced (about 30 minutes)\n"
    "  --bytes N         bytes on every paced line instead\n"
    "  --direct-bytes N  bytes of each unpaced run (default 4 MiB, 32 MiB with --full)\n"
    "  --seeds N         runs of each row, each with its own error seed (default 3)\n"
    "  --jobs N          most transfers at once (default 120)\n"
    "  --rows LIST       only these rows, by their number in the table (e.g. 1,5,22-25)\n"
    "  --cpu-only        only the runs on the unpaced socket pair\n"
    "  --help            this text\n";

struct Options {
  bool full = false;
  size_t bytes = 0;  // 0: by the rate
  size_t direct_bytes = 0;
  int seeds = 3;
  int jobs = 120;
  bool cpu_only = false;
  std::vector<bool> rows;  // empty: every row; else rows[i] for row i + 1
};

// One damaged byte on the way to the receiver, at a fixed place: block 0
// (133 bytes, SOH) goes first for both programs, then 1029-byte blocks, so
// the lead byte of block 3 is at 133 + 2 * 1029.
enum Damage { NO_DAMAGE, DATA_BYTE, LEAD_BYTE };
constexpr long kBlock3Lead = 133 + 2 * 1029;

long damage_offset(Damage d) { return d == LEAD_BYTE ? kBlock3Lead : d == DATA_BYTE ? kBlock3Lead + 3 + 500 : -1; }

struct Row {
  uint32_t rate;
  double delay;
  double errors;
  bool small_buffer;
  Damage damage = NO_DAMAGE;
};

// The rows, in the order they are shown.
std::vector<Row> all_rows() {
  const uint32_t rates[] = {9600, 38400, 115200};
  std::vector<Row> rows;
  for (uint32_t rate : rates)
    for (double delay : {0.0, 0.020}) rows.push_back({rate, delay, 0, false});
  for (uint32_t rate : rates) rows.push_back({rate, 0, 0, true});
  for (uint32_t rate : {9600u, 115200u})
    for (Damage d : {DATA_BYTE, LEAD_BYTE}) rows.push_back({rate, 0, 0, false, d});
  for (double errors : {1e-5, 1e-4, 1e-3})
    for (uint32_t rate : rates) rows.push_back({rate, 0, errors, false});
  for (double errors : {1e-4, 1e-3})
    for (uint32_t rate : {38400u, 115200u}) rows.push_back({rate, 0.020, errors, false});
  return rows;
}

// Bytes on a paced line: about 10 seconds of it without --full.
size_t paced_bytes(const Options& o, const Row& r) {
  if (o.bytes) return o.bytes;
  if (o.full) return 1 << 20;
  return static_cast<size_t>(r.rate / 10 * 10) / 1024 * 1024;
}

// Runs of each program on the unpaced pair.
int direct_runs(const Options& o) { return o.full ? 5 : 3; }

// Seconds a transfer may take before it is killed and counted as failed.
double time_limit(const Row& r, size_t bytes) {
  if (r.rate == 0) return 600;
  return 60 + 6.0 * bytes * 10.0 / r.rate;
}

// A row with one damaged byte sends one block twice: its limit is that of
// the clean line times blocks / (blocks + 1).
double stop_and_wait_limit(double n, const Row& r, size_t bytes) {
  const double line = r.rate / 10.0;
  const double clean = n * std::pow(1 - r.errors, n + 6) / (n + 6 + 2 * r.delay * line);
  if (r.damage == NO_DAMAGE) return clean;
  const double blocks = std::ceil(static_cast<double>(bytes) / n);
  return clean * blocks / (blocks + 1);
}

std::vector<uint8_t> test_data(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

volatile sig_atomic_t stop_signal = 0;
void on_stop(int sig) { stop_signal = sig; }
void on_tick(int) {}

void default_signals() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGALRM, SIG_DFL);
}

void set_ticks(double seconds) {
  struct itimerval it = {};
  it.it_interval.tv_usec = static_cast<long>(seconds * 1e6);
  it.it_value = it.it_interval;
  setitimer(ITIMER_REAL, &it, nullptr);
}

// In a forked child: only the standard descriptors and `keep` stay open.
void keep_only(int keep_a, int keep_b = -1) {
  for (int fd : {keep_a, keep_b})
    if (fd >= 0) fcntl(fd, F_SETFD, 0);
  const int high = std::max(keep_a, keep_b);
  for (int fd = 3; fd <= high; ++fd)
    if (fd != keep_a && fd != keep_b) close(fd);
  close_range(static_cast<unsigned>(high + 1), ~0u, 0);
}

pid_t fork_ours(int fd, bool sending, const std::string& path, uint32_t rate, size_t bytes) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  default_signals();
  keep_only(fd);
  int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  close(null_fd);
  setenv("QUOR_COM1", ("fd:" + std::to_string(fd)).c_str(), 1);
  call = {};
  port = {};
  line_driver = {};
  call.calling_out = 1;
  // As the port holds it: 115200 bit/s cut to 16 bits.
  call.connect_speed = static_cast<uint16_t>(rate);
  call.receive_size = static_cast<int32_t>(bytes);  // as the sender's header would announce it
  com_open(1);
  uint16_t ok = 0;
  uint8_t control = 0;
  if (sending)
    ymodem_send_file(path, ok, 0, 1, 1);
  else
    ymodem_receive_file(path, control, ok, 1);
  com_close();
  _exit(ok ? 0 : 1);
}

pid_t start_lrzsz(int fd, bool sending, const std::string& dir) {
  ChildLaunch child;
  child.cwd = dir;
  if (sending)
    child.argv = {system_program("sb"), "-q", "-k", "data"};
  else
    child.argv = {system_program("rb"), "-q", "-y"};
  child.stdin_fd = fd;
  child.stdout_fd = fd;
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  child.stderr_fd = null_fd;
  int capture = -1;
  pid_t pid = start_child(child, &capture);
  close(null_fd);
  return pid;
}

// Copies both ways between `sender` and `line`, unpaced, and turns the byte
// at `offset` of the sender's stream into another value.
pid_t start_damage(int sender, int line, long offset) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  default_signals();
  keep_only(sender, line);
  long passed = 0;
  uint8_t buffer[8192];
  struct pollfd p[2] = {{sender, POLLIN, 0}, {line, POLLIN, 0}};
  for (;;) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool ended = false;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ended = true;
        break;
      }
      if (i == 0 && offset >= passed && offset < passed + n) buffer[offset - passed] ^= 0x55;
      if (i == 0) passed += n;
      for (ssize_t at = 0; at < n;) {
        ssize_t w = write(p[1 - i].fd, buffer + at, static_cast<size_t>(n - at));
        if (w <= 0) _exit(0);
        at += w;
      }
    }
    if (ended) break;
  }
  _exit(0);
}

pid_t start_pump(int fd_a, int fd_b, const PumpSettings& s) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  default_signals();
  keep_only(fd_a, fd_b);
  pump_run(fd_a, fd_b, s, -1);
  _exit(0);
}

void socket_pair(int sv[2], bool small_buffer) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    perror("socketpair");
    exit(1);
  }
  if (!small_buffer) return;
  const int size = 4096;
  for (int i = 0; i < 2; ++i) {
    setsockopt(sv[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sv[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

// One transfer: a sender and a receiver, on a lab line or a bare socket pair.
struct Transfer {
  size_t row = 0;
  bool lrzsz = false;
  Row line{};
  uint64_t seed = 1;
  bool paced = true;
  size_t bytes = 0;
  std::string send_dir, receive_dir;
  pid_t sender = -1, receiver = -1, pump = -1, damage = -1;
  double start = 0, end = 0;
  int exits = 0;
  bool failed = false, done = false;
  double cpu = 0;  // both programs, user + system

  std::string sent_path() const { return send_dir + "data"; }
  std::string received_path() const { return receive_dir + (lrzsz ? "data" : "in"); }
  double rate() const { return failed || end <= start ? 0 : bytes / (end - start); }
};

std::string bench_root;
std::vector<Transfer*> running;

void start_transfer(Transfer& t, const std::vector<uint8_t>& data) {
  const std::string name = std::to_string(t.row) + (t.lrzsz ? "-lrzsz-" : "-ours-") + std::to_string(t.seed);
  t.send_dir = bench_root + name + "-send/";
  t.receive_dir = bench_root + name + "-receive/";
  make_dirs(t.send_dir);
  make_dirs(t.receive_dir);
  write_file(t.sent_path(), std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(t.bytes)));
  int send_side = -1, receive_side = -1;
  t.start = os_monotonic();
  if (t.paced) {
    int a[2], b[2];
    socket_pair(a, t.line.small_buffer);
    socket_pair(b, t.line.small_buffer);
    PumpSettings s;
    s.bit_rate = t.line.rate;
    s.delay = t.line.delay;
    s.error_rate = t.line.errors;
    s.seed = t.seed;
    t.pump = start_pump(a[1], b[1], s);
    close(a[1]);
    close(b[1]);
    send_side = a[0];
    receive_side = b[0];
    if (t.line.damage != NO_DAMAGE) {
      int f[2];
      socket_pair(f, false);
      t.damage = start_damage(f[1], a[0], damage_offset(t.line.damage));
      close(f[1]);
      close(a[0]);
      send_side = f[0];
    }
  } else {
    int s[2];
    socket_pair(s, false);
    send_side = s[0];
    receive_side = s[1];
  }
  if (t.lrzsz) {
    t.receiver = start_lrzsz(receive_side, false, t.receive_dir);
    t.sender = start_lrzsz(send_side, true, t.send_dir);
  } else {
    t.receiver = fork_ours(receive_side, false, t.received_path(), t.line.rate, t.bytes);
    t.sender = fork_ours(send_side, true, t.sent_path(), t.line.rate, t.bytes);
  }
  close(send_side);
  close(receive_side);
  running.push_back(&t);
}

// Kills whatever this run started and removes its folders.
[[noreturn]] void stop_now(int sig) {
  set_ticks(0);
  for (Transfer* t : running)
    for (pid_t pid : {t->sender, t->receiver, t->pump, t->damage})
      if (pid > 0) kill(pid, SIGKILL);
  while (wait(nullptr) > 0 || errno == EINTR) {
  }
  remove_tree(bench_root);
  fprintf(stderr, "ymodem_bench: stopped by signal %d; its temporary folders are removed\n", sig);
  exit(128 + sig);
}

void finish(Transfer& t, const std::vector<uint8_t>& data) {
  t.done = true;
  std::vector<uint8_t> got = read_file(t.received_path());
  if (got.size() != t.bytes || !std::equal(got.begin(), got.end(), data.begin())) t.failed = true;
  remove_tree(t.send_dir);
  remove_tree(t.receive_dir);
  running.erase(std::find(running.begin(), running.end(), &t));
}

// Waits for one child of a running transfer; false when none is left. A
// transfer past its time limit is killed and counts as failed.
bool reap_one(const std::vector<uint8_t>& data, std::vector<Transfer*>& finished) {
  if (running.empty()) return false;
  int status = 0;
  struct rusage ru;
  // The interval timer breaks the wait now and then to look at the limits.
  pid_t pid = wait4(-1, &status, 0, &ru);
  if (pid < 0) {
    if (errno != EINTR) return false;
    const double now = os_monotonic();
    for (Transfer* t : running) {
      if (now - t->start < time_limit(t->line, t->bytes)) continue;
      for (pid_t p : {t->sender, t->receiver})
        if (p > 0) kill(p, SIGKILL);
    }
    return true;
  }
  for (Transfer* t : running) {
    if (pid == t->pump || pid == t->damage) {
      (pid == t->pump ? t->pump : t->damage) = -1;
    } else if (pid == t->sender || pid == t->receiver) {
      (pid == t->sender ? t->sender : t->receiver) = -1;
      t->cpu += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) t->failed = true;
      if (++t->exits == 2) t->end = os_monotonic();
    } else {
      continue;
    }
    if (t->exits == 2 && t->pump < 0 && t->damage < 0) {
      finish(*t, data);
      finished.push_back(t);
    }
    break;
  }
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The row's noise: a byte error rate, one damaged byte, or none.
const char* noise_text(const Row& r) {
  if (r.damage == DATA_BYTE) return "data";
  if (r.damage == LEAD_BYTE) return "STX";
  if (r.errors <= 0) return "0";
  return r.errors >= 1e-3 ? "1e-3" : r.errors >= 1e-4 ? "1e-4" : "1e-5";
}

std::string row_text(const Row& r) {
  char text[64];
  snprintf(text, sizeof text, "%6u bit/s %3.0f ms %-5s %s", r.rate, r.delay * 1000, noise_text(r),
           r.small_buffer ? "4 KB" : "    ");
  return text;
}

struct RowResult {
  std::vector<double> ours, lrzsz;  // B/s of each seed; 0 = failed
  int ours_ok = 0, lrzsz_ok = 0, left = 0;
};

bool parse_count(const char* text, size_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno || !end || *end || end == text || v == 0) return false;
  out = static_cast<size_t>(v);
  return true;
}

// "1,5,22-25": the rows named, 1-based; false when the list does not parse.
bool parse_rows(const std::string& text, std::vector<bool>& rows) {
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const size_t dash = item.find('-');
    size_t first = 0, last = 0;
    if (!parse_count(item.substr(0, dash).c_str(), first)) return false;
    last = first;
    if (dash != std::string::npos && !parse_count(item.substr(dash + 1).c_str(), last)) return false;
    if (last < first || last > 1000) return false;
    if (rows.size() < last) rows.resize(last, false);
    for (size_t i = first; i <= last; ++i) rows[i - 1] = true;
    at = comma + 1;
  }
  return !rows.empty();
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    size_t n = 0;
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (a == "--full") {
      o.full = true;
    } else if (a == "--cpu-only") {
      o.cpu_only = true;
    } else if (a == "--rows" && i + 1 < argc && parse_rows(argv[i + 1], o.rows)) {
      ++i;
    } else if ((a == "--bytes" || a == "--direct-bytes" || a == "--seeds" || a == "--jobs") && i + 1 < argc &&
               parse_count(argv[i + 1], n)) {
      ++i;
      if (a == "--bytes") o.bytes = n;
      if (a == "--direct-bytes") o.direct_bytes = n;
      if (a == "--seeds") o.seeds = static_cast<int>(std::min<size_t>(n, 99));
      if (a == "--jobs") o.jobs = static_cast<int>(std::min<size_t>(n, 1000));
    } else {
      fprintf(stderr, "ymodem_bench: unknown or incomplete option '%s'\n%s", argv[i], kUsage);
      return false;
    }
  }
  if (!o.direct_bytes) o.direct_bytes = o.full ? 32u << 20 : 4u << 20;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  Options opt;
  if (!parse_options(argc, argv, opt)) return 2;
  const bool have_lrzsz = !system_program("sb").empty() && !system_program("rb").empty();
  if (!have_lrzsz) printf("lrzsz (sb/rb) is not installed: its columns stay empty\n");

  struct sigaction sa = {};
  sa.sa_handler = on_stop;  // no SA_RESTART: the waits below see EINTR
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = on_tick;
  sigaction(SIGALRM, &sa, nullptr);
  set_ticks(0.25);
  bench_root = make_temp_dir("ymodem-bench");

  // The rows asked for, each with its number in the whole table.
  std::vector<Row> rows;
  std::vector<size_t> numbers;
  if (!opt.cpu_only) {
    const std::vector<Row> every = all_rows();
    for (size_t i = 0; i < every.size(); ++i)
      if (opt.rows.empty() || (i < opt.rows.size() && opt.rows[i])) {
        rows.push_back(every[i]);
        numbers.push_back(i + 1);
      }
  }
  size_t largest = opt.direct_bytes;
  for (const Row& r : rows) largest = std::max(largest, paced_bytes(opt, r));
  const std::vector<uint8_t> data = test_data(largest);

  // Every seed of every row, ours and lrzsz side by side.
  std::vector<std::unique_ptr<Transfer>> transfers;
  std::vector<RowResult> results(rows.size());
  for (int seed = 1; seed <= opt.seeds; ++seed)
    for (size_t i = 0; i < rows.size(); ++i)
      for (bool lrzsz : {false, true}) {
        if (lrzsz && !have_lrzsz) continue;
        auto t = std::make_unique<Transfer>();
        t->row = i;
        t->lrzsz = lrzsz;
        t->line = rows[i];
        t->seed = static_cast<uint64_t>(seed);
        t->bytes = paced_bytes(opt, rows[i]);
        transfers.push_back(std::move(t));
        ++results[i].left;
      }
  if (!rows.empty())
    printf("%zu rows, %d seeds each, ours and lrzsz at once on identical lines (%zu transfers)\n", rows.size(),
           opt.seeds, transfers.size());
  const double run_start = os_monotonic();
  size_t next = 0, rows_done = 0;
  std::vector<Transfer*> finished;
  for (;;) {
    if (stop_signal) stop_now(stop_signal);
    // Pairs start together, so that both see the same moment.
    while (next < transfers.size() && running.size() + 2 <= static_cast<size_t>(opt.jobs)) {
      start_transfer(*transfers[next++], data);
      if (next < transfers.size() && transfers[next]->lrzsz) start_transfer(*transfers[next++], data);
    }
    if (!reap_one(data, finished) && next >= transfers.size()) break;
    for (Transfer* t : finished) {
      RowResult& r = results[t->row];
      (t->lrzsz ? r.lrzsz : r.ours).push_back(t->rate());
      (t->lrzsz ? r.lrzsz_ok : r.ours_ok) += t->failed ? 0 : 1;
      if (--r.left > 0) continue;
      ++rows_done;
      printf("[%2zu/%zu] %s  %7zu bytes: ours %8.1f B/s (%d/%zu ok)", rows_done, rows.size(),
             row_text(rows[t->row]).c_str(), t->bytes, median(r.ours), r.ours_ok, r.ours.size());
      if (have_lrzsz) printf(", lrzsz %8.1f B/s (%d/%zu ok)", median(r.lrzsz), r.lrzsz_ok, r.lrzsz.size());
      printf("  at %.0f s\n", os_monotonic() - run_start);
    }
    finished.clear();
  }

  if (!rows.empty()) {
    printf("\nmedians of %d seeds; limits of stop-and-wait with 1024- and 128-byte blocks (see the source)\n",
           opt.seeds);
    printf("%3s %-6s %5s %-5s %-5s %9s %7s %7s %7s %7s %9s %7s %8s %8s\n", "row", "bit/s", "delay", "error", "buf",
           "ours B/s", "of line", "lim 1K", "lim 128", "of best", "lrzsz B/s", "of line", "ours/lz", "ok o/lz");
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      const RowResult& res = results[i];
      const double line = r.rate / 10.0;
      const double ours = median(res.ours), theirs = median(res.lrzsz);
      const size_t bytes = paced_bytes(opt, r);
      const double lim_1k = stop_and_wait_limit(1024, r, bytes), lim_128 = stop_and_wait_limit(128, r, bytes);
      const double best = std::max(lim_1k, lim_128);
      printf("%3zu %-6u %3.0fms %-5s %-5s %9.1f %6.1f%% %6.1f%% %6.1f%% %6.1f%%", numbers[i], r.rate, r.delay * 1000,
             noise_text(r), r.small_buffer ? "4KB" : "-", ours, 100 * ours / line, 100 * lim_1k, 100 * lim_128,
             100 * ours / line / best);
      if (have_lrzsz) {
        printf(" %9.1f %6.1f%%", theirs, 100 * theirs / line);
        if (theirs > 0)
          printf(" %8.3f", ours / theirs);
        else
          printf(" %8s", "-");
        printf(" %4d/%-3d", res.ours_ok, res.lrzsz_ok);
      } else {
        printf(" %26s %4d", "", res.ours_ok);
      }
      printf("\n");
    }

    if (have_lrzsz && !opt.full && !opt.bytes)
      printf("(lrzsz spends about 2 s of each file in its batch start and end: a large share of these small files)\n");
  }

  // One run at a time, ours and lrzsz in turn, so that each has the
  // processor to itself; the ratio is taken pair by pair.
  printf("\nunpaced socket pair, %zu bytes, %d runs of each in turn:\n", opt.direct_bytes, direct_runs(opt));
  std::vector<double> cpu_ours, cpu_theirs, ratios, speed_ours, speed_theirs;
  Row direct{0, 0, 0, false};
  for (int run = 0; run < direct_runs(opt); ++run) {
    double pair_cpu[2] = {0, 0};
    for (bool lrzsz : {false, true}) {
      if (lrzsz && !have_lrzsz) continue;
      Transfer t;
      t.row = 999;
      t.lrzsz = lrzsz;
      t.line = direct;
      t.paced = false;
      t.seed = static_cast<uint64_t>(run);
      t.bytes = opt.direct_bytes;
      start_transfer(t, data);
      while (!t.done) {
        if (stop_signal) stop_now(stop_signal);
        reap_one(data, finished);
      }
      finished.clear();
      const double mib = t.bytes / 1048576.0;
      pair_cpu[lrzsz] = t.cpu / mib;
      (lrzsz ? cpu_theirs : cpu_ours).push_back(t.cpu / mib);
      (lrzsz ? speed_theirs : speed_ours).push_back(mib / (t.end - t.start));
      printf("  %-6s %8.2f MiB/s  %8.4f CPU s/MiB%s\n", lrzsz ? "lrzsz" : "ours", mib / (t.end - t.start), t.cpu / mib,
             t.failed ? "  FAILED" : "");
    }
    if (pair_cpu[1] > 0) ratios.push_back(pair_cpu[0] / pair_cpu[1]);
  }
  printf("  medians: ours %.2f MiB/s %.4f CPU s/MiB", median(speed_ours), median(cpu_ours));
  if (have_lrzsz)
    printf(", lrzsz %.2f MiB/s %.4f CPU s/MiB; CPU ours/lrzsz %.3f (median of the pairs)", median(speed_theirs),
           median(cpu_theirs), median(ratios));
  printf("\n");
  remove_tree(bench_root);
  return 0;
}
