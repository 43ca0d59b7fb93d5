#include "lab/kill_after.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/os_clock.h"
#include "support/netfiles/system_tree.h"

int kill_after_command(int argc, char** argv) {
  // kill-after SECONDS alone|group [--pid-file FILE] -- PROGRAM ARGS...
  if (argc < 6) {
    fprintf(stderr, "usage: relayer-lab kill-after SECONDS alone|group [--pid-file FILE] -- PROGRAM ARGS...\n");
    return 2;
  }
  char* end = nullptr;
  const double seconds = strtod(argv[2], &end);
  const std::string mode = argv[3];
  int at = 4;
  std::string pid_file;
  if (std::string(argv[at]) == "--pid-file" && at + 1 < argc) {
    pid_file = argv[at + 1];
    at += 2;
  }
  if (*end != '\0' || !(seconds >= 0) || (mode != "alone" && mode != "group") || at >= argc ||
      std::string(argv[at]) != "--" || at + 1 >= argc) {
    fprintf(stderr, "relayer-lab kill-after: bad arguments\n");
    return 2;
  }
  // The program leads a process group of its own, so that it can be killed
  // together with the transfer programs it starts.
  setpgid(0, 0);
  const pid_t self = getpid();
  if (!pid_file.empty()) write_file(pid_file, std::to_string(self));
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, self, 0));
  if (pidfd < 0) {
    perror("relayer-lab kill-after: pidfd_open");
    return 1;
  }
  // The killer is a grandchild, so that the program (this process after
  // exec) has no child of ours; it holds nothing but the pidfd.
  pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      if (pidfd > 0) close_range(0, static_cast<unsigned>(pidfd - 1), 0);
      close_range(static_cast<unsigned>(pidfd + 1), ~0u, 0);
      struct pollfd p = {pidfd, POLLIN, 0};
      const double until = os_monotonic() + seconds;
      for (double left = seconds; left > 0 && poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0;)
        left = until - os_monotonic();
      // Still running: the pidfd is not readable.
      if (poll(&p, 1, 0) == 0) {
        if (mode == "group")
          kill(-self, SIGKILL);
        else
          syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      }
      _exit(0);
    }
    _exit(0);
  }
  if (child > 0) waitpid(child, nullptr, 0);
  close(pidfd);
  execv(argv[at + 1], argv + at + 1);
  perror("relayer-lab kill-after: exec");
  return 127;
}
