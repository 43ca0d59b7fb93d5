#include "support/os/process_state.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "os/console.h"
#include "os/dos_file.h"
#include "os/idle.h"
#include "os/launcher.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "os/stop_signals.h"
#include "os/terminal.h"
#include "os/timing.h"

extern char** environ;

namespace {

// Every global of the os layer. A module that gains one adds it here, so
// that no test sees what an earlier test left in it.
auto globals() {
  return std::tie(console_out_fd, console_utf8, console_capture, console_terminal, console_cursor, dos_open_calls,
                  idle_line_fd, idle_line_buffered, idle_memory, idle_work, keyboard_fd, line_driver,
                  line_hangup_signalled, os_clock_offset, multitask_flags, stop_line);
}
SavedGlobals<decltype(globals())> saved;

void remember() { saved.take(globals()); }
// A line the driver opened itself (its output goes, it is closed;
// descriptors a test handed in are the test's own, and may be closed
// already), and the terminal's mode.
void release() {
  if (line_driver.own_fds) line_exit();
  keyboard_reset();
}
void reset() { saved.put_back(globals()); }

struct Process {
  std::string dir;
  std::map<std::string, std::string> environment;
  mode_t umask = 022;
  struct sigaction actions[NSIG] = {};
  bool action_known[NSIG] = {};
  sigset_t mask;
  struct rlimit limits[RLIM_NLIMITS] = {};
};
Process* initial = nullptr;

std::map<std::string, std::string> environment_now() {
  std::map<std::string, std::string> out;
  for (char** e = environ; *e; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq) out[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  return out;
}

void put_environment_back(const std::map<std::string, std::string>& wanted) {
  for (const auto& [name, value] : environment_now())
    if (!wanted.count(name)) unsetenv(name.c_str());
  for (const auto& [name, value] : wanted) {
    const char* now = getenv(name.c_str());
    if (!now || value != now) setenv(name.c_str(), value.c_str(), 1);
  }
}

}  // namespace

const LayerGlobals os_globals = {nullptr, remember, release, reset};

void remember_process_state(const LayerGlobals& top) {
  for (const LayerGlobals* l = &top; l; l = l->below) l->remember();
  if (!initial) initial = new Process;
  Process& p = *initial;
  p.dir = std::filesystem::current_path().string();
  p.environment = environment_now();
  p.umask = umask(022);
  umask(p.umask);
  for (int sig = 1; sig < NSIG; ++sig) p.action_known[sig] = sigaction(sig, nullptr, &p.actions[sig]) == 0;
  sigprocmask(SIG_SETMASK, nullptr, &p.mask);
  for (int r = 0; r < RLIM_NLIMITS; ++r) getrlimit(static_cast<__rlimit_resource>(r), &p.limits[r]);
}

void reset_process_state(const LayerGlobals& top) {
  if (!initial) remember_process_state(top);
  const Process& p = *initial;
  // What a test left held, in every layer, before any global is put back.
  for (const LayerGlobals* l = &top; l; l = l->below) l->release();
  for (const LayerGlobals* l = &top; l; l = l->below) l->reset();
  for (int sig = 1; sig < NSIG; ++sig)
    if (p.action_known[sig] && sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &p.actions[sig], nullptr);
  sigprocmask(SIG_SETMASK, &p.mask, nullptr);
  for (int r = 0; r < RLIM_NLIMITS; ++r) {
    struct rlimit now;
    const auto resource = static_cast<__rlimit_resource>(r);
    if (getrlimit(resource, &now) == 0 && now.rlim_cur != p.limits[r].rlim_cur) {
      now.rlim_cur = std::min(p.limits[r].rlim_cur, now.rlim_max);
      setrlimit(resource, &now);
    }
  }
  umask(p.umask);
  put_environment_back(p.environment);
  tzset();  // a test's TZ does not outlive it in the local-time calls
  if (chdir(p.dir.c_str()) != 0) abort();
}
