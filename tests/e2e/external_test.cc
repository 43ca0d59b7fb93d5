// Whole calls whose packets move through an external DSZ-type program: both
// relayers find FDSZ.EXE (or CEXYZ.EXE) on their PATH, and the wrappers move
// the files with real lrzsz over the lab line.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "os/dos_file.h"
#include "os/launcher.h"
#include "os/os_clock.h"
#include "support/call/lab_call.h"
#include "support/os/test_support.h"

namespace {

// The files of a folder whose names begin with `prefix`, by name.
std::map<std::string, std::vector<uint8_t>> files_starting(const std::string& dir, const std::string& prefix) {
  std::map<std::string, std::vector<uint8_t>> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0) out[name] = read_file(dir + name);
    }
    closedir(d);
  }
  return out;
}

bool has_extension(const std::string& name, const char* ext) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ext) == 0;
}

// The packets filed among the inbound ones that hold data.
std::vector<std::vector<uint8_t>> inbound_packets(const std::string& dir) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& [name, bytes] : files_starting(dir, "P1-0-"))
    if (has_extension(name, ".NET") && !bytes.empty()) out.push_back(bytes);
  return out;
}

// The call's network logs, filed beside the inbound packets.
std::string network_logs(const std::string& dir) {
  std::string all;
  for (const auto& [name, bytes] : files_starting(dir, "P1-0-"))
    if (has_extension(name, ".LOG")) all += std::string(bytes.begin(), bytes.end());
  return all;
}

struct ExternalCase {
  const char* what;
  const char* program;
  const char* send_command;  // the caller's, up to its packet's path
  uint64_t cut_after_bytes;  // 0: the line holds
};
void PrintTo(const ExternalCase& c, std::ostream* os) { *os << c.what; }

class ExternalCall : public ::testing::TestWithParam<ExternalCase> {};

