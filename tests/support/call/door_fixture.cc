#include "support/call/door_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "os/os_clock.h"
#include "support/call/lab_call.h"
#include "support/os/files.h"
#include "support/os/process.h"

DoorNet make_door_net(const std::string& root, int n, const DoorNetSettings& s) {
  DoorNet net;
  net.root = root;
  net.hub = lab_system(root + "hub/", s.hub_node, s.net_name);
  write_system(net.hub);
  std::string hub_callout;
  std::vector<ContactEntry> hub_contacts;
  for (int i = 1; i <= n; ++i) {
    LabSystem c = lab_system(root + "c" + std::to_string(i) + "/", static_cast<uint16_t>(i), s.net_name);
    write_system(c);
    const std::string entry =
        (s.marks.empty() ? "" : " " + s.marks) + (s.passwords ? " \"LINK" + std::to_string(i) + "\"" : "") + "\r\n";
    write_file(callout_path(c), "@" + std::to_string(s.hub_node) + entry);
    if (s.packet) {
      write_file(c.networks[0].dir + "S" + std::to_string(s.hub_node) + ".net", s.packet(c.node, true));
      write_file(net.hub.networks[0].dir + "S" + std::to_string(i) + ".net", s.packet(c.node, false));
    }
    hub_callout += "@" + std::to_string(i) + entry;
    ContactEntry e;
    e.node = s.hub_node;
    write_contacts(c, {e});
    e.node = c.node;
    hub_contacts.push_back(e);
    net.callers.push_back(c);
  }
  write_file(callout_path(net.hub), hub_callout);
  write_contacts(net.hub, hub_contacts);
  return net;
}

namespace {

/// The rest of the line of `out` that starts with `lead`; empty when none does.
std::string line_after(const std::string& out, const std::string& lead) {
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    if (out.compare(at, lead.size(), lead) == 0 && end - at >= lead.size())
      return out.substr(at + lead.size(), end - at - lead.size());
    at = end + 1;
  }
  return "";
}

}  // namespace

DoorProcess start_door_process(const std::string& door_bin, const std::vector<std::string>& args,
                               const std::string& err_path, const std::string& wait_for) {
  DoorProcess d;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return d;
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ChildLaunch launch;
  launch.argv = {door_bin};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stdout_fd = out[1];
  launch.stderr_fd = err;
  int none = -1;
  d.pid = start_child(launch, &none);
  close(out[1]);
  if (err >= 0) close(err);
  const double end = os_monotonic() + 10;
  for (;;) {
    const size_t at = d.out.find(wait_for);
    if (at != std::string::npos && d.out.find('\n', at) != std::string::npos) break;
    const double left = end - os_monotonic();
    if (left <= 0) break;
    struct pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    d.out.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  d.address = line_after(d.out, "listening on ");
  d.page = line_after(d.out, "status page on http://");
  if (!d.page.empty() && d.page.back() == '/') d.page.pop_back();
  return d;
}

int stop_door_process(DoorProcess& d, double timeout, int sig) {
  if (d.pid <= 0) return -1;
  if (sig) kill(d.pid, sig);
  const double end = os_monotonic() + timeout;
  int status = 0;
  while (waitpid(d.pid, &status, WNOHANG) == 0) {
    if (os_monotonic() > end) {
      kill(d.pid, SIGKILL);
      waitpid(d.pid, &status, 0);
      d.pid = -1;
      return -1;
    }
    os_sleep(0.02);
  }
  d.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
