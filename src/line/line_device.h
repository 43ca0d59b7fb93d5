// The device kind: any line value no other kind takes is the path of a
// device, a serial port with its modem (/dev/ttyS0, /dev/ttyUSB0) or a
// pseudo-terminal, opened without becoming the program's terminal. A
// terminal is made raw (line/descriptor_line.h); on a device with modem
// lines the carrier is DCD and DTR is the DTR line.
#pragma once

#include <string>

#include "os/line_driver.h"

extern const LineKindOps device_line_kind;

/// Why a device line `path` did not open with errno `err`: the system's text,
/// or for "word:..." that names no file, that no such line kind exists.
std::string line_device_error(const std::string& path, int err);
