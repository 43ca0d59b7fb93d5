// Any bytes as the transfer program's log: reading it must not crash, and it
// may move or delete files of the staging folder only. A sentinel beside the
// folder and one in the network folder must survive every input; the inputs
// name files relative to the fuzzer's own tree (NET/HSLINK$$.fz/...).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "os/dos_file.h"
#include "state/call_state.h"
#include "transfer/hslink.h"

namespace {

const char kSentinel[] = "must stay";

std::string root, net, staging;

void put(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

bool holds(const std::string& path, const std::string& text) {
  std::vector<uint8_t> bytes;
  return dos_read_file(path, bytes) && std::string(bytes.begin(), bytes.end()) == text;
}

void remove_tree() {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

void make_tree() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/hslink-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data()) || chdir(tmpl.c_str()) != 0) __builtin_trap();
  root = tmpl + "/";
  atexit(remove_tree);
  net = root + "NET/";
  mkdir(net.c_str(), 0777);
  call.instance_ext = "fz";
  networks.current_net_dir = net;
  staging = hslink_staging_dir();
  mkdir(staging.c_str(), 0777);
  if (symlink("../../sentinel", (staging + "/LINK").c_str()) != 0 || symlink("..", (staging + "/UP").c_str()) != 0)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (root.empty()) make_tree();
  call = {};
  call.instance_ext = "fz";
  call.network_log_path = net + "NETLfz.LOG";
  call.receive_path = net + "P1-0-1.fz";
  call.send_temp_path = net + "P1-0-2.fz";
  call.send_size = 4;
  call.receive_size = 6;
  put(root + "sentinel", kSentinel);
  put(net + "sentinel", kSentinel);
  put(call.send_temp_path, "ours");
  put(staging + "/S3.NET", "theirs");
  put(staging + "/A", "second");

  apply_hslink_log(std::vector<uint8_t>(data, data + size), {true, true}, staging);

  if (!holds(root + "sentinel", kSentinel) || !holds(net + "sentinel", kSentinel)) __builtin_trap();
  if (call.packet_received && !holds(call.receive_path, "theirs") && !holds(call.receive_path, "second"))
    __builtin_trap();
  network_log_write(nullptr);
  unlink(call.network_log_path.c_str());
  unlink(call.receive_path.c_str());
  clear_directory("P1-0-*", net);
  // Kept files renamed within the folder; the two links stay.
  clear_directory("*.kept", staging);
  return 0;
}
