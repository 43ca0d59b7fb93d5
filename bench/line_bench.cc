// What the telnet: line costs against tcp:: a packet moved by the program's
// own Y-modem from a sender whose line is telnet:127.0.0.1:PORT (or
// tcp:127.0.0.1:PORT) to a receiver behind the server, unpaced and on a lab
// line of 115200 bit/s. Both kinds take the same way (sender, server thread,
// line pump, receiver) with the same copies and calls; only the codec steps
// in the sender's line and in the server differ. The server plays the telnet
// server's part with the program's codec in its server role (BINARY both
// ways). The kinds run in turn, taking turns at going first; printed are the
// medians, telnet's share of tcp's by the medians, by the median of each
// run's pair and by the best runs (the last two steadier on a busy machine),
// and the median processor seconds of the sender and the server, the two
// parts where the kinds differ.
//
//   line_bench [--full] [--bytes N] [--runs N] [--unpaced]
//     quick: 1 MB unpaced, 64 KB paced; --full: 1 MB paced too; --bytes: the
//     unpaced packet's size; --runs: runs of each (3); --unpaced: no paced row
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "line/serial_port.h"
#include "line/telnet_codec.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/netfiles/system_tree.h"
#include "support/os/line_pump.h"
#include "support/os/process.h"
#include "transfer/ymodem_receive.h"
#include "transfer/ymodem_send.h"

