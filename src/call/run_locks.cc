#include "call/run_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netfiles/network_table.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/exit.h"
#include "state/call_state.h"

namespace {

int instance_fd = -1;
int partner_fd = -1;
std::string partner_file;

// Keeps a lock's descriptor above the standard three (a run started
// without them must not read its keyboard from a lock file) and out of
// every child.
int kept_high(int fd) {
  if (fd < 0 || fd > 2) {
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return high;
}

// A lock file, made when missing, opened without following a link.
int open_lock_file(const std::string& name) {
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  // One that another user made may still be locked through reading.
  if (fd < 0 && errno == EACCES) fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  return kept_high(fd);
}

// The descriptor the door handed down, when it is this instance's lock
// file and its lock is ours to have; -1 otherwise (and it is left alone).
int inherited_lock(const std::string& name) {
  const char* v = getenv(kLockFdVariable);
  if (!v) return -1;
  char* end = nullptr;
  errno = 0;
  const long fd = strtol(v, &end, 10);
  unsetenv(kLockFdVariable);  // not handed further down
  if (errno != 0 || end == v || *end != '\0' || fd < 3 || fd > 1 << 20) return -1;
  struct stat held, named;
  if (fstat(static_cast<int>(fd), &held) != 0 || lstat(name.c_str(), &named) != 0 || !S_ISREG(held.st_mode) ||
      !S_ISREG(named.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return -1;
  if (flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) != 0) return -1;
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

}  // namespace

std::string instance_lock_name(int instance) {
  char name[32];
  snprintf(name, sizeof name, "relayer-door.%03d.lock", instance);
  return name;
}

int lock_instance(int instance) {
  const int fd = open_lock_file(instance_lock_name(instance));
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    close(fd);
    errno = why;
    return -1;
  }
  return fd;
}

void take_instance_lock() {
  if (instance_fd >= 0) return;
  const std::string name = instance_lock_name(call.instance_number);
  instance_fd = inherited_lock(name);
  if (instance_fd >= 0) return;
  instance_fd = lock_instance(call.instance_number);
  if (instance_fd >= 0) return;
  if (errno == EWOULDBLOCK) {
    con_printf("Instance %d is in a call already: nothing done; call again when it ends, or on another instance.\n",
               call.instance_number);
    program_exit(kBusyExitCode);
  }
  con_printf("Cannot lock instance %d (%s: %s): nothing done.\n", call.instance_number, name.c_str(), strerror(errno));
  program_exit(255);
}

int take_partner_lock(uint16_t node) {
  const std::string name = networks.current_net_dir + "relayer-busy." + std::to_string(node) + ".lock";
  if (partner_fd >= 0 && partner_file == name) return 1;
  const int fd = open_lock_file(host_path(name));
  if (fd < 0) return 1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    close(fd);
    return why == EWOULDBLOCK ? 0 : 1;
  }
  if (partner_fd >= 0) close(partner_fd);
  partner_fd = fd;
  partner_file = name;
  return 1;
}

void release_run_locks() {
  if (instance_fd >= 0) close(instance_fd);
  if (partner_fd >= 0) close(partner_fd);
  instance_fd = partner_fd = -1;
  partner_file.clear();
}
