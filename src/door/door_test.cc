// relayer-door from outside: whole calls into it from relayers dialling it
// with tcp:, the login timeout, the busy line, SIGTERM with a restart, the
// inetd mode, its descriptors and children; and, in the slow tier, its load
// test. A hub system stands behind the door; caller systems each hold a
// packet for the hub while the hub holds one for each of them, and every
// packet must end delivered exactly once, byte for byte, or still waiting
// whole.
#include "door/door.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lab/lab_call.h"
#include "lab/process.h"
#include "lab/system_tree.h"
#include "link/link_strings.h"
#include "os/os_clock.h"
#include "support/test_support.h"

namespace {

constexpr uint16_t kHubNode = 200;

/// The size of the packets of the systems made after it is set (0: small).
size_t big_packets = 0;

/// The packet caller `node` holds for the hub (to_hub) or the hub for it.
std::string door_packet(uint16_t node, bool to_hub) {
  const size_t size = big_packets ? big_packets + 4099 * node : 1500 + 37 * node;
  return pattern_text(size, to_hub ? node : 1000 + node);
}

/// A hub and callers 1..n, each listing the other, each with a packet waiting.
struct DoorNet {
  std::string root;
  LabSystem hub;
  std::vector<LabSystem> callers;  // callers[i] is node i + 1
};

// `passwords`: each link has its password at both ends from the start, so
// that no call agrees a new one (a call ended in the middle of that can leave
// the two ends with different passwords, a known limit of the program).
DoorNet door_net(const std::string& root, int n, bool passwords = false) {
  DoorNet net;
  net.root = root;
  net.hub = lab_system(root + "hub/", kHubNode);
  write_system(net.hub);
  std::string hub_callout;
  std::vector<ContactEntry> hub_contacts;
  for (int i = 1; i <= n; ++i) {
    LabSystem c = lab_system(root + "c" + std::to_string(i) + "/", static_cast<uint16_t>(i));
    write_system(c);
    const std::string password = passwords ? " \"LINK" + std::to_string(i) + "\"" : "";
    write_file(callout_path(c), "@" + std::to_string(kHubNode) + password + "\r\n");
    write_file(c.networks[0].dir + "S" + std::to_string(kHubNode) + ".net", door_packet(c.node, true));
    write_file(net.hub.networks[0].dir + "S" + std::to_string(i) + ".net", door_packet(c.node, false));
    hub_callout += "@" + std::to_string(i) + password + "\r\n";
    ContactEntry e;
    e.node = kHubNode;
    write_contacts(c, {e});
    e.node = c.node;
    hub_contacts.push_back(e);
    net.callers.push_back(c);
  }
  write_file(callout_path(net.hub), hub_callout);
  write_contacts(net.hub, hub_contacts);
  return net;
}

/// How often each of the two packets of caller `node` arrived, and whether
/// it still waits; a copy that is not the packet counts as corrupt.
struct PacketFate {
  int delivered = 0;
  bool waiting = false;
  int corrupt = 0;
};

PacketFate packet_fate(const std::string& outbound, const std::string& packet, const std::string& far_net) {
  PacketFate f;
  std::vector<uint8_t> now = read_file(outbound);
  if (!now.empty() || access(outbound.c_str(), F_OK) == 0) {
    f.waiting = std::string(now.begin(), now.end()) == packet;
    if (!f.waiting) ++f.corrupt;
  }
  for (const FiledPacket& p : filed_packets(far_net))
    if (p.packet == packet) ++f.delivered;
  return f;
}

/// Caller `i` (0-based): its packet to the hub, and the hub's to it.
std::pair<PacketFate, PacketFate> fates(const DoorNet& net, size_t i) {
  const LabSystem& c = net.callers[i];
  PacketFate up = packet_fate(c.networks[0].dir + "S" + std::to_string(kHubNode) + ".net", door_packet(c.node, true),
                              net.hub.networks[0].dir);
  PacketFate down = packet_fate(net.hub.networks[0].dir + "S" + std::to_string(c.node) + ".net",
                                door_packet(c.node, false), c.networks[0].dir);
  return {up, down};
}

/// Nothing lost, nothing twice, nothing corrupt: each packet delivered once
/// or still waiting, not both. Counts the delivered ones into `delivered`.
void expect_nothing_lost(const DoorNet& net, int& delivered) {
  delivered = 0;
  for (size_t i = 0; i < net.callers.size(); ++i) {
    auto [up, down] = fates(net, i);
    for (const PacketFate& f : {up, down}) {
      EXPECT_EQ(f.corrupt, 0) << "caller " << i + 1;
      EXPECT_EQ(f.delivered + (f.waiting ? 1 : 0), 1) << "caller " << i + 1;
      delivered += f.delivered;
    }
  }
  // No packet of the hub other than the callers' ones.
  int filed = 0;
  for (const FiledPacket& p : filed_packets(net.hub.networks[0].dir)) filed += !p.packet.empty();
  int up = 0;
  for (size_t i = 0; i < net.callers.size(); ++i) up += fates(net, i).first.delivered;
  EXPECT_EQ(filed, up);
}

/// A running relayer-door; its standard error goes to `err_path`.
struct DoorProcess {
  int pid = -1;
  std::string address;  // HOST:PORT it listens on
  std::string err_path;
  std::string first_line;
};

DoorProcess start_door(const std::vector<std::string>& args, const std::string& err_path) {
  DoorProcess d;
  d.err_path = err_path;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return d;
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ChildLaunch launch;
  launch.argv = {DOOR_BIN};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stdout_fd = out[1];
  launch.stderr_fd = err;
  int none = -1;
  d.pid = start_child(launch, &none);
  close(out[1]);
  close(err);
  std::string got;
  const double end = os_monotonic() + 10;
  while (got.find('\n') == std::string::npos && os_monotonic() < end) {
    struct pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  d.first_line = got.substr(0, got.find('\n'));
  const std::string lead = "listening on ";
  if (d.first_line.rfind(lead, 0) == 0) d.address = d.first_line.substr(lead.size());
  return d;
}

/// SIGTERM (unless `signal` is 0), then its exit code; -1 when it did not
/// end within `timeout`, in which case it is killed.
int stop_door(DoorProcess& d, double timeout, int sig = SIGTERM) {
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

/// Starts the calling relayer of caller system `c` on the door at `address`
/// (pid, capture descriptor through `capture`).
int start_caller(const LabSystem& c, const std::string& address, int* capture, const std::string& line_kind = "tcp:") {
  ChildLaunch launch;
  launch.argv = {RELAYER_BIN, "-N" + std::to_string(kHubNode), "-PCON", "-A1"};
  launch.cwd = c.root;
  launch.unset_env = {"QUOR_INSTANCE", "QUOR_NET", "BBS", "OS", "DSZLOG"};
  launch.env = {{"QUOR_COM1", line_kind + address}, {"PATH", "/usr/bin:/bin"}};
  return start_child(launch, capture);
}

/// The lines of the door's log that a connection ended with (end=...).
std::vector<std::string> door_log_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = file_text(path), line;
  for (char ch : text) {
    if (ch != '\n') {
      line += ch;
      continue;
    }
    if (line.find(" end=") != std::string::npos) lines.push_back(line);
    line.clear();
  }
  return lines;
}

/// The value of `key=` in a log line; empty when absent.
std::string log_field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

/// Waits until the door's log holds `n` connection lines (the relayers of
/// those calls are then reaped and their books kept); the lines.
std::vector<std::string> await_log_lines(const std::string& path, size_t n, double timeout = 60) {
  const double end = os_monotonic() + timeout;
  std::vector<std::string> lines = door_log_lines(path);
  while (lines.size() < n && os_monotonic() < end) {
    os_sleep(0.05);
    lines = door_log_lines(path);
  }
  return lines;
}

// A door on a fresh hub with `callers` caller systems.
class Door : public testing::Test {
 protected:
  TempDir dir;
  DoorNet net;
  DoorProcess door;
  std::string log_path;
  bool link_passwords = false;  // see door_net
  void SetUp() override { big_packets = 0; }
  void open_door(int callers, std::vector<std::string> extra = {}) {
    net = door_net(dir.path, callers, link_passwords);
    log_path = dir / "door.log";
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--system",  net.hub.root,
                                     "--log",    log_path,      "--relayer", RELAYER_BIN};
    args.insert(args.end(), extra.begin(), extra.end());
    door = start_door(args, dir / "door.err");
    ASSERT_FALSE(door.address.empty()) << door.first_line << file_text(dir / "door.err");
  }
  void TearDown() override {
    if (door.pid > 0) stop_door(door, 30);
  }
  // Runs the callers (0-based indexes) at once; their results by index.
  std::vector<ChildResult> call(const std::vector<size_t>& which, const std::string& kind = "tcp:") {
    std::vector<std::pair<int, int>> running;
    for (size_t i : which) {
      int capture = -1;
      running.emplace_back(start_caller(net.callers[i], door.address, &capture, kind), capture);
    }
    std::vector<ChildResult> results;
    for (auto [pid, capture] : running) results.push_back(wait_child(pid, capture, 120));
    return results;
  }
};

TEST_F(Door, WholeCallMovesBothPacketsAndKeepsTheBooks) {
  open_door(1);
  ChildResult r = call({0})[0];
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> lines = await_log_lines(log_path, 1);
  auto [up, down] = fates(net, 0);
  EXPECT_EQ(up.delivered, 1);
  EXPECT_FALSE(up.waiting);
  EXPECT_EQ(down.delivered, 1);
  EXPECT_FALSE(down.waiting);
  EXPECT_EQ(stop_door(door, 30), 0);
  // The hub's books: a NET.LOG line from the caller, its contact record.
  std::string net_log = file_text(net.hub.log_dir + "NET.LOG");
  EXPECT_NE(net_log.find(" Fr     1, S:   2k, R:   2k, "), std::string::npos) << net_log;
  std::vector<ContactEntry> contacts = read_contacts(net.hub);
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].node, 1u);
  EXPECT_EQ(contacts[0].connect_count, 1);
  EXPECT_EQ(contacts[0].total_received, door_packet(1, true).size());
  EXPECT_EQ(contacts[0].total_sent, door_packet(1, false).size());
  // The door's line for the call.
  ASSERT_EQ(lines.size(), 1u) << file_text(log_path);
  EXPECT_EQ(log_field(lines[0], "end"), "exit:0") << lines[0];
  EXPECT_EQ(log_field(lines[0], "instance"), "1");
  EXPECT_EQ(log_field(lines[0], "node"), "1");
  EXPECT_EQ(log_field(lines[0], "peer").rfind("127.0.0.1:", 0), 0u) << lines[0];
  EXPECT_GT(std::stol(log_field(lines[0], "in")), static_cast<long>(door_packet(1, true).size()));
  EXPECT_GT(std::stol(log_field(lines[0], "out")), static_cast<long>(door_packet(1, false).size()));
  // The same line went to standard error.
  EXPECT_NE(file_text(dir / "door.err").find(lines[0]), std::string::npos);
}