namespace {

std::vector<std::string> temp_dirs;

void remove_temp_dirs() {
  for (const std::string& d : temp_dirs) remove_tree(d);
  temp_dirs.clear();
}

void on_signal(int sig) {
  remove_temp_dirs();
  signal(sig, SIG_DFL);
  raise(sig);
}

std::vector<uint8_t> test_data(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 4321;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// The program's side in a forked child, its line named by `line`.
pid_t fork_ours(const std::string& line, bool sending, const std::string& path, size_t bytes) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Named for a profile: "send-telnet", "send-tcp", "receive".
  const std::string name = sending ? "send-" + line.substr(0, line.find(':')) : "receive";
  prctl(PR_SET_NAME, name.c_str());
  const int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  setenv("QUOR_COM1", line.c_str(), 1);
  call = {};
  port = {};
  line_driver = {};
  call.calling_out = 1;
  call.receive_size = static_cast<int32_t>(bytes);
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

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

double cpu_seconds(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The server: takes one connection on `listen_fd` and carries it to `mid`,
// through the telnet codec or as it is; its processor seconds in `cpu`.
void serve(int listen_fd, int mid, bool telnet, double* cpu) {
  pthread_setname_np(pthread_self(), telnet ? "serve-telnet" : "serve-tcp");
  struct rusage u0 = {}, u1 = {};
  getrusage(RUSAGE_THREAD, &u0);
  const int conn = accept(listen_fd, nullptr, nullptr);
  if (conn < 0) return;
  int one = 1;
  setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  TelnetCodec tc;
  if (telnet) {
    const std::vector<uint8_t> hello = telnet_codec_start(tc, TELNET_SERVER);
    write_all(conn, hello.data(), hello.size());
  }
  std::vector<uint8_t> data, reply;
  uint8_t buf[16384];
  for (;;) {
    struct pollfd p[2] = {{conn, POLLIN, 0}, {mid, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[0].revents) {
      const ssize_t r = recv(conn, buf, sizeof buf, 0);
      if (r <= 0) break;
      data.clear();
      reply.clear();
      if (telnet)
        telnet_decode(tc, buf, static_cast<size_t>(r), data, reply);
      else
        data.assign(buf, buf + r);
      if (!write_all(mid, data.data(), data.size()) || !write_all(conn, reply.data(), reply.size())) break;
    }
    if (p[1].revents) {
      const ssize_t r = recv(mid, buf, sizeof buf, 0);
      if (r <= 0) break;
      data.clear();
      if (telnet)
        telnet_encode(tc, buf, static_cast<size_t>(r), data);
      else
        data.assign(buf, buf + r);
      if (!write_all(conn, data.data(), data.size())) break;
    }
  }
  close(conn);
  close(mid);
  getrusage(RUSAGE_THREAD, &u1);
  *cpu = cpu_seconds(u1) - cpu_seconds(u0);
}

int listen_local(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    perror("line_bench: listen");
    exit(1);
  }
  port = ntohs(a.sin_port);
  return fd;
}

// One transfer; its seconds, or -1 when it failed. `cpu`: the processor
// seconds of the two parts where the kinds differ, the sender and the server.
double transfer(bool telnet, uint32_t rate, const std::vector<uint8_t>& data, double& cpu) {
  const std::string dir = make_temp_dir("line-bench");
  temp_dirs.push_back(dir);
  write_file(dir + "out", data);
  int port = 0;
  const int listen_fd = listen_local(port);
  int mid[2], far[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mid) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, far) != 0) {
    perror("line_bench: socketpair");
    exit(1);
  }
  const double start = os_monotonic();
  // Both children first: none is forked from a process with threads.
  const pid_t receiver = fork_ours("fd:" + std::to_string(far[1]), false, dir + "in", data.size());
  close(far[1]);
  const pid_t sender = fork_ours((telnet ? "telnet:127.0.0.1:" : "tcp:127.0.0.1:") + std::to_string(port), true,
                                 dir + "out", data.size());
  double server_cpu = 0;
  std::thread server(serve, listen_fd, mid[0], telnet, &server_cpu);
  LinePump pump;
  PumpSettings s;
  s.bit_rate = rate;
  if (!pump_start(pump, mid[1], far[0], s)) {
    fprintf(stderr, "line_bench: the line pump did not start\n");
    exit(1);
  }
  bool ok = true;
  double end = start;
  cpu = 0;
  for (pid_t pid : {sender, receiver}) {
    int status = 0;
    struct rusage u = {};
    wait4(pid, &status, 0, &u);
    if (pid == sender) cpu += cpu_seconds(u);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    end = os_monotonic();
  }
  pump_stop(pump);
  server.join();
  cpu += server_cpu;
  close(listen_fd);
  ok = ok && read_file(dir + "in") == data;
  remove_tree(dir);
  temp_dirs.pop_back();
  return ok ? end - start : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool full = false;
  size_t unpaced_bytes = 1048576;
  int runs = 3;
  bool unpaced_only = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--full") == 0) {
      full = true;
    } else if (strcmp(argv[i], "--bytes") == 0 && i + 1 < argc) {
      unpaced_bytes = strtoul(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, atoi(argv[++i]));
    } else if (strcmp(argv[i], "--unpaced") == 0) {
      unpaced_only = true;
    } else {
      printf(
          "usage: line_bench [--full] [--bytes N] [--runs N] [--unpaced]\n"
          "  a packet by the own Y-modem over telnet: and over tcp: to 127.0.0.1,\n"
          "  unpaced and at 115200 bit/s, the two kinds in turn; medians.\n"
          "  quick (default): 1 MB unpaced, 64 KB paced; --full: 1 MB paced too;\n"
          "  --bytes N: the unpaced packet's size; --runs N: runs of each (3);\n"
          "  --unpaced: the unpaced row only\n");
      return strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);
  struct Row {
    uint32_t rate;
    size_t bytes;
  };
  const Row rows[] = {{0, unpaced_bytes}, {115200, full ? 1048576u : 65536u}};
  printf("%-8s %9s %10s %10s %9s %9s %9s %7s %7s\n", "bit/s", "bytes", "tcp: s", "telnet: s", "telnet/tcp", "paired",
         "best", "tcp cpu", "tel cpu");
  for (const Row& row : rows) {
    if (unpaced_only && row.rate) continue;
    const std::vector<uint8_t> data = test_data(row.bytes);
    std::vector<double> tcp, telnet, pairs, tcp_cpu, telnet_cpu;
    bool failed = false;
    for (int i = 0; i < runs; ++i) {
      // The kinds take turns at going first, so that neither always meets
      // the machine as the other left it.
      double s[2] = {0, 0}, c[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        const bool t = (k == 1) != (i % 2 == 1);
        s[t] = transfer(t, row.rate, data, c[t]);
        failed = failed || s[t] < 0;
      }
      tcp.push_back(s[0]);
      telnet.push_back(s[1]);
      pairs.push_back(s[1] / s[0]);
      tcp_cpu.push_back(c[0]);
      telnet_cpu.push_back(c[1]);
    }
    const double a = median(tcp), b = median(telnet);
    const double best = *std::min_element(telnet.begin(), telnet.end()) / *std::min_element(tcp.begin(), tcp.end());
    printf("%-8s %9zu %10.3f %10.3f %8.2f%% %8.2f%% %8.2f%% %7.3f %7.3f%s\n",
           row.rate ? std::to_string(row.rate).c_str() : "unpaced", row.bytes, a, b, 100.0 * b / a,
           100.0 * median(pairs), 100.0 * best, median(tcp_cpu), median(telnet_cpu), failed ? "  FAILED" : "");
  }
  remove_temp_dirs();
  return 0;
}