TEST_P(ExternalCall, PacketsMoveThroughTheProgram) {
  const ExternalCase& c = GetParam();
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  // Only the one program on the PATH of both systems.
  const std::string tools = dir / "tools/";
  make_dirs(tools);
  ASSERT_EQ(symlink((std::string(TOOLS_DIR) + "/" + c.program).c_str(), (tools + c.program).c_str()), 0);
  const std::string path = tools + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  const std::string caller_net = pair.caller.networks[0].dir, answer_net = pair.answer.networks[0].dir;
  const std::vector<uint8_t> to_answer = pattern_bytes(120000, 1), to_caller = pattern_bytes(80000, 2);
  write_file(caller_net + "S2.net", to_answer);
  write_file(answer_net + "S1.net", to_caller);

  LabCallSettings s;
  s.relayer = RELAYER_BIN;
  s.caller_dir = pair.caller.root;
  s.answer_dir = pair.answer.root;
  s.caller_args = {"-N2", "-PCON", "-A1"};
  s.caller_env = {{"PATH", path}};
  s.door.env = {{"PATH", path}};
  s.line.cut_after_bytes = c.cut_after_bytes;
  const LabCallResult r = lab_call(s);
  ASSERT_EQ(r.error, "");
  const std::string report = lab_call_report(r);
  const std::string used = std::string("  - Used ") + c.program + "\r\n";
  // The transfer began (a cut line must not end the call before it).
  EXPECT_NE(r.caller.output.find(std::string("\n") + c.send_command + caller_net), std::string::npos) << report;

  if (c.cut_after_bytes == 0) {
    EXPECT_EQ(inbound_packets(answer_net), std::vector<std::vector<uint8_t>>{to_answer}) << report;
    EXPECT_EQ(inbound_packets(caller_net), std::vector<std::vector<uint8_t>>{to_caller}) << report;
    EXPECT_FALSE(dos_file_exists(caller_net + "S2.net"));
    EXPECT_FALSE(dos_file_exists(answer_net + "S1.net"));
    EXPECT_NE(network_logs(caller_net).find(used), std::string::npos) << network_logs(caller_net);
    EXPECT_NE(network_logs(answer_net).find(used), std::string::npos) << network_logs(answer_net);
  } else {
    // Cut while the caller's packet moves: nothing half-received is filed,
    // and the caller still has its packet for the next call.
    EXPECT_EQ(inbound_packets(answer_net), std::vector<std::vector<uint8_t>>{}) << report;
    EXPECT_EQ(read_file(caller_net + "S2.net"), to_answer) << report;
    EXPECT_EQ(files_starting(answer_net, ".rz-").size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ExternalCall,
                         ::testing::Values(ExternalCase{"fdsz", "FDSZ.EXE", "FDSZ.EXE 1 sz -Z ", 0},
                                           ExternalCase{"cexyz", "CEXYZ.EXE", "CEXYZ.EXE /P1  /Sz ", 0},
                                           ExternalCase{"fdsz_line_cut", "FDSZ.EXE", "FDSZ.EXE 1 sz -Z ", 40000}),
                         [](const auto& info) { return std::string(info.param.what); });

// A hostile caller whose program sends a far bigger file than the packet its
// header announced: the answer side's receive stops at the limit, files
// nothing, leaves no private folder, and the caller's program is told, so
// the caller keeps its packet.
TEST(ExternalHostileCall, BiggerFileThanAnnouncedIsRefused) {
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  const std::string hostile = dir / "hostile/", tools = dir / "tools/";
  make_dirs(hostile);
  make_dirs(tools);
  const std::string big = dir / "big.bin";
  write_file(big, pattern_bytes(400000, 3));
  write_file(hostile + "FDSZ.EXE",
             "#!/bin/sh\n"
             "case \" $* \" in *\" sz \"*) exec sz -b \"$BIG\" ;; esac\n"
             "exec " TOOLS_DIR "/FDSZ.EXE \"$@\"\n");
  ASSERT_EQ(chmod((hostile + "FDSZ.EXE").c_str(), 0755), 0);
  ASSERT_EQ(symlink(TOOLS_DIR "/FDSZ.EXE", (tools + "FDSZ.EXE").c_str()), 0);
  const std::string rest = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  const std::string caller_net = pair.caller.networks[0].dir, answer_net = pair.answer.networks[0].dir;
  const std::vector<uint8_t> announced = pattern_bytes(20000, 1);
  write_file(caller_net + "S2.net", announced);

  LabCallSettings s;
  s.relayer = RELAYER_BIN;
  s.caller_dir = pair.caller.root;
  s.answer_dir = pair.answer.root;
  s.caller_args = {"-N2", "-PCON", "-A1"};
  s.caller_env = {{"PATH", hostile + ":" + rest}, {"BIG", big}};
  s.door.env = {{"PATH", tools + ":" + rest}};
  const LabCallResult r = lab_call(s);
  ASSERT_EQ(r.error, "");
  const std::string report = lab_call_report(r);
  EXPECT_NE(r.caller.output.find("\nFDSZ.EXE 1 sz -Z " + caller_net), std::string::npos) << report;
  EXPECT_EQ(inbound_packets(answer_net), std::vector<std::vector<uint8_t>>{}) << report;
  EXPECT_EQ(files_starting(answer_net, ".rz-").size(), 0u) << report;
  EXPECT_EQ(read_file(caller_net + "S2.net"), announced) << report;
}

// ---- The wrapper held to its limits, against lrzsz as the partner ----

struct WrapperCase {
  const char* what;
  bool we_send;                                       // the wrapper sends (else it receives)
  std::vector<std::pair<std::string, size_t>> files;  // the partner's files, when it sends
  const char* receive_limit;                          // RELAYER_RECEIVE_LIMIT; nullptr unset
  const char* time_limit;                             // RELAYER_TIME_LIMIT; nullptr unset
  bool partner_silent;                                // the partner never answers
  bool arrives;
  double at_most;  // seconds the wrapper may take
};
void PrintTo(const WrapperCase& c, std::ostream* os) { *os << c.what; }

class WrapperLimits : public ::testing::TestWithParam<WrapperCase> {};

// The wrapper on one end of a line, sz or rz (or a silent partner) on the
// other. A receive that would take more than its limit fails while the
// sender is still sending, so that the sender fails too and keeps its file;
// a partner that says nothing is given up on at the time limit.
TEST_P(WrapperLimits, TransferStaysWithinItsLimits) {
  const WrapperCase& c = GetParam();
  TempDir dir;
  const std::string ours = dir / "ours/", theirs = dir / "theirs/";
  make_dirs(ours);
  make_dirs(theirs);
  int line[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line), 0);

  ChildLaunch partner;
  partner.cwd = theirs;
  partner.stdin_fd = partner.stdout_fd = line[1];
  std::vector<std::vector<uint8_t>> sent;
  if (c.partner_silent) {
    partner.argv = {"/bin/sleep", "60"};
  } else if (c.we_send) {
    partner.argv = {"/usr/bin/rz", "-b"};
  } else {
    partner.argv = {"/usr/bin/sz", "-b"};
    unsigned seed = 1;
    for (const auto& [name, size] : c.files) {
      sent.push_back(pattern_bytes(size, seed++));
      write_file(theirs + name, sent.back());
      partner.argv.push_back(name);
    }
  }
  const std::string packet_path = ours + "P1-0-2.001";
  const std::vector<uint8_t> ours_bytes = pattern_bytes(20000, 9);
  if (c.we_send) write_file(packet_path, ours_bytes);
  ChildLaunch wrapper;
  wrapper.argv = {TOOLS_DIR "/CEXYZ.EXE", "/P1", "/B38400", c.we_send ? "/Sz" : "/Rz", packet_path};
  wrapper.cwd = ours;
  wrapper.stdin_fd = wrapper.stdout_fd = line[0];
  wrapper.unset_env = {"RELAYER_RECEIVE_LIMIT", "RELAYER_TIME_LIMIT"};
  if (c.receive_limit) wrapper.env.push_back({"RELAYER_RECEIVE_LIMIT", c.receive_limit});
  if (c.time_limit) wrapper.env.push_back({"RELAYER_TIME_LIMIT", c.time_limit});

  int partner_capture = -1, wrapper_capture = -1;
  const int partner_pid = start_child(partner, &partner_capture);
  const double start = os_monotonic();
  const int wrapper_pid = start_child(wrapper, &wrapper_capture);
  close(line[0]);
  const ChildResult w = wait_child(wrapper_pid, wrapper_capture, 120);
  const double took = os_monotonic() - start;
  if (c.partner_silent) kill(partner_pid, SIGTERM);
  close(line[1]);
  const ChildResult p = wait_child(partner_pid, partner_capture, 60);
  const std::string report = "wrapper: " + w.output + "\npartner: " + p.output;

  EXPECT_LE(took, c.at_most) << report;
  if (c.arrives) {
    EXPECT_EQ(w.exit_code, 0) << report;
    EXPECT_EQ(p.exit_code, 0) << report;
    EXPECT_EQ(read_file(c.we_send ? theirs + "P1-0-2.001" : packet_path), c.we_send ? ours_bytes : sent[0]) << report;
  } else {
    EXPECT_EQ(w.exit_code, 1) << report;
    if (!c.partner_silent) {
      EXPECT_NE(p.exit_code, 0) << "the sender was told, so it keeps its file\n" << report;
    }
  }
  // Nothing else is left in our folder: no partial file, no private folder.
  EXPECT_EQ(names_in(ours),
            c.we_send || c.arrives ? std::vector<std::string>{"P1-0-2.001"} : std::vector<std::string>{})
      << report;
}

const WrapperCase kWrapperCases[] = {
    {"within_the_limit", false, {{"P1-0-2.NET", 20000}}, "21024", "60", false, true, 30},
    {"exactly_the_limit", false, {{"P1-0-2.NET", 21024}}, "21024", "60", false, true, 30},
    {"name_beginning_with_a_dot", false, {{".packet", 3000}}, "4024", nullptr, false, true, 30},
    {"no_limit_set", false, {{"big", 300000}}, nullptr, nullptr, false, true, 30},
    {"one_byte_over", false, {{"P1-0-2.NET", 21025}}, "21024", "60", false, false, 30},
    {"far_bigger_than_announced", false, {{"P1-0-2.NET", 3000000}}, "21024", "60", false, false, 30},
    {"a_second_file", false, {{"a.NET", 15000}, {"b.NET", 15000}}, "21024", "60", false, false, 30},
    {"silent_sender", false, {}, "21024", "2", true, false, 2 + kSpawnTermSeconds + 2},
    {"silent_receiver", true, {}, nullptr, "2", true, false, 2 + kSpawnTermSeconds + 2},
    {"send_within_its_time", true, {}, nullptr, "60", false, true, 30},
};
INSTANTIATE_TEST_SUITE_P(Cases, WrapperLimits, ::testing::ValuesIn(kWrapperCases),
                         [](const auto& info) { return std::string(info.param.what); });

// rz that gives up by itself after the whole file came (the line lost in
// its closing exchange): the file is the packet when it has the announced
// size, since its sender may already have deleted it; anything shorter, or
// with no size announced, is a part.
TEST(WrapperLimits, AWholeFileIsKeptWhenRzGivesUpAtTheEnd) {
  struct {
    const char* announced;  // RELAYER_RECEIVE_SIZE; nullptr unset
    const char* bytes;      // what the stand-in rz writes before it fails
    bool kept;
  } cases[] = {{"1000", "1000", true}, {"1000", "999", false}, {nullptr, "1000", false}, {"1000", "3000", false}};
  TempDir dir;
  const std::string bin = dir / "bin/";
  make_dirs(bin);
  write_file(bin + "rz", "#!/bin/sh\nhead -c \"$FAKE_BYTES\" /dev/zero > P1-0-2.NET\nexit 1\n");
  chmod((bin + "rz").c_str(), 0755);
  for (const auto& c : cases) {
    const std::string target = dir / "in.001";
    ChildLaunch wrapper;
    wrapper.argv = {TOOLS_DIR "/FDSZ.EXE", "1", "pR1", "rz", target};
    wrapper.cwd = dir.path;
    wrapper.unset_env = {"RELAYER_RECEIVE_SIZE"};
    wrapper.env = {{"PATH", bin + ":/usr/bin:/bin"}, {"FAKE_BYTES", c.bytes}, {"RELAYER_RECEIVE_LIMIT", "2024"}};
    if (c.announced) wrapper.env.push_back({"RELAYER_RECEIVE_SIZE", c.announced});
    const ChildResult r = run_child(wrapper, 30);
    EXPECT_EQ(r.exit_code, c.kept ? 0 : 1) << c.bytes << ": " << r.output;
    const std::vector<std::string> left =
        c.kept ? std::vector<std::string>{"bin", "in.001"} : std::vector<std::string>{"bin"};
    std::vector<std::string> names = names_in(dir.path);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, left) << c.bytes << ": " << r.output;
    unlink(target.c_str());
  }
}

