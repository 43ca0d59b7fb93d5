#include "support/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/launcher.h"
#include "os/os_clock.h"

int start_child(const ChildLaunch& launch, int* capture_fd) {
  int pipe_fds[2] = {-1, -1};
  bool capture = launch.stdout_fd < 0 || launch.stderr_fd < 0;
  if (capture && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(127);
    int in = launch.stdin_fd >= 0 ? launch.stdin_fd : open("/dev/null", O_RDONLY);
    int out = launch.stdout_fd >= 0 ? launch.stdout_fd : pipe_fds[1];
    int err = launch.stderr_fd >= 0 ? launch.stderr_fd : pipe_fds[1];
    // dup to high numbers first so that the three targets never clobber each other.
    int tin = fcntl(in, F_DUPFD, 100), tout = fcntl(out, F_DUPFD, 100), terr = fcntl(err, F_DUPFD, 100);
    dup2(tin, 0);
    dup2(tout, 1);
    dup2(terr, 2);
    close(tin);
    close(tout);
    close(terr);
    if (launch.stdin_fd < 0) close(in);  // the /dev/null opened here
    for (const auto& k : launch.unset_env) unsetenv(k.c_str());
    for (const auto& kv : launch.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : launch.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (capture) close(pipe_fds[1]);
  *capture_fd = capture ? pipe_fds[0] : -1;
  return pid;
}

ChildResult wait_child(int pid, int capture_fd, double timeout) {
  ChildResult r;
  double deadline = os_monotonic() + timeout;
  int status = 0;
  bool exited = false;
  while (!exited) {
    if (capture_fd >= 0) {
      struct pollfd p = {capture_fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = read(capture_fd, buf, sizeof buf);
        if (n > 0)
          r.output.append(buf, static_cast<size_t>(n));
        else if (n == 0) {
          close(capture_fd);
          capture_fd = -1;
        }
      }
    } else {
      os_sleep(0.02);
    }
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) exited = true;
    if (!exited && os_monotonic() > deadline) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      exited = true;
    }
  }
  if (capture_fd >= 0) {
    // Whatever the child left in the pipe after it ended.
    fcntl(capture_fd, F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(capture_fd, buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    close(capture_fd);
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

ChildResult run_child(const ChildLaunch& launch, double timeout) {
  int cap = -1;
  int pid = start_child(launch, &cap);
  if (pid < 0) return {};
  return wait_child(pid, cap, timeout);
}

void stop_worker(std::thread& worker, int stop_pipe[2]) {
  if (worker.joinable()) {
    char byte = 1;
    if (write(stop_pipe[1], &byte, 1) < 0) {
      // The pipe cannot be full or closed while the thread runs.
    }
    worker.join();
  }
  for (int i = 0; i < 2; ++i) {
    if (stop_pipe[i] >= 0) close(stop_pipe[i]);
    stop_pipe[i] = -1;
  }
}

std::string system_program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}
