#include "transfer/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/dos_file.h"

uint16_t spawn_memory_needed = 0;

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

// In the child between fork and exec: only async-signal-safe calls. The
// sources are first copied above 2, so that putting one in place never
// overwrites another that is still to be placed.
[[noreturn]] void start_child(const char* path, char* const* argv, const SpawnStdio& stdio, int report_fd,
                              int highest_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int source[3] = {stdio.in, stdio.out, stdio.err};
  for (int& fd : source)
    if (fd >= 0 && (fd = fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) report_failure(report_fd);
  for (int target = 0; target < 3; ++target)
    if (source[target] >= 0 && dup2(source[target], target) < 0) report_failure(report_fd);
  // The line, the program's files and sockets stay with the program: a child
  // that outlived it must not keep a connection or a lock alive.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd <= highest_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  execv(path, argv);
  report_failure(report_fd);
}

}  // namespace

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

int16_t spawn_wait(const std::string& program, const std::vector<std::string>& arguments, const SpawnStdio& stdio) {
  const std::string path = find_program(program);
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<std::string> words = arguments.empty() ? std::vector<std::string>{program} : arguments;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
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
  if (pid == 0) start_child(path.c_str(), argv.data(), stdio, report[1], highest_fd);
  close(report[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    errno = child_errno;
    return -1;
  }
  if (waited < 0) return -1;
  return exit_word(status);
}
