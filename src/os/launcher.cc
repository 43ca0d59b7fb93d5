#include "os/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "os/dos_file.h"
#include "os/idle.h"
#include "os/os_clock.h"

extern char** environ;

namespace {

bool has_extension(const std::string& name) {
  size_t slash = name.find_last_of("/\\:");
  size_t dot = name.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

bool has_directory(const std::string& name) {
  return name.find_first_of("/\\") != std::string::npos || (name.size() > 1 && name[1] == ':');
}

// The name with the extensions the lookup tries, in order. A Linux program
// has no extension, so the bare name is tried last.
std::vector<std::string> candidates(const std::string& name) {
  if (has_extension(name)) return {name};
  return {name + ".com", name + ".exe", name};
}

std::string first_existing(const std::string& dir, const std::string& name) {
  for (const std::string& c : candidates(name)) {
    std::string p = dir.empty() ? c : dir + (dir.back() == '/' || dir.back() == '\\' ? "" : "/") + c;
    if (dos_file_exists(p)) return host_path(p);
  }
  return "";
}

// The highest descriptor a child may have inherited, for the fallback that
// marks them one by one where close_range is missing.
int highest_descriptor() {
  struct rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 65536) return 65535;
  return static_cast<int>(r.rlim_cur) - 1;
}

// Tells the parent why the child could not run the program, and ends it.
[[noreturn]] void report_failure(int report_fd) {
  int e = errno;
  ssize_t ignored = write(report_fd, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

// The program's environment with `extras` put over it.
std::vector<std::string> child_environment(const std::vector<std::string>& extras) {
  std::vector<std::string> out;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& extra : extras) replaced = replaced || name_of(extra) == name_of(entry);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extras.begin(), extras.end());
  return out;
}

// The size limit as the child gets it: RLIMIT_FSIZE, and no core file, since
// SIGXFSZ would otherwise leave one beside the file it cut short.
struct FileLimit {
  bool set = false;
  struct rlimit size {};
};

FileLimit file_limit(int64_t bytes) {
  FileLimit l;
  if (bytes < 0) return l;
  l.set = true;
  l.size.rlim_cur = l.size.rlim_max = static_cast<rlim_t>(bytes);
  return l;
}

// In the child between fork and exec: only async-signal-safe calls. The
// sources are first copied above 2, so that putting one in place never
// overwrites another that is still to be placed.
[[noreturn]] void start_child(const char* path, char* const* argv, char* const* envp, const FileLimit& limit,
                              const SpawnStdio& stdio, int report_fd, int highest_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (limit.set) {
    const struct rlimit no_core {};
    signal(SIGXFSZ, SIG_DFL);
    if (setrlimit(RLIMIT_FSIZE, &limit.size) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0) report_failure(report_fd);
  }
  int source[3] = {stdio.in, stdio.out, stdio.err};
  for (int& fd : source)
    if (fd >= 0 && (fd = fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) report_failure(report_fd);
  for (int target = 0; target < 3; ++target)
    if (source[target] >= 0 && dup2(source[target], target) < 0) report_failure(report_fd);
  // A child reads and writes its standard input and output blocking, as
  // every program expects: a line handed down non-blocking (a connection a
  // door accepted so, a descriptor inetd passed on) would have it read
  // EAGAIN and give up. The mode is shared with this program, whose reads of
  // a socket line carry their own flags and which makes a line of another
  // kind non-blocking again when it takes the line back.
  for (int target = 0; target < 2; ++target) {
    const int flags = source[target] >= 0 ? fcntl(target, F_GETFL) : -1;
    if (flags >= 0 && (flags & O_NONBLOCK) && fcntl(target, F_SETFL, flags & ~O_NONBLOCK) != 0)
      report_failure(report_fd);
  }
  // The line, the program's files and sockets stay with the program: a child
  // that outlived it must not keep a connection or a lock alive.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd <= highest_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  execve(path, argv, envp);
  report_failure(report_fd);
}

// Waits for `pid` to end, at most `seconds` (below 0: no limit); true with
// its wait status when it ended. The wait sleeps on the child's process
// descriptor; where the kernel has none, it looks every 50 ms.
bool wait_for(pid_t pid, double seconds, int& status) {
  if (seconds < 0 && !idle_work_waiting()) {
    pid_t waited;
    do {
      waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) status = -1;
    return true;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const double until = seconds < 0 ? HUGE_VAL : os_monotonic() + seconds;
  bool ended = false;
  for (;;) {
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid || (waited < 0 && errno != EINTR)) {
      if (waited < 0) status = -1;
      ended = true;
      break;
    }
    const double left = until - os_monotonic();
    if (left <= 0) break;
    // The child's end, and the work of the layers above (idle.h) meanwhile.
    pollfd p[2] = {{pidfd, POLLIN, 0}, {idle_work.fd, POLLIN, 0}};
    const int work = idle_work.run && idle_work.fd >= 0 ? 1 : 0;
    const double wait = idle_work_cap(std::min(left, pidfd >= 0 ? 3600.0 : 0.05));
    const int r = poll(pidfd >= 0 ? p : p + 1, static_cast<nfds_t>((pidfd >= 0 ? 1 : 0) + work),
                       static_cast<int>(std::ceil(wait * 1000)));
    idle_work_check(work && r > 0 && p[1].revents);
  }
  if (pidfd >= 0) close(pidfd);
  return ended;
}

// The exit word of a wait status, -1 for a child that could not be waited for.
int16_t word_of(int status) { return status == -1 ? -1 : exit_word(status); }

}  // namespace

std::string own_program_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  buf[n] = '\0';
  std::string p = buf;
  return p.substr(0, p.find_last_of('/') + 1);
}

