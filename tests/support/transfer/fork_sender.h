// The program's own Y-modem sender in a child process, for the tests of the
// receiving side and of the call driver: the peer of a test line that sends
// as the program does.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "line/serial_port.h"
#include "os/line_driver.h"
#include "state/call_state.h"
#include "transfer/ymodem_send.h"

/// Runs the program's own sender in a child process whose COM1 is `fd`.
/// Returns the child's pid; its exit code is 0 when the file was sent.
inline pid_t fork_sender(int fd, const std::string& path, uint16_t ymodem, uint16_t use_crc = 1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setenv("QUOR_COM1", ("fd:" + std::to_string(fd)).c_str(), 1);
  call = {};
  port = {};
  line_driver = {};
  call.calling_out = 1;
  call.connect_speed = 38400;
  com_open(1);
  uint16_t ok = 0;
  ymodem_send_file(path, ok, 0, use_crc, ymodem);
  com_close();
  _exit(ok ? 0 : 1);
}