TEST(WrapperLimits, RefusesALimitThatIsNoNumber) {
  TempDir dir;
  for (const char* value : {"", "12k", "-5", "0x20", "9999999999999"}) {
    ChildLaunch wrapper;
    wrapper.argv = {TOOLS_DIR "/FDSZ.EXE", "1", "pR1", "rz", dir / "in.001"};
    wrapper.cwd = dir.path;
    wrapper.env = {{"RELAYER_RECEIVE_LIMIT", value}};
    const ChildResult r = run_child(wrapper, 30);
    EXPECT_EQ(r.exit_code, 2) << value << ": " << r.output;
    EXPECT_NE(r.output.find("take a decimal number"), std::string::npos) << r.output;
  }
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{});
}

// ---- The closing exchange on a terminal line ----

// The wrapper sends on a pty, real rz receives at the far end through a
// relay that, once rz's ZFIN has gone onto the pty, reads nothing more from
// it until the wrapper has ended, as a far side busy elsewhere would: sz's
// flush at its exit then finds its closing "OO" still unread. rz must get
// the "OO" all the same and end with the file after one ZFIN; every further
// ZFIN it sends would reach the next program on the line (the one that
// takes the partner's packet), which takes it for the end of its session.
TEST(WrapperOnPty, TheReceiverGetsTheClosingOoThatSzFlushed) {
  const char* const kSendCommands[][4] = {{TOOLS_DIR "/CEXYZ.EXE", "/P1", "/B19200", "/Sz"},
                                          {TOOLS_DIR "/FDSZ.EXE", "1", "sz", "-Z"}};
  const std::string kZfin =
      "**\x18"
      "B08";
  for (const auto& command : kSendCommands) {
    SCOPED_TRACE(command[0]);
    TempDir dir;
    const std::string ours = dir / "ours/", theirs = dir / "theirs/";
    make_dirs(ours);
    make_dirs(theirs);
    const std::vector<uint8_t> packet = pattern_bytes(20000, 4);
    write_file(ours + "P1-0-2.001", packet);
    std::string slave_path;
    const int master = lab_open_pty(&slave_path);
    ASSERT_GE(master, 0);
    // Held here to the end, so that the pty does not hang up when the wrapper leaves.
    const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    int line[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line), 0);

    ChildLaunch partner;
    partner.argv = {"/usr/bin/rz", "-b"};
    partner.cwd = theirs;
    partner.stdin_fd = partner.stdout_fd = line[1];
    ChildLaunch wrapper;
    wrapper.argv = {command[0], command[1], command[2], command[3], ours + "P1-0-2.001"};
    wrapper.cwd = ours;
    wrapper.stdin_fd = wrapper.stdout_fd = slave;
    int partner_capture = -1, wrapper_capture = -1;
    const int partner_pid = start_child(partner, &partner_capture);
    const int wrapper_pid = start_child(wrapper, &wrapper_capture);
    close(line[1]);

    std::atomic<bool> wrapper_ended{false};
    std::string from_rz;  // everything rz sent, as the relay saw it
    std::thread relay([&] {
      bool closing = false;
      for (;;) {
        const bool read_pty = !closing || wrapper_ended;
        pollfd fds[2] = {{line[0], POLLIN, 0}, {master, static_cast<short>(read_pty ? POLLIN : 0), 0}};
        if (poll(fds, 2, 10) <= 0) continue;
        char buf[4096];
        if (fds[0].revents) {
          const ssize_t n = read(line[0], buf, sizeof buf);
          if (n <= 0) return;  // rz has ended
          from_rz.append(buf, static_cast<size_t>(n));
          if (write(master, buf, static_cast<size_t>(n)) != n) return;
          closing = closing || from_rz.find(kZfin) != std::string::npos;
        }
        if (read_pty && (fds[1].revents & POLLIN)) {
          const ssize_t n = read(master, buf, sizeof buf);
          if (n > 0 && write(line[0], buf, static_cast<size_t>(n)) != n) return;
        }
      }
    });
    const ChildResult w = wait_child(wrapper_pid, wrapper_capture, 60);
    wrapper_ended = true;
    // rz waits 10 s for the "OO" before it sends its ZFIN again.
    const ChildResult p = wait_child(partner_pid, partner_capture, 15);
    relay.join();
    for (int fd : {line[0], master, slave}) close(fd);
    const std::string report = "wrapper: " + w.output + "\nrz: " + p.output;

    EXPECT_EQ(w.exit_code, 0) << report;
    EXPECT_EQ(p.exit_code, 0) << report;
    EXPECT_EQ(read_file(theirs + "P1-0-2.001"), packet) << report;
    size_t zfins = 0;
    for (size_t at = from_rz.find(kZfin); at != std::string::npos; at = from_rz.find(kZfin, at + 1)) ++zfins;
    EXPECT_EQ(zfins, 1u) << report;
  }
}

}  // namespace
