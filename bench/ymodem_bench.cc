// Throughput of the program's own Y-modem on the lab line: a file moved at
// 9600, 38400 and 115200 bit/s with one-way delays of 0 and 20 ms, shown as a
// share of the line's limit (rate/10 bytes per second), against the share a
// stop-and-wait protocol with 1024-byte blocks can reach on that line, and
// against lrzsz's YMODEM-1K (sb -k / rb) on the same line in the same run.
// Then one CPU-bound run of each on an unpaced socket pair.
//
//   ymodem_bench [PACED_BYTES [DIRECT_BYTES]]   (defaults 1048576 and 33554432)
//
// The paced lines all run at the same time, so the whole run takes about as
// long as the slowest line (some 20 minutes for 1 MB at 9600 bit/s).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lab/line_pump.h"
#include "lab/process.h"
#include "lab/system_tree.h"
#include "line/serial_port.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "transfer/ymodem_receive.h"
#include "transfer/ymodem_send.h"

namespace {

std::vector<uint8_t> test_data(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// In a forked child: the line is `fd`, every other descriptor but the
// standard ones is closed, and the console goes nowhere.
void become_line_child(int fd) {
  int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  for (int i = 3; i < 1024; ++i)
    if (i != fd) close(i);
  setenv("QUOR_COM1", ("fd:" + std::to_string(fd)).c_str(), 1);
  call = {};
  port = {};
  line_driver = {};
  call.calling_out = 1;
  com_open(1);
}

pid_t fork_ours(int fd, bool sending, const std::string& path, uint32_t rate, size_t bytes) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  become_line_child(fd);
  call.connect_speed = static_cast<uint16_t>(rate);
  call.receive_size = static_cast<int32_t>(bytes);  // as the sender's header would announce it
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
  ChildSpec child;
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

// One transfer: a sender and a receiver, on a lab line or a bare socket pair.
struct Transfer {
  bool lrzsz = false;
  uint32_t rate = 0;
  double delay = 0;
  bool paced = true;
  size_t bytes = 0;
  std::string send_dir, receive_dir;
  pid_t sender = -1, receiver = -1;
  int pump_fd_a = -1, pump_fd_b = -1;
  LinePump pump;
  double start = 0, end = 0;
  int exits = 0;
  bool failed = false;
  double cpu = 0;  // both children, user + system

  std::string sent_path() const { return send_dir + "data"; }
  std::string received_path() const { return receive_dir + (lrzsz ? "data" : "in"); }
};

void socket_pair(int sv[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    perror("socketpair");
    exit(1);
  }
}

// Starts both children; on a paced line the pump starts later (start_line),
// once every child of the run exists, so that no child is forked from a
// process with pump threads.
void start_children(Transfer& t, const std::vector<uint8_t>& data) {
  t.send_dir = make_temp_dir("ymodem-bench-send");
  t.receive_dir = make_temp_dir("ymodem-bench-receive");
  write_file(t.sent_path(), std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(t.bytes)));
  int send_side = -1, receive_side = -1;
  if (t.paced) {
    int a[2], b[2];
    socket_pair(a);
    socket_pair(b);
    send_side = a[0];
    t.pump_fd_a = a[1];
    receive_side = b[0];
    t.pump_fd_b = b[1];
  } else {
    int s[2];
    socket_pair(s);
    send_side = s[0];
    receive_side = s[1];
    t.start = os_monotonic();
  }
  if (t.lrzsz) {
    t.receiver = start_lrzsz(receive_side, false, t.receive_dir);
    t.sender = start_lrzsz(send_side, true, t.send_dir);
  } else {
    t.receiver = fork_ours(receive_side, false, t.received_path(), t.rate, t.bytes);
    t.sender = fork_ours(send_side, true, t.sent_path(), t.rate, t.bytes);
  }
  close(send_side);
  close(receive_side);
}

void start_line(Transfer& t) {
  if (!t.paced) return;
  PumpSettings s;
  s.bit_rate = t.rate;
  s.delay = t.delay;
  t.start = os_monotonic();
  if (!pump_start(t.pump, t.pump_fd_a, t.pump_fd_b, s)) {
    fprintf(stderr, "ymodem_bench: the line pump did not start\n");
    exit(1);
  }
}

// Waits for every child of every transfer, noting when each transfer ended
// and what processor time its two children took.
void wait_all(std::vector<std::unique_ptr<Transfer>>& runs) {
  size_t left = 2 * runs.size();
  while (left > 0) {
    int status = 0;
    struct rusage ru;
    pid_t pid = wait4(-1, &status, 0, &ru);
    if (pid < 0) break;
    for (auto& t : runs) {
      if (pid != t->sender && pid != t->receiver) continue;
      --left;
      t->cpu += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) t->failed = true;
      if (++t->exits == 2) {
        t->end = os_monotonic();
        if (t->paced) pump_stop(t->pump);
      }
    }
  }
  for (auto& t : runs)
    if (read_file(t->sent_path()) != read_file(t->received_path())) t->failed = true;
}

