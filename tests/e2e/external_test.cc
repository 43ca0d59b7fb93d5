// Whole calls whose packets move through an external DSZ-type program: both
// relayers find FDSZ.EXE (or CEXYZ.EXE) on their PATH, and the wrappers move
// the files with real lrzsz over the lab line.
#include <gtest/gtest.h>

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "lab/lab_call.h"
#include "os/dos_file.h"
#include "support/test_support.h"

namespace {

std::vector<uint8_t> packet(size_t n, unsigned seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 3;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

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
  const std::vector<uint8_t> to_answer = packet(120000, 1), to_caller = packet(80000, 2);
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

}  // namespace
