#include "support/link/front_door.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "link/logon_door.h"
#include "os/os_clock.h"
#include "support/os/line_pump.h"

namespace {

// Keeps what the caller typed bounded; the identification is short.
constexpr size_t kTypedKeep = 4096;

// What came from the line within a wait.
struct LineInput {
  bool stopped = false;  // the stop pipe became readable
  bool ended = false;    // the caller went away
  std::string bytes;
};

// Waits up to `seconds` for the line (or the stop pipe) and takes what came.
LineInput read_line(int line_fd, int stop_fd, double seconds) {
  LineInput in;
  struct pollfd p[2] = {{line_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  int n = poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(seconds * 1000) + 1);
  if (n <= 0) return in;
  if (stop_fd >= 0 && (p[1].revents & POLLIN)) {
    in.stopped = true;
    return in;
  }
  if (!p[0].revents) return in;
  char buf[4096];
  ssize_t got = read(line_fd, buf, sizeof buf);
  if (got > 0)
    in.bytes.assign(buf, static_cast<size_t>(got));
  else if (got == 0 || (errno != EAGAIN && errno != EINTR))
    in.ended = true;
  return in;
}

// Logon: reads what the caller types and answers it like the BBS's logon
// screen until the identification string arrives. True when it did.
bool run_logon(int line_fd, const FrontDoorSettings& s, int stop_fd, FrontDoorReport& r) {
  LogonDoor door;
  door.unix_login = s.unix_login;
  door.prompt_after = s.prompt_after;
  std::string reply;
  logon_start(door, os_monotonic(), reply);
  for (;;) {
    if (!reply.empty() && !lab_write_all(line_fd, reply, 5)) return false;
    reply.clear();
    r.prompts = door.prompts;
    r.unix_answered = door.unix_answered;
    double left = s.ident_timeout - (os_monotonic() - door.start);
    if (left <= 0) return false;
    LineInput got = read_line(line_fd, stop_fd, left < 0.1 ? left : 0.1);
    if (got.stopped) return false;
    r.typed += got.bytes;
    if (r.typed.size() > kTypedKeep) r.typed.erase(0, r.typed.size() - kTypedKeep);
    if (logon_take(door, got.bytes.data(), got.bytes.size(), os_monotonic(), reply) == LOGON_IDENTIFIED) {
      r.unix_answered = door.unix_answered;
      return true;
    }
    if (got.ended) return false;
  }
}

}  // namespace

bool front_door_logon(int line_fd, const FrontDoorSettings& s, int stop_fd, FrontDoorReport& r) {
  return run_logon(line_fd, s, stop_fd, r);
}

std::vector<std::string> relayer_unset_env() {
  std::vector<std::string> names = {"QUOR_INSTANCE", "QUOR_NET", "BBS", "OS", "DSZLOG"};
  for (int i = 1; i <= 8; ++i) names.push_back("QUOR_COM" + std::to_string(i));
  return names;
}

int start_on_line(ChildLaunch launch, int line_fd, int* capture_fd) {
  // Our descriptors are all close-on-exec; the one copy made here is not, so
  // the child inherits the line and nothing else.
  int inherited = fcntl(line_fd, F_DUPFD, 3);
  if (inherited < 0) return -1;
  launch.env.emplace_back("QUOR_COM1", "fd:" + std::to_string(inherited));
  // Unsetting comes after setting in the child: keep what is set here.
  for (const std::string& name : relayer_unset_env()) {
    bool set_here = false;
    for (const auto& kv : launch.env) set_here = set_here || kv.first == name;
    if (!set_here) launch.unset_env.push_back(name);
  }
  int pid = start_child(launch, capture_fd);
  close(inherited);
  return pid;
}

FrontDoorReport front_door_run(int line_fd, const FrontDoorSettings& s, int stop_fd) {
  FrontDoorReport r;
  r.identified = front_door_logon(line_fd, s, stop_fd, r);
  if (r.identified) {
    ChildLaunch launch;
    launch.argv.push_back(s.relayer);
    launch.argv.insert(launch.argv.end(), s.args.begin(), s.args.end());
    launch.cwd = s.system_dir;
    launch.env = s.env;
    int capture = -1;
    int pid = start_on_line(launch, line_fd, &capture);
    r.started = pid > 0;
    if (r.started) r.answer = wait_child(pid, capture, s.relayer_timeout);
  }
  lab_close_end(line_fd);
  return r;
}