double rate_of(const Transfer& t) { return t.bytes / (t.end - t.start); }

std::unique_ptr<Transfer> make_run(bool lrzsz, uint32_t rate, double delay, bool paced, size_t bytes) {
  auto t = std::make_unique<Transfer>();
  t->lrzsz = lrzsz;
  t->rate = rate;
  t->delay = delay;
  t->paced = paced;
  t->bytes = bytes;
  return t;
}

void clean_up(const std::vector<std::unique_ptr<Transfer>>& runs) {
  for (auto& t : runs) {
    remove_tree(t->send_dir);
    remove_tree(t->receive_dir);
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t paced_bytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1048576;
  size_t direct_bytes = argc > 2 ? strtoul(argv[2], nullptr, 10) : 33554432;
  bool have_lrzsz = !system_program("sb").empty() && !system_program("rb").empty();
  if (!have_lrzsz) printf("lrzsz (sb/rb) is not installed: its columns stay empty\n");
  std::vector<uint8_t> data = test_data(paced_bytes > direct_bytes ? paced_bytes : direct_bytes);

  const uint32_t rates[] = {9600, 38400, 115200};
  const double delays[] = {0.0, 0.020};
  std::vector<std::unique_ptr<Transfer>> paced;
  for (uint32_t rate : rates)
    for (double delay : delays)
      for (bool lrzsz : {false, true})
        if (!lrzsz || have_lrzsz) paced.push_back(make_run(lrzsz, rate, delay, true, paced_bytes));
  printf("moving %zu bytes over %zu lab lines at once ...\n", paced_bytes, paced.size());
  fflush(stdout);
  for (auto& t : paced) start_children(*t, data);
  for (auto& t : paced) start_line(*t);
  wait_all(paced);

  printf("\n%-8s %6s %10s %8s %8s %10s %10s %11s\n", "bit/s", "delay", "ours B/s", "of line", "bound", "of bound",
         "lrzsz B/s", "ours/lrzsz");
  for (size_t i = 0; i < paced.size(); ++i) {
    const Transfer& t = *paced[i];
    if (t.lrzsz) continue;
    const Transfer* other = (i + 1 < paced.size() && paced[i + 1]->lrzsz) ? paced[i + 1].get() : nullptr;
    double limit = t.rate / 10.0;
    double share = rate_of(t) / limit;
    double bound = 1024.0 / (1029.0 + 1.0 + 2.0 * t.delay * limit);
    printf("%-8u %4.0fms %10.1f %7.2f%% %7.2f%% %9.2f%%", t.rate, t.delay * 1000, rate_of(t), 100 * share, 100 * bound,
           100 * share / bound);
    if (other) printf(" %10.1f %10.3f", rate_of(*other), rate_of(t) / rate_of(*other));
    printf("%s%s\n", t.failed ? "  OURS FAILED" : "", other && other->failed ? "  LRZSZ FAILED" : "");
  }

  std::vector<std::unique_ptr<Transfer>> direct;
  direct.push_back(make_run(false, 0, 0, false, direct_bytes));
  if (have_lrzsz) direct.push_back(make_run(true, 0, 0, false, direct_bytes));
  // One after the other, so that each has the processor to itself.
  printf("\nunpaced socket pair, %zu bytes:\n", direct_bytes);
  for (auto& t : direct) {
    std::vector<std::unique_ptr<Transfer>> one;
    one.push_back(std::move(t));
    start_children(*one[0], data);
    wait_all(one);
    const Transfer& r = *one[0];
    double mb = r.bytes / 1048576.0;
    printf("  %-6s %8.2f MB/s  %8.4f CPU s/MB%s\n", r.lrzsz ? "lrzsz" : "ours", mb / (r.end - r.start), r.cpu / mb,
           r.failed ? "  FAILED" : "");
    clean_up(one);
  }
  clean_up(paced);
  return 0;
}
