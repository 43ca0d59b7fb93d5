// How much processor a waiting relayer uses, as a share of one core over the
// whole of each wait. First the waits of the program in this process, on a
// silent line (a socket whose far end stays open and says nothing): the plain
// delays, the Y-modem's waits for a block and for a byte inside one, and a
// login loop. Then a whole relayer on the answer side of a silent line, from
// its start to its exit when the partner never answers (the full 20-second
// handshake wait), its processor time taken from the kernel: over the wait
// itself, and from start to exit with its start-up and its books.
//
//   idle_bench                   each wait once, about a minute
//   idle_bench --full            each wait here repeated to about 30 s, the relayer 3 times
//   idle_bench --relayer PATH    another relayer than the one built here
//   idle_bench --help            the options
//
// SIGINT and SIGTERM end the relayer and remove the bench's folder.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "bench_run.h"
#include "line/block_layer.h"
#include "line/serial_port.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "os/timing.h"
#include "state/call_state.h"
#include "support/call/lab_call.h"
#include "support/link/front_door.h"
#include "support/os/process.h"

namespace {

double cpu_seconds(int who) {
  struct rusage ru;
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

void show(const char* what, double wall, double cpu) {
  bench::hold_if_stopping();  // a wait cut short by a stop is no figure
  printf("%-52s wall %6.2f s  cpu %8.5f s  = %6.3f %% of a core\n", what, wall, cpu, 100.0 * cpu / wall);
}

// One row: `wait` `times` times over, the figures over all of them.
void measure(const char* what, int times, const std::function<void()>& wait) {
  double c0 = cpu_seconds(RUSAGE_SELF), w0 = os_monotonic();
  for (int i = 0; i < times; ++i) wait();
  std::string name = times > 1 ? std::string(what) + " x" + std::to_string(times) : what;
  show(name.c_str(), os_monotonic() - w0, cpu_seconds(RUSAGE_SELF) - c0);
}

// This process's COM1 on a socket whose far end (returned) stays silent.
int open_silent_line() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  setenv("QUOR_COM1", ("fd:" + std::to_string(sv[0])).c_str(), 1);
  call = {};
  port = {};
  line_driver = {};
  call.calling_out = 1;
  com_open(1);
  return sv[1];
}

// The processor time a running child has used so far; -1 when unknown.
double child_cpu_seconds(int pid) {
  clockid_t id;
  struct timespec ts;
  if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Reads the silent side of the line until something comes (`until_end`
// false) or the line ends (true).
void read_line(int fd, bool until_end) {
  char buf[256];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0 || !until_end) return;
  }
}

struct RelayerTimes {
  bool ok = false;
  double wait_wall = 0, wait_cpu = 0;  // over its handshake wait
  double wall = 0, cpu = 0;            // from its start to its exit
};

// A whole answering relayer on a silent line: over its handshake wait (from
// its first NET_IDENT to the hang-up when no answer came) and from its start
// to its exit, start-up and books included.
RelayerTimes answering_relayer(const std::string& relayer, const std::string& root) {
  RelayerTimes t;
  LabPair pair = lab_sample_pair(root);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return t;
  ChildLaunch launch;
  launch.argv = {relayer};
  launch.cwd = pair.answer.root;
  launch.stdout_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  launch.stderr_fd = launch.stdout_fd;
  double w0 = os_monotonic();
  int capture = -1;
  int pid = start_on_line(launch, sv[0], &capture);
  close(sv[0]);
  if (pid < 0) return t;
  read_line(sv[1], false);
  double wait_w0 = os_monotonic(), wait_c0 = child_cpu_seconds(pid);
  read_line(sv[1], true);
  double wait_w1 = os_monotonic(), wait_c1 = child_cpu_seconds(pid);
  int status = 0;
  struct rusage ru = {};
  wait4(pid, &status, 0, &ru);
  bench::hold_if_stopping();
  t.wall = os_monotonic() - w0;
  close(sv[1]);
  close(launch.stdout_fd);
  if (capture >= 0) close(capture);
  t.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  t.wait_wall = wait_w1 - wait_w0;
  t.wait_cpu = wait_c1 - wait_c0;
  // A relayer that never got to its wait (a wrong program, say) says nothing worth showing.
  t.ok = WIFEXITED(status) && wait_c0 >= 0 && wait_c1 >= 0 && t.wait_wall > 1;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = "idle_bench";
  bool full = false;
  std::string relayer = RELAYER_BIN;
  int code = bench::parse_args(
      argc, argv, program, "each wait once: about a minute",
      {{"--full", nullptr, nullptr, &full,
        "each wait here repeated to about 30 s, the relayer 3 times: about 4 minutes"},
       {"--relayer", "PATH", &relayer, nullptr, "the relayer to measure (default: the one built with the bench)"}});
  if (code >= 0) return code;
  if (!bench::runnable(program, relayer)) return 2;
  const std::string root = bench::start("idle-bench");
  // The waits here are a few seconds each and cost some tens of microseconds;
  // --full repeats them to about 30 s each, so that the sums stand further
  // above the grain of the processor clock.
  const int five = full ? 6 : 1, ten = full ? 3 : 1, six = full ? 5 : 1, relayer_runs = full ? 3 : 1;
  printf("processor use while waiting, each row shown when it is over: about %d s\n", full ? 230 : 55);
  int far = open_silent_line();
  if (far < 0) {
    bench::finish();
    return 1;
  }
  measure("delay_seconds(5)", five, [] { delay_seconds(5.0); });
  measure("wait_ticks(91)", five, [] { wait_ticks(91); });
  measure("receive_block: the 10 s wait for a block", ten, [] {
    uint8_t buffer[1024], number = 0;
    receive_block(buffer, number, 1);
  });
  measure("block_read_byte: the 5 s wait inside a block", five, [] {
    uint16_t timed_out = 0;
    block_read_byte(timed_out);
  });
  measure("a login loop: wait_for_input to a 6 s deadline", six, [] {
    double start = time_now();
    while (seconds_since(start) < 6.0) wait_for_input(seconds_left(start, 6.0));
  });
  com_close();
  close(far);

  RelayerTimes sum;
  int good = 0;
  for (int i = 0; i < relayer_runs; ++i) {
    RelayerTimes t = answering_relayer(relayer, root + "run" + std::to_string(i) + "/");
    if (!t.ok) {
      fprintf(stderr, "%s: relayer run %d did not wait for its partner\n", program, i + 1);
      continue;
    }
    ++good;
    sum.wait_wall += t.wait_wall;
    sum.wait_cpu += t.wait_cpu;
    sum.wall += t.wall;
    sum.cpu += t.cpu;
  }
  std::string runs = relayer_runs > 1 ? " x" + std::to_string(good) : "";
  if (good > 0) {
    show(("answering relayer, silent partner: its whole wait" + runs).c_str(), sum.wait_wall, sum.wait_cpu);
    show(("answering relayer, silent partner: start to exit" + runs).c_str(), sum.wall, sum.cpu);
  }
  bench::finish();
  return good == relayer_runs ? 0 : 1;
}
