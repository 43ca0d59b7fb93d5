// Two systems made by relayer-config alone call each other through the lab:
// the packets go both ways, and afterwards check still finds nothing wrong
// and show reads the books the call left. A call killed in the middle of its
// transfer: show and check name what it left, recover puts it right without
// a call. A line that cannot be opened is booked as the README says, with a
// phone number and with CON.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "call/recovery.h"
#include "config/config_system.h"
#include "netfiles/contact_list.h"
#include "os/os_clock.h"
#include "support/call/lab_call.h"
#include "support/call/run_relayer.h"
#include "support/os/test_support.h"

namespace {

ChildResult run_tool(const std::vector<std::string>& argv) {
  ChildLaunch launch;
  launch.argv = argv;
  launch.unset_env = {"QUOR_INSTANCE", "QUOR_NET", "QUOR_COM1"};
  launch.env = {{"PATH", std::string(TOOLS_DIR) + ":/usr/bin:/bin"}, {"QUOR_COM1", "tcp:127.0.0.1:9"}};
  return run_child(launch, 180);
}

std::string random_packet(size_t size, unsigned seed) {
  std::string p(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    p[i] = static_cast<char>(seed >> 16);
  }
  return p;
}

// The one packet filed in a network folder, and the network log beside it.
FiledPacket filed_packet(const std::string& net_dir) {
  std::vector<FiledPacket> filed = filed_packets(net_dir);
  EXPECT_EQ(filed.size(), 1u) << net_dir;
  return filed.empty() ? FiledPacket{} : filed[0];
}

TEST(ConfigCall, TwoSystemsMadeByInitCallEachOtherThroughTheLab) {
  TempDir tmp;
  const std::string a = absolute_folder(tmp.path + "a"), b = absolute_folder(tmp.path + "b");
  for (const auto& [dir, node, phone, partner] :
       {std::tuple{a, "1", "212-555-1234", "2"}, std::tuple{b, "2", "212-555-9876", "1"}}) {
    ChildResult init = run_tool({CONFIG_BIN, "init", dir, "--node", node, "--phone", phone, "--network", "labnet"});
    ASSERT_EQ(init.exit_code, 0) << init.output;
    ChildResult add =
        run_tool({CONFIG_BIN, "add-partner", dir, "--node", partner, "--flags", "^", "--password", "SHARED"});
    ASSERT_EQ(add.exit_code, 0) << add.output;
  }
  const std::string to_b = random_packet(30000, 1), to_a = random_packet(20000, 2);
  write_file(a + "NET/Z2.net", to_b);
  write_file(b + "NET/Z1.net", to_a);

  ChildResult call = run_tool({LAB_BIN, "call", "--caller", a, "--answer", b, "--", "-N2", "-PCON", "-A1"});
  ASSERT_EQ(call.exit_code, 0) << call.output;
  EXPECT_NE(call.output.find("Connected to @2, Sending: 30k, Receiving: 20k."), std::string::npos) << call.output;
  // Both partners allow the bidirectional transfer ('^') and find FHSLINK.EXE on PATH.
  for (const auto& [dir, packet] : {std::pair{b, to_b}, std::pair{a, to_a}}) {
    const FiledPacket filed = filed_packet(dir + "NET/");
    EXPECT_EQ(filed.packet, packet) << dir;
    EXPECT_NE(filed.log.find("  - Used HS/Link\r\n"), std::string::npos) << filed.log;
  }

  for (const std::string& dir : {a, b}) {
    ChildResult check = run_tool({CONFIG_BIN, "check", dir});
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_NE(check.output.find(dir + ": 0 errors, 0 warnings"), std::string::npos) << check.output;
  }
  ChildResult show = run_tool({CONFIG_BIN, "show", a});
  EXPECT_EQ(show.exit_code, 0) << show.output;
  EXPECT_NE(show.output.find("@2      flags ^ (bidirectional transfer allowed); password ******; no packet waiting"),
            std::string::npos)
      << show.output;
  EXPECT_NE(
      show.output.find("@2      1 connected, 0 failed since the last delivery; received 20000 bytes, sent 30000 bytes"),
      std::string::npos)
      << show.output;
  EXPECT_EQ(show.output.find("SHARED"), std::string::npos) << show.output;
}

// Makes the two systems a and b of `tmp`, each listing the other.
void make_pair_of_systems(const std::string& a, const std::string& b) {
  for (const auto& [dir, node, phone, partner] :
       {std::tuple{a, "1", "212-555-1234", "2"}, std::tuple{b, "2", "212-555-9876", "1"}}) {
    ChildResult init = run_tool({CONFIG_BIN, "init", dir, "--node", node, "--phone", phone});
    ASSERT_EQ(init.exit_code, 0) << init.output;
    ChildResult add = run_tool({CONFIG_BIN, "add-partner", dir, "--node", partner});
    ASSERT_EQ(add.exit_code, 0) << add.output;
  }
}

TEST(ConfigCall, AKilledCallIsShownCheckedAndRecovered) {
  TempDir tmp;
  const std::string a = absolute_folder(tmp.path + "a"), b = absolute_folder(tmp.path + "b");
  make_pair_of_systems(a, b);
  const std::string packet = random_packet(40000, 3);  // some 40 seconds at 9600 bit/s
  write_file(a + "NET/Z2.net", packet);

  // The caller is killed once its packet travels: the journal names it and
  // some of it has gone.
  const std::string pid_file = tmp.path + "caller.pid";
  LabCallSettings s;
  s.relayer = RELAYER_BIN;
  s.caller_dir = a;
  s.answer_dir = b;
  s.caller_args = {"-N2", "-PCON"};
  s.caller_prefix = {LAB_BIN, "kill-after", "120", "group", "--pid-file", pid_file, "--"};
  s.line.bit_rate = 9600;
  s.timeout = 150;
  LabCallResult r;
  std::thread call([&] { r = lab_call(s); });
  const std::string journal = a + "recovery.net", travelling = a + "NET/P1-0-2.net";
  bool killed = false;
  for (const double end = os_monotonic() + 120; !killed && os_monotonic() < end; usleep(50000)) {
    struct stat st;
    if (file_text(journal).find("send-temp=" + travelling + "\n") == std::string::npos ||
        stat(travelling.c_str(), &st) != 0 || st.st_size == 0)
      continue;
    const pid_t pid = static_cast<pid_t>(atol(file_text(pid_file).c_str()));
    // With the transfer program it started: the relayer leads its group.
    killed = pid > 0 && kill(-pid, SIGKILL) == 0;
  }
  call.join();
  ASSERT_TRUE(killed) << lab_call_report(r);
  ASSERT_NE(file_text(journal), "") << lab_call_report(r);

  ChildResult show = run_tool({CONFIG_BIN, "show", a});
  EXPECT_EQ(show.exit_code, 0) << show.output;
  // (The call agreed a link password before the kill.)
  EXPECT_NE(show.output.find("*; no packet waiting; an interrupted call's packet "
                             "lies as P1-0-2.net, 40000 bytes (recovery.net; relayer-config recover puts it back as "
                             "Z2.net)\n"),
            std::string::npos)
      << show.output;
  const std::string words = "the packet for @2 was being sent: it lies as " + travelling +
                            " (40000 bytes; the name looks like a filed inbound packet's) and goes back as "
                            "Z2.net, to be sent in the next call";
  EXPECT_NE(show.output.find("\nInterrupted calls (recovery.* in " + a +
                             ")\n  recovery.net (a call run without "
                             "QUOR_INSTANCE)\n    " +
                             words + "\n    relayer-config recover " + a +
                             " (with QUOR_INSTANCE unset), or the next start without QUOR_INSTANCE, puts it right\n"),
            std::string::npos)
      << show.output;
  ChildResult check = run_tool({CONFIG_BIN, "check", a});
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_NE(check.output.find("warning: " + journal + ": a call run without QUOR_INSTANCE was interrupted: " + words +
                              "; relayer-config recover " + a),
            std::string::npos)
      << check.output;

  ChildResult recover = run_tool({CONFIG_BIN, "recover", a});
  EXPECT_EQ(recover.exit_code, 0) << recover.output;
  const std::string put_back = "Interrupted call: outbound packet " + travelling + " put back as " + a + "NET/Z2.net";
  EXPECT_NE(recover.output.find(put_back + "\n"), std::string::npos) << recover.output;
  EXPECT_NE(recover.output.find("relayer-config: put right; the journal is gone\n"), std::string::npos)
      << recover.output;
  EXPECT_EQ(file_text(a + "NET/Z2.net"), packet);
  EXPECT_EQ(file_text(journal), "");
  EXPECT_NE(file_text(a + "NET/NETL001.LOG").find("  - " + put_back + "\r\n"), std::string::npos)
      << "the next call files it with its log";

  show = run_tool({CONFIG_BIN, "show", a});
  EXPECT_NE(show.output.find("*; packet waiting: Z2.net, 40000 bytes, "), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("\nInterrupted calls (recovery.* in " + a + ")\n  none\n"), std::string::npos)
      << show.output;
  check = run_tool({CONFIG_BIN, "check", a});
  EXPECT_EQ(check.output.find("recovery.net"), std::string::npos) << check.output;
}

// The rule for a line that cannot be opened: with a phone number nothing
// is dialed and the call did not connect; CON says the line is connected
// already, so the login fails on it and the call is booked as a connected
// one whose login failed.
TEST(ConfigCall, ALineThatCannotBeOpenedIsBookedByTheRuleOfThePhone) {
  struct Case {
    const char* phone;
    bool net_log_line;  // "NO NET" at the top of NET.LOG
    bool filed;         // an empty packet filed with the call's network log
  };
  for (const Case& c : {Case{"-P212-555-0002", false, false}, Case{"-PCON", true, true}}) {
    SCOPED_TRACE(c.phone);
    TempDir tmp;
    const std::string a = absolute_folder(tmp.path + "a"), b = absolute_folder(tmp.path + "b");
    make_pair_of_systems(a, b);
    const ChildResult r = run_relayer(a, {"-N2", c.phone}, {{"QUOR_COM1", "/dev/nonexistent"}}, 60);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Line QUOR_COM1=/dev/nonexistent cannot be opened: No such file or directory.\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Couldn't access Network account.") != std::string::npos, c.net_log_line) << r.output;
    const std::string net_log = file_text(a + "LOG/NET.LOG");
    EXPECT_EQ(net_log.find(" To     2, NO NET ,") != std::string::npos, c.net_log_line) << net_log;
    EXPECT_EQ(net_log.empty(), !c.net_log_line) << net_log;
    EXPECT_EQ(filed_packets(a + "NET/").size(), c.filed ? 1u : 0u);
    const std::vector<uint8_t> contacts = read_file(a + "NET/CONTACT.NET");
    ASSERT_EQ(contacts.size(), kContactRecordSize);
    ContactEntry record;
    decode_contact(contacts.data(), record);
    EXPECT_EQ(record.connect_count, 0);
    EXPECT_EQ(record.fail_count, 1);
  }
}

}  // namespace