std::string find_program(const std::string& program) {
  if (program.empty()) return "";
  std::string found = first_existing("", program);
  if (!found.empty() || has_directory(program) || program[0] == '/' || program[0] == '\\') return found;
  const char* path = getenv("PATH");
  if (!path) return "";
  // DOS separated PATH entries with ';', Linux with ':'; both are accepted.
  std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find_first_of(":;", start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      found = first_existing(dir, program);
      if (!found.empty()) return found;
    }
    start = end + 1;
  }
  return "";
}

int16_t exit_word(int wait_status) {
  if (WIFEXITED(wait_status)) return static_cast<int16_t>(WEXITSTATUS(wait_status) & 0xFF);
  if (!WIFSIGNALED(wait_status)) return static_cast<int16_t>(0x0200 | 0xFF);
  const int sig = WTERMSIG(wait_status);
  const int how = sig == SIGINT ? 0x0100 : 0x0200;
  return static_cast<int16_t>(how | ((128 + sig) & 0xFF));
}

int16_t spawn_wait(const std::string& program, const std::vector<std::string>& arguments, const SpawnStdio& stdio,
                   const SpawnLaunch& launch) {
  const pid_t pid = spawn_start(program, arguments, stdio, launch);
  if (pid < 0) return -1;
  return spawn_finish(pid, launch.time_limit);
}

pid_t spawn_start(const std::string& program, const std::vector<std::string>& arguments, const SpawnStdio& stdio) {
  return spawn_start(program, arguments, stdio, SpawnLaunch{});
}

pid_t spawn_start(const std::string& program, const std::vector<std::string>& arguments, const SpawnStdio& stdio,
                  const SpawnLaunch& launch) {
  const std::string path = find_program(program);
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<std::string> words = arguments.empty() ? std::vector<std::string>{program} : arguments;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment(launch.environment);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const FileLimit limit = file_limit(launch.file_size_limit);
  const int highest_fd = highest_descriptor();

  // A close-on-exec pipe tells a failed exec (the child writes its errno)
  // from a program that ran (the pipe closes with nothing in it), so that
  // -1 is never confused with a program's own exit code 127 or 255.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close(report[0]);
    close(report[1]);
    errno = e;
    return -1;
  }
  if (pid == 0) start_child(path.c_str(), argv.data(), envp.data(), limit, stdio, report[1], highest_fd);
  close(report[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    wait_for(pid, -1, status);
    errno = child_errno;
    return -1;
  }
  return pid;
}

int16_t spawn_finish(pid_t pid, double seconds) {
  int status = 0;
  if (wait_for(pid, seconds > 0 ? seconds : -1, status)) return word_of(status);
  return spawn_end(pid);
}

int16_t spawn_end(pid_t pid) {
  int status = 0;
  kill(pid, SIGTERM);
  int last = SIGTERM;
  if (!wait_for(pid, kSpawnTermSeconds, status)) {
    kill(pid, SIGKILL);
    last = SIGKILL;
    wait_for(pid, -1, status);
  }
  if (status == -1) return -1;
  // Ended by us: a child that caught the signal and exited 0 did not succeed.
  return exit_word(WIFSIGNALED(status) ? status : last);
}
