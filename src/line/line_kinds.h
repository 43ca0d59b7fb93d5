// The table of line kinds: every kind of line the driver of os/line_driver.h
// opens, each in a room of its own and registered the same way, by the
// prefix of the line variable's value:
//   any other value     line/line_device.h   a device path (a serial port, a pseudo-terminal)
//   "fd:N", "fd:R,W"    line/line_fd.h       descriptors handed down by the host BBS, a door or a test
//   "tcp:HOST:PORT"     line/line_tcp.h      a raw TCP connection
//   "telnet:HOST:PORT"  line/line_telnet.h   a telnet client connection
//   "modem:PHONEBOOK"   line/line_modem.h    a Hayes modem inside the program that dials the internet
// com_open installs them before the line is opened; the rest of the program
// sees a line like any other.
#pragma once

#include <cstddef>

#include "os/line_driver.h"

constexpr size_t kLineKindCount = 5;
extern const LineKindOps* const kLineKinds[kLineKindCount];

/// Registers every kind of the table with the driver (again: no change).
void line_kinds_install();
