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
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/link_strings.h"
#include "os/os_clock.h"
#include "support/call/door_fixture.h"
#include "support/call/lab_call.h"
#include "support/netfiles/system_tree.h"
#include "support/os/negotiation_flood.h"
#include "support/os/process.h"
#include "support/os/test_support.h"
#include "transfer/call_status.h"

namespace {

constexpr uint16_t kHubNode = 200;

/// The size of the packets of the systems made after it is set (0: small).
size_t big_packets = 0;

/// The packet caller `node` holds for the hub (to_hub) or the hub for it.
std::string door_packet(uint16_t node, bool to_hub) {
  const size_t size = big_packets ? big_packets + 4099 * node : 1500 + 37 * node;
  return pattern_text(size, to_hub ? node : 1000 + node);
}

// The hub and its callers, each with a packet waiting (see door_packet).
// `passwords`: each link has its password at both ends from the start (the
// door takes no new links unless told to; and a call ended in the middle of
// agreeing one can leave the two ends with different passwords, a known limit
// of the program). `marks`: the flags of every CALLOUT.NET entry, such as "^"
// for the bidirectional transfer.
DoorNet door_net(const std::string& root, int n, bool passwords = true, const std::string& marks = "") {
  DoorNetSettings s;
  s.hub_node = kHubNode;
  s.passwords = passwords;
  s.marks = marks;
  s.packet = door_packet;
  return make_door_net(root, n, s);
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

/// A relayer-door of the test's; its standard error goes to `err_path`.
DoorProcess start_door(const std::vector<std::string>& args, const std::string& err_path) {
  return start_door_process(DOOR_BIN, args, err_path);
}

/// Starts the calling relayer of caller system `c` on the door at `address`
/// (pid, capture descriptor through `capture`).
int start_caller(const LabSystem& c, const std::string& address, int* capture,
                 const std::string& line_kind = "tcp:", const std::string& path = "/usr/bin:/bin") {
  ChildLaunch launch;
  launch.argv = {RELAYER_BIN, "-N" + std::to_string(kHubNode), "-PCON", "-A1"};
  launch.cwd = c.root;
  launch.unset_env = {"QUOR_INSTANCE", "QUOR_NET", "BBS", "OS", "DSZLOG"};
  launch.env = {{"QUOR_COM1", line_kind + address}, {"PATH", path}};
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
  bool link_passwords = true;  // see door_net
  void SetUp() override { big_packets = 0; }
  // Every caller of these tests comes from 127.0.0.1: the door's limits per
  // address are set aside unless a test sets them (see the tests of them).
  void open_door(int callers, std::vector<std::string> extra = {}) {
    net = door_net(dir.path, callers, link_passwords);
    log_path = dir / "door.log";
    std::vector<std::string> args = {"--listen",      "127.0.0.1:0", "--system",           net.hub.root,
                                     "--log",         log_path,      "--relayer",          RELAYER_BIN,
                                     "--per-address", "100000",      "--address-failures", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    door = start_door(args, dir / "door.err");
    ASSERT_FALSE(door.address.empty()) << door.out << file_text(dir / "door.err");
  }
  void TearDown() override {
    if (door.pid > 0) stop_door_process(door, 30);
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
  EXPECT_EQ(stop_door_process(door, 30), 0);
  // The hub's books: a NET.LOG line from the caller, its contact record.
  std::string net_log = file_text(net.hub.log_dir + "NET.LOG");
  EXPECT_NE(net_log.find(" Fr     1, S:   2k, R:   2k, "), std::string::npos) << net_log;
  std::vector<ContactEntry> contacts = read_contacts(net.hub);
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].node, 1u);
  EXPECT_EQ(contacts[0].connect_count, 1);
  EXPECT_EQ(contacts[0].total_received, door_packet(1, true).size());
  EXPECT_EQ(contacts[0].total_sent, door_packet(1, false).size());
  // A TCP connection has no connect speed: the network log names its kind.
  const std::vector<FiledPacket> filed = filed_packets(net.hub.networks[0].dir);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_NE(filed[0].log.find("  - Connected at 'TCP' CPS rate: "), std::string::npos) << filed[0].log;
  const std::string hub = "@" + std::to_string(kHubNode);
  EXPECT_NE(r.output.find("\nDelivered: sent 2k to " + hub + ", received 2k from " + hub + ".\n"), std::string::npos)
      << r.output;
  // The door's line for the call: what the relayer booked, too.
  ASSERT_EQ(lines.size(), 1u) << file_text(log_path);
  EXPECT_EQ(log_field(lines[0], "end"), "exit:0") << lines[0];
  EXPECT_EQ(log_field(lines[0], "result"), "ok") << lines[0];
  EXPECT_EQ(log_field(lines[0], "sent"), "2k") << lines[0];
  EXPECT_EQ(log_field(lines[0], "received"), "2k") << lines[0];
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

/// A connection to `address` from the loopback address `source` (any of
/// 127.0.0.0/8), so that one test can be several callers' addresses.
int connect_from(const std::string& address, const char* source) {
  const std::string port = address.substr(address.rfind(':') + 1);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in from = {};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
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

// When the connections at the login time out, their slots are free at once:
// the door polls its listener again then, not at its next wake-up, which
// with nothing else pending is an hour away.
TEST_F(Door, ListenerIsPolledAgainAsSoonAsTimedOutLoginsFreeTheirSlots) {
  open_door(0, {"--max-connections", "1", "--login-timeout", "1"});
  int idle = connect_to(door.address);
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(listen_to(idle, 4).closed);
  close(idle);
  // The next caller waited in the kernel's queue only while the slot was taken.
  int fresh = connect_to(door.address);
  ASSERT_GE(fresh, 0);
  send_text(fresh, "N ");
  const Heard h = listen_to(fresh, 3);
  close(fresh);
  EXPECT_EQ(h.bytes.substr(0, 5), "\r\nNN:");
}

// At most --per-address connections from one address at once: one more is
// closed at once, while other addresses are served as before.
TEST_F(Door, OneAddressHasAtMostItsShareOfTheConnections) {
  open_door(0, {"--per-address", "2"});
  int a1 = connect_from(door.address, "127.0.0.2"), a2 = connect_from(door.address, "127.0.0.2");
  ASSERT_GE(a1, 0);
  ASSERT_GE(a2, 0);
  send_text(a2, "N ");
  EXPECT_EQ(listen_to(a2, 1).bytes, "\r\nNN:");  // both are in by now
  int a3 = connect_from(door.address, "127.0.0.2");
  send_text(a3, "N ");
  const Heard crowded = listen_to(a3, 2);
  int b = connect_from(door.address, "127.0.0.3");
  send_text(b, "N ");
  const Heard other = listen_to(b, 1);
  EXPECT_TRUE(crowded.closed);
  EXPECT_EQ(crowded.bytes, "");
  EXPECT_EQ(other.bytes, "\r\nNN:");
  EXPECT_FALSE(other.closed);
  // A slot given back is taken again.
  close(a1);
  std::vector<std::string> lines = await_log_lines(log_path, 2);
  int a4 = connect_from(door.address, "127.0.0.2");
  send_text(a4, "N ");
  EXPECT_EQ(listen_to(a4, 1).bytes, "\r\nNN:");
  for (int fd : {a2, a3, a4, b}) close(fd);
  ASSERT_EQ(lines.size(), 2u) << file_text(log_path);
  EXPECT_EQ(log_field(lines[0], "end"), "crowded");
  EXPECT_EQ(log_field(lines[0], "peer").rfind("127.0.0.2:", 0), 0u);
  EXPECT_EQ(log_field(lines[1], "end"), "gone");
}

// After --address-failures failed identifications in a row (here logins
// that timed out) an address is paused for --address-pause seconds: its
// connections are closed at once, others are served, and after the pause it
// is served again.
TEST_F(Door, AddressIsPausedAfterRepeatedFailedIdentifications) {
  open_door(0, {"--address-failures", "2", "--address-pause", "3", "--login-timeout", "0.5"});
  for (int i = 0; i < 2; ++i) {
    int fd = connect_from(door.address, "127.0.0.4");
    EXPECT_TRUE(listen_to(fd, 2).closed);
    close(fd);
  }
  const double paused_at = os_monotonic();
  int fd = connect_from(door.address, "127.0.0.4");
  send_text(fd, "N ");
  const Heard paused = listen_to(fd, 1);
  close(fd);
  fd = connect_from(door.address, "127.0.0.5");
  send_text(fd, "N ");
  EXPECT_EQ(listen_to(fd, 0.3).bytes, "\r\nNN:");
  close(fd);
  EXPECT_TRUE(paused.closed);
  EXPECT_EQ(paused.bytes, "");
  EXPECT_LT(paused.after, 0.5);
  os_sleep(std::max(0.0, paused_at + 3.2 - os_monotonic()));
  fd = connect_from(door.address, "127.0.0.4");
  send_text(fd, "N ");
  EXPECT_EQ(listen_to(fd, 0.3).bytes, "\r\nNN:");
  close(fd);
  std::vector<std::string> lines = await_log_lines(log_path, 5);
  ASSERT_GE(lines.size(), 3u) << file_text(log_path);
  EXPECT_EQ(log_field(lines[0], "end"), "timeout");
  EXPECT_EQ(log_field(lines[1], "end"), "timeout");
  EXPECT_EQ(log_field(lines[2], "end"), "paused");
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
  EXPECT_NE(r.output.find("\nPartner @" + std::to_string(kHubNode) +
                          " is busy (all its lines are in use): the packet waits for the next call.\n"),
            std::string::npos)
      << r.output;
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
  stop_door_process(other, 30);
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
  stop_door_process(door, 10);
  // In place of the relayer, a script that shows what it was given.
  const std::string script = dir / "show.sh";
  write_file(script,
             "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ > env.txt\n"
             "grep flags /proc/$$/fdinfo/3 > line.txt\nexec ls -l /proc/self/fd > fds.txt\n");
  chmod(script.c_str(), 0755);
  setenv("BBS", "QUORBBS", 1);  // the door's own environment does not reach the relayer
  door = start_door({"--listen", "127.0.0.1:0", "--system", net.hub.root, "--relayer", script, "--instances", "7-7"},
                    dir / "door.err");
  unsetenv("BBS");
  int fd = connect_to(door.address);
  send_text(fd, "junk N " + link_ident_string());
  listen_to(fd, 3);
  close(fd);
  stop_door_process(door, 10);
  std::string env = file_text(net.hub.root + "env.txt");
  // The default PATH starts with the transfer programs' folder: here the
  // build tree's tools/, beside the door's program.
  char tools[PATH_MAX];
  ASSERT_NE(realpath(TOOLS_DIR, tools), nullptr);
  std::string expected = std::string("PATH=") + tools + ":/usr/local/bin:/usr/bin:/bin\n";
  if (getenv("TZ")) expected += std::string("TZ=") + getenv("TZ") + "\n";
  if (getenv("QUOR_NET")) expected += std::string("QUOR_NET=") + getenv("QUOR_NET") + "\n";
  expected += "QUOR_NEW_LINKS=refuse\nQUOR_INSTANCE=7\nQUOR_COM1=fd:3\nRELAYER_LOCK_FD=4\n";
  EXPECT_EQ(env, expected);
  // The line is blocking ("flags:\t02" and the like, octal; O_NONBLOCK is 04000).
  const std::string line_flags = file_text(net.hub.root + "line.txt");
  ASSERT_EQ(line_flags.rfind("flags:", 0), 0u) << line_flags;
  EXPECT_EQ(std::stol(line_flags.substr(6), nullptr, 8) & O_NONBLOCK, 0) << line_flags;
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
    if (!unit && file.find("inetd.conf") == std::string::npos) continue;
    std::istringstream w(unit ? line.substr(strlen("ExecStart=")) : line);
    for (std::string word; w >> word;) words.push_back(word);
    if (!unit && words.size() > 6) words.erase(words.begin(), words.begin() + 6);  // port ... user program
  }
  // The templates' settings: the system folder, no further options.
  std::erase(words, "$RELAYER_DOOR_OPTIONS");
  for (size_t i = 0; i < words.size(); ++i) {
    if (i == 0) words[i] = DOOR_BIN;
    if (words[i] == "/srv/bbs" || words[i] == "${RELAYER_DOOR_SYSTEM}") words[i] = system;
    if (i > 0 && words[i - 1] == "--log") words[i] = log;
    if (i > 0 && words[i - 1] == "--relayer") words[i] = RELAYER_BIN;
  }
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

INSTANTIATE_TEST_SUITE_P(Contrib, DoorInetd, testing::Values("inetd.conf.in", "relayer-door-inetd@.service.in"));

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
  // The end must find a relayer in its call, however slowly the machine
  // brought the calls there: a relayer keeps a status file while it runs.
  const double by = os_monotonic() + 30;
  bool in_call = false;
  while (!in_call && os_monotonic() < by) {
    for (const std::string& name : names_in(net.hub.root)) {
      CallStatus st;
      in_call =
          in_call || (name.rfind(kCallStatusPrefix, 0) == 0 && decode_call_status(file_text(net.hub.root + name), st));
    }
    if (!in_call) os_sleep(0.005);
  }
  EXPECT_TRUE(in_call) << "no relayer took a call";
  EXPECT_EQ(stop_door_process(door, 30), 0);
  for (auto [pid, capture] : running) wait_child(pid, capture, 120);
  int journals = 0, ended = 0;
  for (const std::string& name : names_in(net.hub.root)) journals += name.rfind("recovery.", 0) == 0;
  for (const std::string& line : door_log_lines(log_path)) ended += log_field(line, "end") == "signal:15";
  EXPECT_GT(ended, 0) << file_text(log_path);
  // Started again, the door hands the next calls to the instances whose
  // journals wait; each relayer's recovery puts its files right first.
  door = start_door({"--listen", "127.0.0.1:0", "--system", net.hub.root, "--log", log_path, "--relayer", RELAYER_BIN,
                     "--instances", "1-6", "--per-address", "100000", "--address-failures", "0"},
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
  EXPECT_EQ(stop_door_process(door, 30), 0);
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

// A figure of the door's /proc/<pid>/status, such as VmRSS (in kB).
long proc_status(int pid, const char* key) {
  std::istringstream in(file_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0 && line[strlen(key)] == ':') return atol(line.c_str() + strlen(key) + 1);
  return -1;
}

struct StrangerCase {
  const char* name;
  const char* caller_entry;  // the caller's CALLOUT.NET entry for the hub
  const char* hub_entry;     // the hub's for the caller ("" : none)
  const char* why;           // the network log's line about it
  const char* result;        // the door's log line's
};
void PrintTo(const StrangerCase& c, std::ostream* os) { *os << c.name; }

class DoorStranger : public Door, public testing::WithParamInterface<StrangerCase> {};

// A caller the door's relayer does not accept: one that claims a node whose
// entry has no password (the door takes no new links by default), one with
// the wrong password, one no entry lists. Each is refused and said so in the
// network log; none files anything, however often it calls, so that no
// stranger can use up the names received packets are filed under; the
// packets stay queued on both sides and no password is stored.
TEST_P(DoorStranger, IsRefusedAndFilesNothing) {
  const StrangerCase& c = GetParam();
  open_door(1);
  write_file(callout_path(net.callers[0]), std::string("@200") + c.caller_entry + "\r\n");
  write_file(callout_path(net.hub), *c.hub_entry ? std::string("@1") + c.hub_entry + "\r\n" : "@7 \"OTHER\"\r\n");
  const std::string hub_callout = file_text(callout_path(net.hub));
  for (int round = 1; round <= 3; ++round) {
    ChildResult r = call({0})[0];
    std::vector<std::string> lines = await_log_lines(log_path, static_cast<size_t>(round));
    ASSERT_EQ(lines.size(), static_cast<size_t>(round)) << r.output;
    EXPECT_EQ(log_field(lines.back(), "result"), c.result) << lines.back();
    // The caller cannot tell why; its last line says where to look.
    EXPECT_NE(r.output.find("\nPartner @" + std::to_string(kHubNode) + " refused our password: check its entry in "),
              std::string::npos)
        << r.output;
  }
  EXPECT_TRUE(filed_packets(net.hub.networks[0].dir).empty());
  for (const std::string& name : names_in(net.hub.networks[0].dir))
    EXPECT_TRUE(name.rfind("P1-", 0) != 0 && name.find(".LSY") == std::string::npos) << name;
  // The network log, not filed, holds the three refusals for the next call's.
  const std::string log = file_text(net.hub.networks[0].dir + "NETL001.LOG");
  size_t count = 0;
  for (size_t at = log.find(c.why); at != std::string::npos; at = log.find(c.why, at + 1)) ++count;
  EXPECT_EQ(count, 3u) << log;
  EXPECT_EQ(file_text(callout_path(net.hub)), hub_callout);
  auto [up, down] = fates(net, 0);
  EXPECT_TRUE(up.waiting);
  EXPECT_TRUE(down.waiting);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, DoorStranger,
    testing::Values(
        StrangerCase{"NewLink", "", " ", "  ! New link refused: @1 has no password in CALLOUT.NET", "new-link-refused"},
        StrangerCase{"WrongPassword", " \"GUESS\"", " \"LINK1\"", "  ! WRONG PASSWORD\r\n", "bad-password"},
        StrangerCase{"Unlisted", " \"GUESS\"", "", "  ! Unknown node @1: not in CALLOUT.NET\r\n", "unknown-node"}),
    [](const testing::TestParamInfo<StrangerCase>& i) { return std::string(i.param.name); });

// With --new-links the first call of a link without passwords agrees one, as
// a BBS's relayer does: both ends store it and the packets move.
TEST_F(Door, NewLinksOptionLetsTheFirstCallAgreeAPassword) {
  link_passwords = false;
  open_door(1, {"--new-links"});
  ChildResult r = call({0})[0];
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> lines = await_log_lines(log_path, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(log_field(lines[0], "result"), "ok") << lines[0];
  int delivered = 0;
  expect_nothing_lost(net, delivered);
  EXPECT_EQ(delivered, 2);
  const std::string hub = file_text(callout_path(net.hub)), caller = file_text(callout_path(net.callers[0]));
  const size_t q = hub.find('"');
  ASSERT_NE(q, std::string::npos) << hub;
  const std::string password = hub.substr(q, hub.find('"', q + 1) - q + 1);
  EXPECT_EQ(password.size(), 17u) << hub;
  EXPECT_NE(caller.find(password), std::string::npos) << caller;
}

// The network logs filed beside the packets of a network folder, together.
std::string filed_logs(const std::string& net_dir) {
  std::string all;
  for (const FiledPacket& p : filed_packets(net_dir)) all += p.log;
  return all;
}

/// Plays inetd (or systemd with Accept=yes and StandardInput=socket): takes
/// one connection on a listener of its own and starts `argv` with it as
/// descriptors 0, 1 and 2, made non-blocking as a super-server may hand it
/// over. The caller system `c` dials it; its result, and the door's exit code.
std::pair<ChildResult, int> call_through_inetd(const LabSystem& c, const std::vector<std::string>& argv,
                                               const std::string& path) {
  int port = 0;
  const int lfd = listen_loopback(&port);
  int capture = -1;
  const int caller = start_caller(c, "127.0.0.1:" + std::to_string(port), &capture, "tcp:", path);
  const int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  close(lfd);
  ChildLaunch launch;
  launch.argv = argv;
  launch.stdin_fd = launch.stdout_fd = launch.stderr_fd = conn;
  int none = -1;
  const int pid = conn >= 0 ? start_child(launch, &none) : -1;
  if (conn >= 0) close(conn);
  ChildResult r = wait_child(caller, capture, 120);
  return {r, pid > 0 ? wait_child(pid, -1, 60).exit_code : -1};
}

struct TransferCase {
  const char* mode;     // "listen", "telnet" or "inetd"
  const char* program;  // "" for the relayer's own Y-modem
};
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.mode << " " << (*c.program ? c.program : "Y-modem"); }

class DoorTransfer : public Door, public testing::WithParamInterface<TransferCase> {};

// Both packets move whole through the door with each transfer program in
// each mode of the door. FDSZ.EXE and CEXYZ.EXE run rz and sz on the line
// the door accepted, which must be blocking for them; the door finds CEXYZ.EXE
// and FHSLINK.EXE by its default PATH (the build tree's tools/, as it finds
// the package's folder once installed), FDSZ.EXE in a folder of its own given
// by --path, and with no program there the relayers use their own Y-modem.
TEST_P(DoorTransfer, BothPacketsMoveWholeThroughTheProgram) {
  const TransferCase& t = GetParam();
  const std::string program = t.program, mode = t.mode;
  big_packets = 60000;
  net = door_net(dir.path, 1, true, program == "FHSLINK.EXE" ? "^" : "");
  log_path = dir / "door.log";
  std::vector<std::string> args = {"--system", net.hub.root, "--log", log_path, "--relayer", RELAYER_BIN};
  std::string path = "/usr/bin:/bin";
  if (program.empty()) {
    args.insert(args.end(), {"--path", path});
  } else if (program == "FDSZ.EXE") {
    const std::string tools = dir / "fdsz";
    make_dirs(tools);
    ASSERT_EQ(symlink(TOOLS_DIR "/FDSZ.EXE", (tools + "/FDSZ.EXE").c_str()), 0);
    path = tools + ":" + path;
    args.insert(args.end(), {"--path", path});
  } else {
    path = std::string(TOOLS_DIR) + ":" + path;  // the door's default finds them
  }
  ChildResult r;
  if (mode == "inetd") {
    args.insert(args.begin(), {DOOR_BIN, "--inetd"});
    int door_exit = -1;
    std::tie(r, door_exit) = call_through_inetd(net.callers[0], args, path);
    EXPECT_EQ(door_exit, 0);
  } else {
    args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    if (mode == "telnet") args.push_back("--telnet");
    door = start_door(args, dir / "door.err");
    ASSERT_FALSE(door.address.empty()) << file_text(dir / "door.err");
    int capture = -1;
    const int pid = start_caller(net.callers[0], door.address, &capture, mode == "telnet" ? "telnet:" : "tcp:", path);
    r = wait_child(pid, capture, 120);
  }
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> lines = await_log_lines(log_path, 1);
  ASSERT_EQ(lines.size(), 1u) << file_text(log_path);
  EXPECT_EQ(log_field(lines[0], "end"), "exit:0") << lines[0];
  EXPECT_EQ(log_field(lines[0], "node"), "1") << lines[0];
  EXPECT_EQ(log_field(lines[0], "result"), "ok") << lines[0];
  // Each packet arrived once, byte for byte, and is no longer waiting.
  auto [up, down] = fates(net, 0);
  for (const PacketFate& f : {up, down}) {
    EXPECT_EQ(f.delivered, 1) << r.output;
    EXPECT_FALSE(f.waiting);
    EXPECT_EQ(f.corrupt, 0);
  }
  // Both relayers used the program.
  const std::string used = program.empty()            ? ""
                           : program == "FHSLINK.EXE" ? "  - Used HS/Link\r\n"
                                                      : "  - Used " + program + "\r\n";
  for (const std::string& logs : {filed_logs(net.hub.networks[0].dir), filed_logs(net.callers[0].networks[0].dir)}) {
    if (used.empty())
      EXPECT_EQ(logs.find("  - Used "), std::string::npos) << logs;
    else
      EXPECT_NE(logs.find(used), std::string::npos) << logs;
  }
  big_packets = 0;
}

INSTANTIATE_TEST_SUITE_P(Programs, DoorTransfer,
                         testing::Values(TransferCase{"listen", ""}, TransferCase{"listen", "FDSZ.EXE"},
                                         TransferCase{"listen", "CEXYZ.EXE"}, TransferCase{"listen", "FHSLINK.EXE"},
                                         TransferCase{"telnet", ""}, TransferCase{"telnet", "FDSZ.EXE"},
                                         TransferCase{"telnet", "CEXYZ.EXE"}, TransferCase{"telnet", "FHSLINK.EXE"},
                                         TransferCase{"inetd", ""}, TransferCase{"inetd", "FDSZ.EXE"},
                                         TransferCase{"inetd", "CEXYZ.EXE"}, TransferCase{"inetd", "FHSLINK.EXE"}),
                         [](const testing::TestParamInfo<TransferCase>& info) {
                           std::string name = std::string(info.param.mode) + "_" +
                                              (*info.param.program ? info.param.program : "ymodem");
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// A telnet caller that identifies and then floods the door with option
// negotiation, never reading the answers: the door stops reading it once the
// answers waiting for it reach their bound, so its memory stays within a few
// MB whatever the caller sends, and is given back when the caller has gone.
TEST_F(Door, TelnetCallerFloodingNegotiationKeepsTheDoorsMemoryBounded) {
  open_door(1, {"--telnet"});
  const long before = proc_status(door.pid, "VmRSS");
  int fd = connect_to(door.address);
  ASSERT_GE(fd, 0);
  send_text(fd, link_ident_string());
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    sent = negotiation_flood(fd, 8, uint64_t{400} << 20);
    flooding = false;
  });
  long most = before;
  while (flooding) {
    most = std::max(most, proc_status(door.pid, "VmRSS"));
    os_sleep(0.02);
  }
  flood.join();
  most = std::max(most, proc_status(door.pid, "VmRSS"));
  close(fd);
  await_log_lines(log_path, 1);
  const long after = proc_status(door.pid, "VmRSS");
  printf("flood: door VmRSS %ld kB before, %ld kB at most, %ld kB after; %llu bytes of negotiation taken\n", before,
         most, after, static_cast<unsigned long long>(sent.load()));
  EXPECT_LT(most - before, 8 * 1024);
  EXPECT_LT(after - before, 4 * 1024);
}

// --console-dir keeps each answering relayer's console in a file named by
// the time and the instance; the call's log line names it.
TEST_F(Door, ConsoleDirKeepsEachRelayersConsole) {
  make_dirs(dir / "consoles");
  open_door(2, {"--console-dir", dir / "consoles", "--instances", "4-5"});
  for (const ChildResult& r : call({0, 1})) EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> lines = await_log_lines(log_path, 2);
  ASSERT_EQ(lines.size(), 2u);
  std::set<std::string> named;
  for (const std::string& line : lines) {
    const std::string name = log_field(line, "console");
    named.insert(name);
    // 20261231-011242-004.txt; both calls may fall on one instance in one
    // second (the first one over before the second comes), the second then
    // 20261231-011242-004-2.txt.
    EXPECT_TRUE(
        std::regex_match(name, std::regex("[0-9]{8}-[0-9]{6}-00" + log_field(line, "instance") + "(-[0-9]+)?\\.txt")))
        << line;
    const std::string console = file_text(dir / "consoles/" + name);
    EXPECT_NE(console.find("Waiting for NET_RESP... Got it."), std::string::npos) << console;
    EXPECT_NE(console.find("Connected to @" + log_field(line, "node") + ","), std::string::npos) << console;
  }
  const std::vector<std::string> files = names_in(dir / "consoles");
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), named);
}

/// What the terminal `fd` (a pty's master) shows until `text` appears or
/// `seconds` pass; `closed` when the program on it ended first.
std::string screen_until(int fd, const std::string& text, double seconds, std::string& screen, bool* closed = nullptr) {
  const double end = os_monotonic() + seconds;
  while (screen.find(text) == std::string::npos && os_monotonic() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    screen.append(buf, static_cast<size_t>(n));
  }
  return screen;
}

// A person at Debian's telnet client: the negotiation ends (the client goes
// to its character mode and the door's answers stop), the prompt appears on
// a line end, what the person types is echoed by the door (which offered to
// echo), and a client that stays idle is closed at the login timeout.
TEST_F(Door, PersonAtARealTelnetClientGetsThePromptAndTheEcho) {
  const std::string telnet = system_program("telnet");
  if (telnet.empty()) GTEST_SKIP() << "Debian's telnet client is not installed (scripts/ensure-deps installs it)";
  open_door(0, {"--telnet", "--login-timeout", "4"});
  const std::string port = door.address.substr(door.address.rfind(':') + 1);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(telnet.c_str(), "telnet", "127.0.0.1", port.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  screen_until(master, "Escape character is", 5, screen);
  os_sleep(0.5);  // the negotiation goes on a moment after the banner
  ASSERT_EQ(write(master, "\r", 1), 1);
  screen_until(master, "NN:", 3, screen);
  EXPECT_NE(screen.find("\r\nNN:"), std::string::npos) << screen;
  const size_t prompt = screen.find("NN:");
  ASSERT_EQ(write(master, "hello", 5), 5);
  screen_until(master, "hello", 3, screen);
  EXPECT_NE(screen.find("hello", prompt), std::string::npos) << screen;
  bool closed = false;
  screen_until(master, "Connection closed by foreign host.", 8, screen, &closed);
  EXPECT_NE(screen.find("Connection closed by foreign host."), std::string::npos) << screen;
  int status = 0;
  for (double end = os_monotonic() + 5; waitpid(pid, &status, WNOHANG) == 0 && os_monotonic() < end;) os_sleep(0.05);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "telnet did not end: " << screen;
  }
  close(master);
  std::vector<std::string> lines = await_log_lines(log_path, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(log_field(lines[0], "end"), "timeout");
  // A few requests and answers each way, the prompt and the echo: no loop.
  EXPECT_LT(std::stol(log_field(lines[0], "in")), 100) << lines[0];
  EXPECT_LT(std::stol(log_field(lines[0], "out")), 100) << lines[0];
}

/// Plays systemd's socket activation: starts `argv` with `fd` as descriptor
/// 3, LISTEN_FDS=1 and LISTEN_PID=its pid, NOTIFY_SOCKET=`notify`, standard
/// output and error into `err_path`. Its pid.
int start_activated(const std::vector<std::string>& argv, int fd, const std::string& notify,
                    const std::string& err_path) {
  std::vector<std::string> env = {"LISTEN_FDS=1", "NOTIFY_SOCKET=" + notify, "PATH=/usr/bin:/bin"};
  if (const char* tz = getenv("TZ")) env.push_back(std::string("TZ=") + tz);
  std::string pid_entry = "LISTEN_PID=0000000000";  // the digits are written in the child
  std::vector<char*> envp, args;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(pid_entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = argv;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = fork();
  if (pid == 0) {
    char digits[16];
    int n = 0;
    for (pid_t p = getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
    char* at = pid_entry.data() + strlen("LISTEN_PID=");
    while (n > 0) *at++ = digits[--n];
    *at = '\0';
    const int null_fd = open("/dev/null", O_RDONLY);
    if (dup2(null_fd, 0) < 0 || dup2(err, 1) < 0 || dup2(err, 2) < 0 || dup2(fd, 3) < 0) _exit(127);
    close_range(4, ~0U, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(err);
  return pid;
}

/// The next message on the datagram socket `fd` within `seconds`; "" when none.
std::string next_notice(int fd, double seconds) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return "";
  char buf[512];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

/// A datagram socket bound at `path`, where a service's notices arrive.
int notify_socket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Under systemd with a listening socket unit (Accept=no): the door takes the
// socket passed as descriptor 3 in place of --listen, says READY=1 once it
// serves, takes calls on it, and says STOPPING=1 on SIGTERM.
TEST_F(Door, SocketActivationTakesThePassedListenerAndReportsReadiness) {
  net = door_net(dir.path, 1);
  log_path = dir / "door.log";
  const int notices = notify_socket(dir / "notify");
  ASSERT_GE(notices, 0);
  int port = 0;
  const int listener = listen_loopback(&port, 16);
  ASSERT_GE(listener, 0);
  const int pid = start_activated({DOOR_BIN, "--system", net.hub.root, "--log", log_path, "--relayer", RELAYER_BIN},
                                  listener, dir / "notify", dir / "door.err");
  close(listener);
  EXPECT_EQ(next_notice(notices, 10), "READY=1") << file_text(dir / "door.err");
  door.pid = pid;
  door.address = "127.0.0.1:" + std::to_string(port);
  ChildResult r = call({0})[0];
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> lines = await_log_lines(log_path, 1);
  ASSERT_EQ(lines.size(), 1u) << file_text(dir / "door.err");
  EXPECT_EQ(log_field(lines[0], "result"), "ok") << lines[0];
  kill(pid, SIGTERM);
  EXPECT_EQ(next_notice(notices, 10), "STOPPING=1");
  EXPECT_EQ(stop_door_process(door, 30, 0), 0);
  EXPECT_NE(file_text(dir / "door.err").find("listening on 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos);
  int delivered = 0;
  expect_nothing_lost(net, delivered);
  EXPECT_EQ(delivered, 2);
  close(notices);
}

// With Accept=yes (and no StandardInput=socket) systemd passes the one
// connection as descriptor 3: the door serves it as with --inetd and ends.
TEST_F(Door, SocketActivationWithAcceptServesThePassedConnection) {
  net = door_net(dir.path, 1);
  log_path = dir / "door.log";
  const int notices = notify_socket(dir / "notify");
  int port = 0;
  const int listener = listen_loopback(&port);
  int capture = -1;
  const int caller = start_caller(net.callers[0], "127.0.0.1:" + std::to_string(port), &capture);
  const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ASSERT_GE(conn, 0);
  close(listener);
  const int pid = start_activated({DOOR_BIN, "--system", net.hub.root, "--log", log_path, "--relayer", RELAYER_BIN},
                                  conn, dir / "notify", dir / "door.err");
  close(conn);
  EXPECT_EQ(next_notice(notices, 10), "READY=1");
  ChildResult r = wait_child(caller, capture, 120);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(wait_child(pid, -1, 60).exit_code, 0);
  std::vector<std::string> lines = door_log_lines(log_path);
  ASSERT_EQ(lines.size(), 1u) << file_text(dir / "door.err");
  EXPECT_EQ(log_field(lines[0], "result"), "ok") << lines[0];
  EXPECT_EQ(door_log_lines(dir / "door.err").size(), 1u);  // the journal has it too
  int delivered = 0;
  expect_nothing_lost(net, delivered);
  EXPECT_EQ(delivered, 2);
  close(notices);
}

// While the door's relayer is in a call on an instance, the door holds that
// instance's lock and its relayer has taken it over: a relayer that cron or
// a BBS starts on the same instance (and, for instance 1, one started with
// no QUOR_INSTANCE at all) says so in one line and ends at once, touching
// nothing; the door's call goes on.
TEST_F(Door, ARunStartedOnTheInstanceOfADoorsCallEndsAtOnce) {
  struct Case {
    const char* instances;
    const char* instance;  // nullptr: QUOR_INSTANCE unset
    const char* told;
  } cases[] = {
      {"7-7", "7", "Instance 7 is in a call already: nothing done; call again when it ends, or on another instance.\n"},
      {"1-1", nullptr,
       "Instance 1 is in a call already: nothing done; call again when it ends, or on another instance.\n"},
  };
  open_door(0);
  stop_door_process(door, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instances);
    door = start_door({"--listen", "127.0.0.1:0", "--system", net.hub.root, "--relayer", RELAYER_BIN, "--instances",
                       c.instances, "--log", log_path},
                      dir / "door.err");
    const size_t calls_before = door_log_lines(log_path).size();
    const int fd = connect_to(door.address);
    send_text(fd, link_ident_string());
    // The door's relayer answers: it waits for the caller, holding the instance.
    const Heard h = listen_to(fd, 3);
    ASSERT_NE(h.bytes.find(NET_IDENT), std::string::npos) << h.bytes;
    const std::vector<std::string> before = names_in(net.hub.root), net_before = names_in(net.hub.networks[0].dir);
    ChildLaunch launch;
    launch.argv = {RELAYER_BIN, "-N1", "-PCON"};
    launch.cwd = net.hub.root;
    launch.unset_env = {"QUOR_INSTANCE", "QUOR_NET", "BBS", "OS", "DSZLOG", "RELAYER_LOCK_FD"};
    launch.env = {{"QUOR_COM1", "/dev/null"}, {"LC_ALL", "C"}};
    if (c.instance) launch.env.emplace_back("QUOR_INSTANCE", c.instance);
    const double start = os_monotonic();
    const ChildResult second = run_child(launch, 30);
    EXPECT_LT(os_monotonic() - start, 5);
    EXPECT_EQ(second.exit_code, 75);
    EXPECT_EQ(second.output, std::string("net37\x9f: ") + c.told);
    EXPECT_EQ(names_in(net.hub.root), before);
    EXPECT_EQ(names_in(net.hub.networks[0].dir), net_before);
    close(fd);
    const std::vector<std::string> lines = await_log_lines(log_path, calls_before + 1);
    ASSERT_EQ(lines.size(), calls_before + 1);
    EXPECT_EQ(log_field(lines.back(), "end"), "exit:0") << "the door's relayer took the door's lock for its own";
    stop_door_process(door, 10);
  }
}

TEST_F(Door, CallPastTheCallLimitIsEndedAndItsInstanceFreed) {
  open_door(0);
  stop_door_process(door, 10);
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
      {{"--inetd", "--system", "/s", "--telnt"}, "--telnt: unknown option"},  // misspelt, and last
      {{"--inetd", "--system", "/s", "--grace", "0"}, ""},
      {{"--inetd", "--system", "/s", "--grace", "-1"}, "--grace -1: not a number of seconds"},
      {{"--inetd", "--system", "/s", "--per-address", "0"}, "--per-address 0: not a number from 1 to 100000"},
      {{"--inetd", "--system", "/s", "--address-failures", "0", "--address-pause", "0.5"}, ""},
      {{"--inetd", "--system", "/s", "--address-pause", "0"}, "--address-pause 0: not a number of seconds"},
      {{"--inetd", "--system", "/s", "--new-links", "--console-dir", "/c"}, ""},
      {{"--inetd", "--system", "/s", "--max-connections", "100001"},
       "--max-connections 100001: not a number from 1 to 100000"},
      {{"--inetd", "--system", "/s", "--address-failures", "-1"},
       "--address-failures -1: not a number from 0 to 100000"},
      {{"--listen", "h:1", "--system", "/s", "--status", "8023"}, "--status 8023: not HOST:PORT"},
      {{"--listen", "h:1", "--system", "/s", "--status-public"}, "--status-public: needs --status HOST:PORT"},
      {{"--inetd", "--system", "/s", "--status", "127.0.0.1:8023"},
       "--status: not with --inetd, whose door ends after its one call"},
      {{"--help"}, ""},
      {{"--system", "/s", "--version"}, ""},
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
  EXPECT_EQ(o.per_address, 4);
  EXPECT_FALSE(o.new_links);
  // Sockets from systemd stand for --listen and --inetd.
  std::vector<char*> bare = {const_cast<char*>("relayer-door"), const_cast<char*>("--system"), const_cast<char*>("/s")};
  DoorOptions p;
  EXPECT_TRUE(parse_door_options(static_cast<int>(bare.size()), bare.data(), p, error, true)) << error;
  bare.push_back(const_cast<char*>("--listen"));
  bare.push_back(const_cast<char*>("h:1"));
  EXPECT_FALSE(parse_door_options(static_cast<int>(bare.size()), bare.data(), p, error, true));
  EXPECT_EQ(error, "--listen: systemd passed the sockets to serve");
}

// Every option lands in its own setting.
TEST(DoorOptions, EachOptionSetsItsOwnSetting) {
  const char* args[] = {"relayer-door",
                        "--listen",
                        "[::1]:2323",
                        "--system",
                        "/s",
                        "--telnet",
                        "--instances",
                        "2-5",
                        "--login-timeout",
                        "7",
                        "--grace",
                        "8",
                        "--call-limit",
                        "9",
                        "--log",
                        "/l",
                        "--console-dir",
                        "/c",
                        "--relayer",
                        "/r",
                        "--path",
                        "/p",
                        "--max-connections",
                        "11",
                        "--per-address",
                        "12",
                        "--address-failures",
                        "13",
                        "--address-pause",
                        "14",
                        "--new-links",
                        "--status",
                        "0.0.0.0:8023",
                        "--status-public"};
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  DoorOptions o;
  std::string error;
  ASSERT_TRUE(parse_door_options(static_cast<int>(argv.size()), argv.data(), o, error)) << error;
  EXPECT_EQ(o.listen, "[::1]:2323");
  EXPECT_FALSE(o.inetd);
  EXPECT_EQ(o.system_dir, "/s");
  EXPECT_TRUE(o.telnet);
  EXPECT_EQ(o.first_instance, 2);
  EXPECT_EQ(o.last_instance, 5);
  EXPECT_EQ(o.login_timeout, 7);
  EXPECT_EQ(o.grace, 8);
  EXPECT_EQ(o.call_limit, 9);
  EXPECT_EQ(o.log_file, "/l");
  EXPECT_EQ(o.console_dir, "/c");
  EXPECT_EQ(o.relayer, "/r");
  EXPECT_EQ(o.path, "/p");
  EXPECT_EQ(o.max_connections, 11);
  EXPECT_EQ(o.per_address, 12);
  EXPECT_EQ(o.address_failures, 13);
  EXPECT_EQ(o.address_pause, 14);
  EXPECT_TRUE(o.new_links);
  EXPECT_EQ(o.status, "0.0.0.0:8023");
  EXPECT_TRUE(o.status_public);
  EXPECT_FALSE(o.help || o.version);
  const char* inetd[] = {"relayer-door", "--inetd", "--system", "/s"};
  std::vector<char*> argv2;
  for (const char* a : inetd) argv2.push_back(const_cast<char*>(a));
  DoorOptions p;
  ASSERT_TRUE(parse_door_options(static_cast<int>(argv2.size()), argv2.data(), p, error)) << error;
  EXPECT_TRUE(p.inetd);
  EXPECT_FALSE(p.telnet || p.new_links || p.status_public);
}

struct StartCase {
  const char* name;
  std::vector<std::string> args;  // SYSTEM: the hub's folder, LOG: a file of the test's
  int exit_code;
  std::string out;  // the standard output's first line, or the one line of standard error
};

// The door's own command line from outside: --help and --version answer and
// end, and a door that could not serve refuses to start with one line.
TEST(DoorStart, AnswersOrRefusesWithOneLine) {
  TempDir dir;
  DoorNet net = door_net(dir.path, 0);
  make_dirs(dir / "empty");
  const StartCase cases[] = {
      {"help", {"--help"}, 0, "usage: relayer-door --system DIR (--listen HOST:PORT | --inetd) [--telnet]"},
      {"version", {"--version"}, 0, "relayer-door (relayer 37)"},
      {"log",
       {"--listen", "127.0.0.1:0", "--system", "SYSTEM", "--log", dir / "no/such/door.log"},
       1,
       "relayer-door: cannot open the log " + dir / "no/such/door.log" + ": No such file or directory"},
      {"config",
       {"--listen", "127.0.0.1:0", "--system", dir / "empty"},
       1,
       "relayer-door: --system " + dir / "empty" + ": no CONFIG.DAT there (No such file or directory)"},
      {"console",
       {"--listen", "127.0.0.1:0", "--system", "SYSTEM", "--console-dir", dir / "none"},
       1,
       "relayer-door: --console-dir " + dir / "none" + ": No such file or directory"},
      {"misspelt",
       {"--listen", "127.0.0.1:0", "--system", "SYSTEM", "--telnt"},
       2,
       "relayer-door: --telnt: unknown option"},
  };
  for (const StartCase& c : cases) {
    ChildLaunch launch;
    launch.argv = {DOOR_BIN};
    for (const std::string& a : c.args) launch.argv.push_back(a == "SYSTEM" ? net.hub.root : a);
    const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    launch.stderr_fd = err;
    ChildResult r = run_child(launch, 10);
    close(err);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    const std::string err_text = file_text(dir / "err");
    const std::string& text = c.exit_code == 0 ? r.output : err_text;
    EXPECT_EQ(text.substr(0, text.find('\n')), c.out) << c.name;
    if (c.exit_code == 1) {
      EXPECT_EQ(std::count(err_text.begin(), err_text.end(), '\n'), 1) << c.name << err_text;
    }
  }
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

// The NET.LOG line of a call answered from a node, newest first, read into
// the door's log line: the kilobytes each way and the result.
TEST(DoorBooks, TheNetLogLineOfTheCall) {
  struct tm tm = {};
  tm.tm_year = 126;  // 2026
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 1;
  tm.tm_min = 12;
  tm.tm_sec = 40;
  tm.tm_isdst = -1;
  const time_t call_start = mktime(&tm);
  const std::string older = "12/31/26 01:10:00 Fr     1, S:   9k, R:   9k,  900 cps      0.5 min\r\n";
  struct Case {
    std::string text;
    int node;
    bool found;
    long sent, received;
    const char* result;
  } cases[] = {
      {"12/31/26 01:12:42 Fr     1, S:   2k, R:   3k, 1200 cps      0.1 min\r\n" + older, 1, true, 2, 3, "ok"},
      {"12/31/26 01:12:42 Fr     1,        , R:   1k,  150 cps  1.5 min\r\n", 1, true, 0, 1, "ok"},
      {"12/31/26 01:12:42 Fr     1,        ,                    1.5 min\r\n", 1, true, 0, 0, "ok"},
      {"12/31/26 01:12:42 Fr   123, BAD PW ,                    1.5 min  claimed\r\n", 123, true, 0, 0, "bad-password"},
      {"12/31/26 01:12:42 Fr     1, NOISE  ,                    1.5 min\r\n", 1, true, 0, 0, "noise"},
      {"12/31/26 01:12:42 Fr     1, Tried S, Tried R            1.5 min\r\n", 1, true, 0, 0,
       "send-failed+receive-failed"},
      {"12/31/26 01:12:42 Fr     1, S:12345k, >FULL<            1.5 min\r\n", 1, true, 12345, 0, "disk-full"},
      {"12/31/26 01:12:42 To     1, S:   2k, R:   3k            0.1 min\r\n", 1, false, 0, 0, "-"},  // our own call
      {"12/31/26 01:12:42 Fr     2, S:   2k, R:   3k            0.1 min\r\n" + older, 1, false, 0, 0, "-"},
      {older, 1, false, 0, 0, "-"},  // before this call
      {"", 1, false, 0, 0, "-"},
      {"garbage\r\n\r\n12/31/26 01:12:45 Fr     1, S:   4k,         0.1 min\r\n", 1, true, 4, 0, "ok"},
  };
  for (const Case& c : cases) {
    const DoorCallBooks b = door_books_in_net_log(c.text, c.node, call_start);
    EXPECT_EQ(b.found, c.found) << c.text;
    EXPECT_EQ(b.sent_k, c.sent) << c.text;
    EXPECT_EQ(b.received_k, c.received) << c.text;
    EXPECT_EQ(b.result, c.result) << c.text;
  }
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
