// A hostile telnet server against the calling relayer: it floods the line
// with option negotiation and never reads the answers. Over the telnet: line
// and through the modem: line's modem the answers the relayer holds for it
// stay bounded: its memory grows by no more than a few MB, and the call ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "os/os_clock.h"
#include "support/call/lab_call.h"
#include "support/os/negotiation_flood.h"
#include "support/os/test_support.h"

namespace {

struct FloodCase {
  const char* name;
  bool modem;  // through the modem: line's phone book; else the telnet: line
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class ReplyFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(ReplyFlood, TheCallersMemoryStaysBoundedAndTheCallEnds) {
  const FloodCase& c = GetParam();
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  FloodServer server;
  ASSERT_TRUE(flood_server_start(server, 15, uint64_t{300} << 20));
  const std::string address = "telnet:127.0.0.1:" + std::to_string(server.port);
  ChildLaunch launch;
  launch.argv = {RELAYER_BIN, "-N2", c.modem ? "-P212-555-0002" : "-PCON", "-A1"};
  launch.cwd = pair.caller.root;
  launch.unset_env = {"QUOR_INSTANCE", "QUOR_NET", "BBS", "OS", "DSZLOG"};
  if (c.modem) {
    write_file(dir / "PHONE.TXT", "212-555-0002 " + address + "\n");
    launch.env = {{"QUOR_COM1", "modem:" + dir / "PHONE.TXT"}};
  } else {
    launch.env = {{"QUOR_COM1", address}};
  }
  int capture = -1;
  const int pid = start_child(launch, &capture);
  ASSERT_GT(pid, 0);
  // Its memory once the flood has begun, and at most while it lasts.
  long before = -1, most = -1;
  const double end = os_monotonic() + 40;
  for (long rss; (rss = vm_rss_kb(pid)) > 0 && os_monotonic() < end; os_sleep(0.02)) {
    if (before < 0 && server.accepted) before = rss;
    most = std::max(most, rss);
  }
  ChildResult r = wait_child(pid, capture, 30);
  flood_server_stop(server);
  printf("%s: the relayer's VmRSS %ld kB as the flood began, %ld kB at most; %llu bytes of negotiation sent\n", c.name,
         before, most, static_cast<unsigned long long>(server.sent.load()));
  EXPECT_FALSE(r.timed_out) << r.output;
  ASSERT_GT(before, 0) << r.output;
  EXPECT_LT(most - before, 8 * 1024) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Lines, ReplyFlood, testing::Values(FloodCase{"telnet", false}, FloodCase{"modem", true}),
                         [](const testing::TestParamInfo<FloodCase>& i) { return std::string(i.param.name); });

}  // namespace
