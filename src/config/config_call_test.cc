// Two systems made by relayer-config alone call each other through the lab:
// the packets go both ways, and afterwards check still finds nothing wrong
// and show reads the books the call left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_system.h"
#include "lab/lab_call.h"
#include "support/test_support.h"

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
  EXPECT_NE(show.output.find("@2      1 connected, 0 failed; received 20000 bytes, sent 30000 bytes"),
            std::string::npos)
      << show.output;
  EXPECT_EQ(show.output.find("SHARED"), std::string::npos) << show.output;
}

}  // namespace