/// A plain connection to `address` (HOST:PORT of 127.0.0.1); -1 on failure.
int connect_to(const std::string& address) {
  const std::string port = address.substr(address.rfind(':') + 1);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/// What `fd` sends within `seconds`, and whether it closed by then.
struct Heard {
  std::string bytes;
  bool closed = false;
  double after = 0;  // seconds until it closed
};
Heard listen_to(int fd, double seconds) {
  Heard h;
  const double start = os_monotonic();
  while (os_monotonic() - start < seconds) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      h.closed = true;
      h.after = os_monotonic() - start;
      break;
    }
    h.bytes.append(buf, static_cast<size_t>(n));
  }
  return h;
}

// The processor time the process `pid` has used, in clock ticks.
long cpu_ticks(int pid) {
  std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream in(stat.substr(at + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

void send_text(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
}

TEST_F(Door, StrangerGetsThePromptAndIsClosedAtTheLoginTimeout) {
  open_door(0, {"--login-timeout", "1.5"});
  const long ticks = cpu_ticks(door.pid);
  int fd = connect_to(door.address);
  ASSERT_GE(fd, 0);
  send_text(fd, "N ");
  Heard h = listen_to(fd, 5);
  close(fd);
  // It waited in poll all the while: a loop that looked again and again
  // would have used most of the 1.5 s.
  EXPECT_LE(cpu_ticks(door.pid) - ticks, 10);
  EXPECT_EQ(h.bytes, "\r\nNN:");
  EXPECT_TRUE(h.closed);
  EXPECT_GT(h.after, 1.3);
  EXPECT_LT(h.after, 3.0);
  std::vector<std::string> lines = await_log_lines(log_path, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(log_field(lines[0], "end"), "timeout");
  EXPECT_EQ(log_field(lines[0], "instance"), "-");
  EXPECT_EQ(log_field(lines[0], "in"), "2");
  EXPECT_EQ(log_field(lines[0], "out"), "5");
}

TEST_F(Door, CallerIsToldBusyWhileEveryInstanceIsTakenAndKeepsItsPackets) {
  open_door(1, {"--instances", "5-5"});
  // A caller that identifies and then never answers the relayer holds the one instance.
  int holder = connect_to(door.address);
  send_text(holder, link_ident_string());
  EXPECT_NE(listen_to(holder, 3).bytes.find(NET_IDENT), std::string::npos);
  // While it does, a new caller hears the busy line once it has identified.
  int late = connect_to(door.address);
  send_text(late, link_ident_string());
  Heard h = listen_to(late, 3);
  close(late);
  EXPECT_EQ(h.bytes, "\r\nAll lines are busy. Call again later.\r\n");
  EXPECT_TRUE(h.closed);
  // A relayer calling now gets the same, and its packet stays queued.
  ChildResult r = call({0})[0];
  EXPECT_NE(r.output.find("Couldn't access Network account."), std::string::npos) << r.output;
  close(holder);
  std::vector<std::string> lines = await_log_lines(log_path, 3);
  ASSERT_EQ(lines.size(), 3u) << file_text(log_path);
  EXPECT_EQ(log_field(lines[0], "end"), "busy");
  EXPECT_EQ(log_field(lines[1], "end"), "busy");
  EXPECT_EQ(log_field(lines[2], "instance"), "5");
  EXPECT_NE(log_field(lines[2], "end").rfind("exit:", 0), std::string::npos) << lines[2];
  auto [up, down] = fates(net, 0);
  EXPECT_TRUE(up.waiting);
  EXPECT_TRUE(down.waiting);
  EXPECT_EQ(up.delivered + down.delivered, 0);
}

TEST_F(Door, TwoDoorsOnOneSystemNeverShareAnInstance) {
  open_door(1, {"--instances", "2-2"});
  DoorProcess other = start_door({"--listen", "127.0.0.1:0", "--system", net.hub.root, "--relayer", RELAYER_BIN,
                                  "--instances", "2-2", "--log", dir / "other.log"},
                                 dir / "other.err");
  ASSERT_FALSE(other.address.empty());
  int holder = connect_to(door.address);
  send_text(holder, link_ident_string());
  EXPECT_NE(listen_to(holder, 3).bytes.find(NET_IDENT), std::string::npos);
  int late = connect_to(other.address);
  send_text(late, link_ident_string());
  Heard h = listen_to(late, 3);
  close(late);
  close(holder);
  EXPECT_EQ(h.bytes, "\r\nAll lines are busy. Call again later.\r\n");
  stop_door(other, 30);
  std::vector<std::string> lines = door_log_lines(dir / "other.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(log_field(lines[0], "end"), "busy");
}

TEST_F(Door, SighupReopensTheLog) {
  open_door(0, {"--login-timeout", "0.5"});
  ASSERT_EQ(rename(log_path.c_str(), (log_path + ".1").c_str()), 0);
  kill(door.pid, SIGHUP);
  os_sleep(0.2);
  close(connect_to(door.address));
  std::vector<std::string> lines = await_log_lines(log_path, 1, 10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(log_field(lines[0], "end"), "gone");
  EXPECT_TRUE(door_log_lines(log_path + ".1").empty());
}

// The door's own descriptor of the connection whose far end is `ours`, got
// through pidfd_getfd; -1 when it cannot be found.
int door_side_of(int door_pid, int ours) {
  struct sockaddr_storage mine = {};
  socklen_t mine_len = sizeof mine;
  if (getsockname(ours, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0) return -1;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, door_pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  for (const std::string& name : names_in("/proc/" + std::to_string(door_pid) + "/fd")) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::stoi(name), 0));
    if (fd < 0) continue;
    struct sockaddr_storage peer = {};
    socklen_t len = sizeof peer;
    if (found < 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && len == mine_len &&
        memcmp(&peer, &mine, len) == 0) {
      found = fd;
      continue;
    }
    close(fd);
  }
  close(pidfd);
  return found;
}

// The door's connections send at once (no Nagle): its prompts, and the
// relayer's bytes on the same socket, never wait for the caller's
// acknowledgement of what went before.
TEST_F(Door, AcceptedConnectionsSendWithoutDelay) {
  open_door(0);
  int caller = connect_to(door.address);
  ASSERT_GE(caller, 0);
  send_text(caller, LINK_NUDGE);
  EXPECT_NE(listen_to(caller, 1).bytes.find(LINK_LOGON_PROMPT), std::string::npos);
  const int theirs = door_side_of(door.pid, caller);
  if (theirs < 0) GTEST_SKIP() << "the door's descriptors cannot be looked at here: " << strerror(errno);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(theirs, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  close(theirs);
  close(caller);
}

TEST_F(Door, InstancesAreSharedByNoTwoCallsAndEveryPacketGoesOnce) {
  open_door(4, {"--instances", "3-6"});
  for (const ChildResult& r : call({0, 1, 2, 3})) EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> lines = await_log_lines(log_path, 4);
  std::set<std::string> instances;
  for (const std::string& line : lines) {
    EXPECT_EQ(log_field(line, "end"), "exit:0") << line;
    instances.insert(log_field(line, "instance"));
  }
  EXPECT_EQ(instances, (std::set<std::string>{"3", "4", "5", "6"}));
  int delivered = 0;
  expect_nothing_lost(net, delivered);
  EXPECT_EQ(delivered, 8);
}

// The door's open descriptors, by number.
std::set<int> open_fds(int pid) {
  std::set<int> fds;
  for (const std::string& name : names_in("/proc/" + std::to_string(pid) + "/fd")) fds.insert(std::stoi(name));
  return fds;
}

// The door's children that are zombies or still running.
int children_of(int pid) {
  int n = 0;
  for (const std::string& name : names_in("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = file_text("/proc/" + name + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close_paren + 2, "%c %d", &state, &ppid) == 2 && ppid == pid) ++n;
  }
  return n;
}

TEST_F(Door, NoDescriptorOrChildIsLeftHoweverConnectionsEnd) {
  open_door(2, {"--login-timeout", "1", "--instances", "1-1"});
  const std::set<int> before = open_fds(door.pid);
  // A call, callers that go at once, one that says nothing, one told busy.
  std::vector<int> gone;
  for (int i = 0; i < 20; ++i) gone.push_back(connect_to(door.address));
  for (int fd : gone) close(fd);
  int silent = connect_to(door.address);
  int holder = connect_to(door.address);
  send_text(holder, link_ident_string());
  listen_to(holder, 1);
  ChildResult busy = call({1})[0];
  close(holder);
  await_log_lines(log_path, 23);
  for (const ChildResult& r : call({0})) EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> lines = await_log_lines(log_path, 24);
  EXPECT_EQ(lines.size(), 24u) << file_text(log_path) << busy.output;
  close(silent);
  EXPECT_EQ(open_fds(door.pid), before);
  EXPECT_EQ(children_of(door.pid), 0);
}

TEST_F(Door, RelayerGetsOnlyItsLineLockAndConsoleAndAChosenEnvironment) {
  open_door(0);
  stop_door(door, 10);
  // In place of the relayer, a script that shows what it was given.
  const std::string script = dir / "show.sh";
  write_file(script, "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ > env.txt\nexec ls -l /proc/self/fd > fds.txt\n");
  chmod(script.c_str(), 0755);
  setenv("BBS", "QUORBBS", 1);  // the door's own environment does not reach the relayer
  door = start_door({"--listen", "127.0.0.1:0", "--system", net.hub.root, "--relayer", script, "--instances", "7-7"},
                    dir / "door.err");
  unsetenv("BBS");
  int fd = connect_to(door.address);
  send_text(fd, "junk N " + link_ident_string());
  listen_to(fd, 3);
  close(fd);
  stop_door(door, 10);
  std::string env = file_text(net.hub.root + "env.txt");
  std::string expected = "PATH=/usr/local/bin:/usr/bin:/bin\n";
  if (getenv("TZ")) expected += std::string("TZ=") + getenv("TZ") + "\n";
  if (getenv("QUOR_NET")) expected += std::string("QUOR_NET=") + getenv("QUOR_NET") + "\n";
  expected += "QUOR_INSTANCE=7\nQUOR_COM1=fd:3\n";
  EXPECT_EQ(env, expected);
  // Lines like "lr-x------ 1 root root 64 ... 3 -> socket:[1234]"; the
  // listing's own folder aside, and 1 is the listing's file.
  std::istringstream list(file_text(net.hub.root + "fds.txt"));
  std::map<int, std::string> fds;
  for (std::string line; std::getline(list, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.find(" -> /proc/") != std::string::npos) continue;
    fds[atoi(line.c_str() + line.rfind(' ', arrow - 1) + 1)] = line.substr(arrow + 4);
  }
  ASSERT_EQ(fds.size(), 5u) << file_text(net.hub.root + "fds.txt");
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1], net.hub.root + "fds.txt");
  EXPECT_EQ(fds[2].rfind("pipe:", 0), 0u);
  EXPECT_EQ(fds[3].rfind("socket:", 0), 0u);
  EXPECT_EQ(fds[4], net.hub.root + "relayer-door.007.lock");
}

// The command of a contrib file: the inetd line's program and arguments, or
// a unit's ExecStart, in words; with the test's paths for the shipped ones.
std::vector<std::string> contrib_command(const std::string& file, const std::string& system, const std::string& log) {
  std::istringstream in(file_text(std::string(SOURCE_DIR) + "/contrib/" + file));
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line) && words.empty();) {
    if (line.empty() || line[0] == '#') continue;
    const bool unit = line.rfind("ExecStart=", 0) == 0;
    if (!unit && file.find(".conf") == std::string::npos) continue;
    std::istringstream w(unit ? line.substr(strlen("ExecStart=")) : line);
    for (std::string word; w >> word;) words.push_back(word);
    if (!unit && words.size() > 6) words.erase(words.begin(), words.begin() + 6);  // port ... user program
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (i == 0) words[i] = DOOR_BIN;
    if (words[i] == "/srv/bbs") words[i] = system;
    if (i > 0 && words[i - 1] == "--log") words[i] = log;
  }
  words.push_back("--relayer");
  words.push_back(RELAYER_BIN);
  return words;
}

// The test is inetd, or systemd with Accept=yes: it listens, accepts, and
// hands the connection over as descriptor 0 (inetd: as 1 and 2 too), running
// the command the contrib file gives.
class DoorInetd : public Door, public testing::WithParamInterface<const char*> {};

TEST_P(DoorInetd, ServesTheOneCallOnDescriptorZero) {
  const std::string file = GetParam();
  net = door_net(dir.path, 1);
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  int capture = -1;
  int caller = start_caller(net.callers[0], address, &capture);
  int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  close(lfd);
  ChildLaunch launch;
  launch.argv = contrib_command(file, net.hub.root, dir / "door.log");
  ASSERT_NE(std::find(launch.argv.begin(), launch.argv.end(), "--inetd"), launch.argv.end());
  const bool systemd = file.find(".service") != std::string::npos;
  int journal = open((dir / "journal").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  launch.stdin_fd = conn;
  launch.stdout_fd = launch.stderr_fd = systemd ? journal : conn;
  int none = -1;
  int pid = start_child(launch, &none);
  close(conn);
  close(journal);
  ChildResult r = wait_child(caller, capture, 120);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  ChildResult d = wait_child(pid, -1, 60);
  EXPECT_EQ(d.exit_code, 0);
  std::vector<std::string> lines = door_log_lines(dir / "door.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(log_field(lines[0], "end"), "exit:0");
  EXPECT_EQ(log_field(lines[0], "node"), "1");
  // Under systemd the line goes to the journal as well; under inetd standard
  // error is the caller's line, and nothing is written there.
  EXPECT_EQ(door_log_lines(dir / "journal").size(), systemd ? 1u : 0u);
  EXPECT_EQ(r.output.find("peer="), std::string::npos);
  int delivered = 0;
  expect_nothing_lost(net, delivered);
  EXPECT_EQ(delivered, 2);
}

INSTANTIATE_TEST_SUITE_P(Contrib, DoorInetd, testing::Values("inetd.conf", "relayer-door@.service"));

TEST_F(Door, SigtermEndsTheCallsAfterTheGraceAndTheRestartLosesNothing) {
  // Packets large enough that a call on loopback lasts some tenths of a
  // second, longer than the callers' spacing.
  big_packets = 3000000;
  link_passwords = true;
  open_door(6, {"--grace", "0.2", "--instances", "1-6"});
  // Callers a little apart, so that the end finds each at another stage.
  std::vector<std::pair<int, int>> running;
  for (size_t i = 0; i < net.callers.size(); ++i) {
    int capture = -1;
    running.emplace_back(start_caller(net.callers[i], door.address, &capture), capture);
    os_sleep(0.05);
  }
  EXPECT_EQ(stop_door(door, 30), 0);
  for (auto [pid, capture] : running) wait_child(pid, capture, 120);
  int journals = 0, ended = 0;
  for (const std::string& name : names_in(net.hub.root)) journals += name.rfind("recovery.", 0) == 0;
  for (const std::string& line : door_log_lines(log_path)) ended += log_field(line, "end") == "signal:15";
  EXPECT_GT(ended, 0) << file_text(log_path);
  // Started again, the door hands the next calls to the instances whose
  // journals wait; each relayer's recovery puts its files right first.
  door = start_door({"--listen", "127.0.0.1:0", "--system", net.hub.root, "--log", log_path, "--relayer", RELAYER_BIN,
                     "--instances", "1-6"},
                    dir / "door2.err");
  ASSERT_FALSE(door.address.empty());
  const size_t before = door_log_lines(log_path).size();
  for (const ChildResult& r : call({0, 1, 2, 3, 4, 5})) EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> lines = await_log_lines(log_path, before + 6);
  for (size_t i = before; i < lines.size(); ++i) EXPECT_EQ(log_field(lines[i], "end"), "exit:0") << lines[i];
  for (const std::string& name : names_in(net.hub.root)) EXPECT_NE(name.rfind("recovery.", 0), 0u) << name;
  // A caller may have had its call before the instance that held its packet
  // put it back: one more round takes what still waits.
  for (const ChildResult& r : call({0, 1, 2, 3, 4, 5})) EXPECT_EQ(r.exit_code, 0) << r.output;
  await_log_lines(log_path, before + 12);
  EXPECT_EQ(stop_door(door, 30), 0);
  // The soak's promise: every packet delivered or waiting, none corrupt; a
  // packet that arrived as the end came may be there twice.
  int delivered = 0, twice = 0;
  for (size_t i = 0; i < net.callers.size(); ++i) {
    auto [up, down] = fates(net, i);
    for (const PacketFate& f : {up, down}) {
      EXPECT_EQ(f.corrupt, 0) << "caller " << i + 1;
      EXPECT_GE(f.delivered + (f.waiting ? 1 : 0), 1) << "caller " << i + 1;
      delivered += f.delivered > 0;
      twice += f.delivered + (f.waiting ? 1 : 0) > 1;
    }
  }
  for (const FiledPacket& f : filed_packets(net.hub.networks[0].dir)) {
    bool known = f.packet.empty();
    for (const LabSystem& c : net.callers) known = known || f.packet == door_packet(c.node, true);
    EXPECT_TRUE(known) << f.name << " (" << f.packet.size() << " bytes) is no caller's packet";
  }
  EXPECT_EQ(delivered, 12);
  printf("ended by the door: %d calls, journals left: %d, packets there twice: %d\n", ended, journals, twice);
  big_packets = 0;
}

TEST_F(Door, TelnetCallerThroughTheTelnetDoorMovesBothPacketsWhole) {
  big_packets = 200000;  // more than the door's buffers hold, so that it paces both ways
  open_door(2, {"--telnet"});
  const std::set<int> fds = open_fds(door.pid);
  for (const ChildResult& r : call({0, 1}, "telnet:")) EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> lines = await_log_lines(log_path, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(open_fds(door.pid), fds);
  EXPECT_EQ(children_of(door.pid), 0);
  for (const std::string& line : lines) {
    EXPECT_EQ(log_field(line, "end"), "exit:0") << line;
    EXPECT_GT(std::stol(log_field(line, "in")), 200000) << line;
    EXPECT_GT(std::stol(log_field(line, "out")), 200000) << line;
  }
  int delivered = 0;
  expect_nothing_lost(net, delivered);
  EXPECT_EQ(delivered, 4);
  std::string net_log = file_text(net.hub.log_dir + "NET.LOG");
  EXPECT_NE(net_log.find(" Fr     1, "), std::string::npos) << net_log;
  EXPECT_NE(net_log.find(" Fr     2, "), std::string::npos) << net_log;
  for (const ContactEntry& e : read_contacts(net.hub)) {
    EXPECT_EQ(e.connect_count, 1) << e.node;
    EXPECT_EQ(e.total_received, door_packet(static_cast<uint16_t>(e.node), true).size());
  }
}

TEST_F(Door, CallPastTheCallLimitIsEndedAndItsInstanceFreed) {
  open_door(0);
  stop_door(door, 10);
  const std::string script = dir / "hang.sh";  // a relayer that never ends
  write_file(script, "#!/bin/sh\nexec sleep 60\n");
  chmod(script.c_str(), 0755);
  door = start_door({"--listen", "127.0.0.1:0", "--system", net.hub.root, "--relayer", script, "--instances", "7-7",
                     "--call-limit", "1", "--log", log_path},
                    dir / "door.err");
  for (int call = 1; call <= 2; ++call) {
    int fd = connect_to(door.address);
    send_text(fd, link_ident_string());
    Heard h = listen_to(fd, 10);
    close(fd);
    EXPECT_TRUE(h.closed);
    std::vector<std::string> lines = await_log_lines(log_path, static_cast<size_t>(call), 10);
    ASSERT_EQ(lines.size(), static_cast<size_t>(call));
    EXPECT_EQ(log_field(lines.back(), "end"), "signal:15");
    EXPECT_EQ(log_field(lines.back(), "instance"), "7");
    EXPECT_LT(std::stod(log_field(lines.back(), "seconds")), 3);
  }
  EXPECT_EQ(children_of(door.pid), 0);
}

struct OptionsCase {
  std::vector<const char*> args;
  const char* error;  // "" when accepted
};

TEST(DoorOptions, TableOfCommandLines) {
  const OptionsCase cases[] = {
      {{"--listen", "127.0.0.1:0", "--system", "/s"}, ""},
      {{"--listen", "[::1]:2323", "--system", "/s", "--telnet", "--instances", "3-9"}, ""},
      {{"--inetd", "--system", "/s", "--login-timeout", "2.5", "--grace", "10", "--call-limit", "600"}, ""},
      {{"--listen", "127.0.0.1", "--system", "/s"}, "--listen 127.0.0.1: not HOST:PORT"},
      {{"--listen", "h:70000", "--system", "/s"}, "--listen h:70000: not HOST:PORT"},
      {{"--listen", "h:1"}, "--system DIR is needed"},
      {{"--system", "/s"}, "either --listen HOST:PORT or --inetd"},
      {{"--inetd", "--listen", "h:1", "--system", "/s"}, "either --listen HOST:PORT or --inetd"},
      {{"--inetd", "--system", "/s", "--instances", "5-2"}, "--instances 5-2: not FIRST-LAST within 1-999"},
      {{"--inetd", "--system", "/s", "--instances", "0-2"}, "--instances 0-2: not FIRST-LAST within 1-999"},
      {{"--inetd", "--system", "/s", "--instances", "1-1000"}, "--instances 1-1000: not FIRST-LAST within 1-999"},
      {{"--inetd", "--system", "/s", "--login-timeout", "0"}, "--login-timeout 0: not a number of seconds"},
      {{"--inetd", "--system", "/s", "--grace", "x"}, "--grace x: not a number of seconds"},
      {{"--inetd", "--system", "/s", "--call-limit", "-1"}, "--call-limit -1: not a number of seconds"},
      {{"--inetd", "--system"}, "--system: needs a value"},
      {{"--inetd", "--system", "/s", "--shell", "sh"}, "--shell: unknown option"},
  };
  for (const OptionsCase& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("relayer-door")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    DoorOptions o;
    std::string error;
    EXPECT_EQ(parse_door_options(static_cast<int>(argv.size()), argv.data(), o, error), !*c.error) << c.args[0];
    EXPECT_EQ(error, c.error);
  }
  DoorOptions o;
  std::vector<char*> argv = {const_cast<char*>("relayer-door"), const_cast<char*>("--inetd"),
                             const_cast<char*>("--system"),     const_cast<char*>("/s"),
                             const_cast<char*>("--instances"),  const_cast<char*>("3-9")};
  std::string error;
  ASSERT_TRUE(parse_door_options(static_cast<int>(argv.size()), argv.data(), o, error));
  EXPECT_EQ(o.first_instance, 3);
  EXPECT_EQ(o.last_instance, 9);
  EXPECT_EQ(o.login_timeout, 30);
}

TEST(DoorConsole, NodeOfTheConnectedLine) {
  const std::pair<const char*, int> cases[] = {
      {"Connected to @2, Sending: 0k, Receiving: 0k.", 2},
      {"Connected to second @65535, Sending: 3k, Receiving: 2k.", 65535},
      {"Connected to @65536, Sending: 0k", -1},
      {"Connected to @, Sending", -1},
      {"Connected to x, @5", -1},
      {"Waiting for NET_RESP... Got it.", -1},
  };
  for (auto [line, node] : cases) EXPECT_EQ(door_node_in_console(line), node) << line;
}

TEST(DoorPort, InstanceRecordOrTheSystemsPort) {
  TempDir dir;
  LabSystem s = lab_system(dir.path, 1);
  s.com_port = 3;
  write_system(s);
  EXPECT_EQ(door_instance_port(dir.path, 2), 3u);  // no CONFIG.OVR
  std::vector<uint8_t> ovr(2 * 512, 0);
  ovr[9] = 5;
  ovr[512 + 9] = 7;
  write_file(dir / "CONFIG.OVR", ovr);
  EXPECT_EQ(door_instance_port(dir.path, 1), 5u);
  EXPECT_EQ(door_instance_port(dir.path, 2), 7u);
  EXPECT_EQ(door_instance_port(dir.path, 3), 3u);  // past the file's end
  EXPECT_EQ(door_instance_port(dir / "none", 1), 1u);
}

// A figure of the door's /proc/<pid>/status, such as VmRSS (in kB).
long proc_status(int pid, const char* key) {
  std::istringstream in(file_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0 && line[strlen(key)] == ':') return atol(line.c_str() + strlen(key) + 1);
  return -1;
}

// Keeps `count` connections open that never say a thing; each one closed by
// the door is replaced, and its age at the close recorded.
struct IdleCallers {
  std::atomic<bool> stop{false};
  std::vector<double> ages;
  int refused = 0;
  std::thread thread;
  void start(const std::string& address, size_t count) {
    thread = std::thread([this, address, count] {
      std::vector<std::pair<int, double>> open;
      while (!stop) {
        while (open.size() < count) {
          int fd = connect_to(address);
          if (fd < 0) {
            ++refused;
            break;
          }
          open.emplace_back(fd, os_monotonic());
        }
        std::vector<struct pollfd> p;
        for (auto& [fd, at] : open) p.push_back({fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 50) <= 0) continue;
        for (size_t i = p.size(); i-- > 0;) {
          if (!p[i].revents) continue;
          char b[64];
          if (read(open[i].first, b, sizeof b) > 0) continue;
          ages.push_back(os_monotonic() - open[i].second);
          close(open[i].first);
          open.erase(open.begin() + static_cast<long>(i));
        }
      }
      for (auto& [fd, at] : open) close(fd);
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

class DoorLoadSlow : public Door {};

TEST_F(DoorLoadSlow, EightInstancesTenRoundsUnderIdleAndFloodThenTwentyCallers) {
  constexpr int kRounds = 10, kPerRound = 8, kLast = 20;
  constexpr double kLogin = 5;
  open_door(kRounds * kPerRound + kLast, {"--instances", "1-8", "--login-timeout", "5", "--max-connections", "1500"});
  const long rss_before = proc_status(door.pid, "VmRSS");
  const long ticks_before = cpu_ticks(door.pid);
  const size_t fds_before = open_fds(door.pid).size();
  IdleCallers idle;
  idle.start(door.address, 200);
  const double idle_started = os_monotonic();
  os_sleep(0.5);
  const double start = os_monotonic();
  long rss_most = rss_before;
  size_t fds_most = fds_before;
  for (int round = 0; round < kRounds; ++round) {
    std::thread flood;
    if (round == 3) {
      // A thousand connections at once, closed as soon as they are all open.
      flood = std::thread([this] {
        std::vector<int> fds;
        for (int i = 0; i < 1000; ++i) fds.push_back(connect_to(door.address));
        for (int fd : fds)
          if (fd >= 0) close(fd);
      });
    }
    std::vector<size_t> which;
    for (int k = 0; k < kPerRound; ++k) which.push_back(static_cast<size_t>(round * kPerRound + k));
    for (const ChildResult& r : call(which)) EXPECT_EQ(r.exit_code, 0) << r.output;
    if (flood.joinable()) flood.join();
    // A caller may end a moment before the answering relayer has done its
    // books: the next round goes once the door has logged this round's calls
    // and freed their instances.
    const size_t done = static_cast<size_t>((round + 1) * kPerRound);
    for (double end = os_monotonic() + 30; os_monotonic() < end; os_sleep(0.05)) {
      size_t logged = 0;
      for (const std::string& line : door_log_lines(log_path)) logged += log_field(line, "instance") != "-";
      if (logged >= done) break;
    }
    rss_most = std::max(rss_most, proc_status(door.pid, "VmRSS"));
    fds_most = std::max(fds_most, open_fds(door.pid).size());
  }
  const double seconds = os_monotonic() - start;
  // Every call of the rounds went through, each on its own instance.
  std::vector<std::string> calls;
  for (double end = os_monotonic() + 30; calls.size() < kRounds * kPerRound && os_monotonic() < end; os_sleep(0.05)) {
    calls.clear();
    for (const std::string& line : door_log_lines(log_path))
      if (log_field(line, "instance") != "-") calls.push_back(line);
  }
  EXPECT_EQ(calls.size(), static_cast<size_t>(kRounds * kPerRound));

  // The last round: more callers than instances.
  std::vector<size_t> last;
  for (int k = 0; k < kLast; ++k) last.push_back(static_cast<size_t>(kRounds * kPerRound + k));
  call(last);
  // The calls take a second or two: the idle connections stay for at least
  // one login timeout of their own.
  os_sleep(std::max(0.0, idle_started + kLogin + 1.5 - os_monotonic()));
  idle.finish();
  os_sleep(kLogin + 1);  // the door's side of the idle connections ends too
  std::vector<std::string> lines = door_log_lines(log_path);
  int busy = 0, timeouts = 0, through = 0, gone = 0;
  for (const std::string& line : lines) {
    const std::string end = log_field(line, "end");
    gone += end == "gone";
    busy += end == "busy";
    timeouts += end == "timeout";
    through += end == "exit:0" && log_field(line, "node") != "-";
  }
  EXPECT_GE(busy, kLast - 8);
  EXPECT_GE(gone, 1000);  // the flood, each connection seen and let go
  EXPECT_EQ(through + busy, kRounds * kPerRound + kLast);
  int delivered = 0;
  expect_nothing_lost(net, delivered);
  EXPECT_EQ(delivered, 2 * through);
  // Every idle connection was closed at its login timeout.
  ASSERT_FALSE(idle.ages.empty());
  const double youngest = *std::min_element(idle.ages.begin(), idle.ages.end());
  const double oldest = *std::max_element(idle.ages.begin(), idle.ages.end());
  EXPECT_GE(youngest, kLogin - 0.05);
  EXPECT_LE(oldest, kLogin + 1.5);
  const long rss_after = proc_status(door.pid, "VmRSS");
  const double cpu =
      static_cast<double>(cpu_ticks(door.pid) - ticks_before) / static_cast<double>(sysconf(_SC_CLK_TCK));
  const size_t fds_after = open_fds(door.pid).size();
  EXPECT_EQ(fds_after, fds_before);
  printf("load: %d calls in %.1f s, %.0f calls per minute; last round %d through, %d busy\n", kRounds * kPerRound,
         seconds, kRounds * kPerRound * 60 / seconds, through - kRounds * kPerRound, busy);
  printf("load: idle connections closed by the login timeout: %zu (ages %.2f-%.2f s), %d timeouts logged, %d gone\n",
         idle.ages.size(), youngest, oldest, timeouts, gone);
  printf(
      "load: door VmRSS %ld kB before, %ld kB at most, %ld kB after; descriptors %zu before, %zu at most, %zu after\n",
      rss_before, rss_most, rss_after, fds_before, fds_most, fds_after);
  printf("load: the door used %.2f s of processor time\n", cpu);
}

}  // namespace
