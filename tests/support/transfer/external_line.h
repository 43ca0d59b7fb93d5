// The fixture of the tests that run the transfer layer's external programs on
// a test line: the call state of a calling side on COM1 (a socket pair whose
// far end is `peer`), a console that is captured, the network folder a fresh
// temporary one, and the partner's program started on a descriptor.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "line/serial_port.h"
#include "netfiles/config_records.h"
#include "netfiles/network_table.h"
#include "os/console.h"
#include "state/call_state.h"
#include "support/os/process.h"
#include "support/os/test_support.h"

// Names in `dir` that are not `keep`.
inline std::vector<std::string> other_entries(const std::string& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      bool kept = false;
      for (const std::string& k : keep) kept = kept || k == n;
      if (!kept) names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

class External : public ::testing::Test {
 protected:
  TempDir dir;
  std::string console;
  int peer = -1;  // the partner's end of the line
  int quiet = -1;
  std::string saved_path = getenv("PATH") ? getenv("PATH") : "";

  void SetUp() override {
    call = {};
    port = {};
    config = {};
    instance_override = {};
    set_instance_port(1);
    call.calling_out = 1;
    networks.current_net_dir = dir.path;
    console_capture = &console;
    // The transfer programs' progress goes to the console's descriptor.
    quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    console_out_fd = quiet;
  }
  void TearDown() override {
    com_close();
    if (peer >= 0) close(peer);
    console_capture = nullptr;
    unsetenv("QUOR_COM1");
    setenv("PATH", saved_path.c_str(), 1);
    console_out_fd = 1;
    close(quiet);
  }
  void open_line() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    setenv("QUOR_COM1", ("fd:" + std::to_string(sv[0])).c_str(), 1);
    com_open(1);
    peer = sv[1];
  }
  // The partner's transfer program on `fd`, in the folder `cwd`.
  int start_partner(const std::vector<std::string>& argv, int fd, const std::string& cwd, int* capture) {
    ChildLaunch launch;
    launch.argv = argv;
    launch.cwd = cwd;
    launch.stdin_fd = fd;
    launch.stdout_fd = fd;
    return start_child(launch, capture);
  }
  void use_program(const char* name) {
    call.protocol_flags = name ? (PROTO_FREE_SPACE | PROTO_EXTERNAL) : PROTO_FREE_SPACE;
    call.external_program = name ? name : "";
    call.external_program_min_k = 96;
  }
};
