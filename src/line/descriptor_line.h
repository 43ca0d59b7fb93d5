// A line on one descriptor or a pair of them, what the device, fd: and tcp:
// kinds share: reading and writing a socket, a pipe or a terminal without
// blocking, the terminal's raw modes (and the host's modes given back), the
// modem lines of a serial device (DCD, DTR), and the descriptors lent to an
// external program as they are. Each of those kinds opens its line its own
// way and uses the operations here for the rest (line/line_device.h,
// line/line_fd.h, line/line_tcp.h).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/line_driver.h"

struct DescriptorLine {
  int in_fd = -1;
  int out_fd = -1;
  bool own = false;  // opened here (device, tcp), closed on release
  bool in_socket = false;
  bool out_socket = false;
  bool out_fifo = false;
  bool is_tty = false;
  bool modem_lines = false;  // the device reports DCD and takes DTR
  uint8_t modem_bits = 0;    // modem status byte as last read from the device
  int saved_in_flags = -1;   // descriptor flags found on descriptors handed in
  int saved_out_flags = -1;
  bool termios_saved = false;  // adopted terminal: its modes, given back on release
  struct termios saved_termios = {};
  virtual ~DescriptorLine() = default;
};

/// Notes what the descriptors are: sockets, a pipe to write, a terminal.
void descriptor_line_classify(DescriptorLine& d);
/// Sets up a terminal line: raw modes (no line editing, echo, signals,
/// translations or output processing; reads return what is there) and the
/// modem lines noted. An adopted line keeps its speed, format and modem
/// control as the host left them, and gets its modes back on release. A line
/// the program opens itself ignores the carrier for the terminal's own
/// purposes (so that commands reach a modem without carrier and a lost
/// carrier does not make the descriptor useless) and keeps DTR up when it is
/// closed.
void descriptor_line_set_up_terminal(DescriptorLine& d, bool adopt);
/// Sockets are read and written with per-call flags and keep the blocking
/// mode their owner gave them; every other descriptor is non-blocking while
/// the program has the line.
void descriptor_line_take_own_modes(DescriptorLine& d);
/// A TCP connection sends what it is given at once (TCP_NODELAY): with
/// Nagle's rule the rest of a burst, or an answer behind a byte not yet
/// acknowledged, would wait a round trip and the far side's delayed
/// acknowledgement. Anything but a TCP socket is left alone.
void descriptor_line_no_delay(int fd);
/// O_NONBLOCK on or off.
void descriptor_set_nonblocking(int fd, bool on);
/// Closes the descriptors (-1 afterwards).
void descriptor_line_close_fds(DescriptorLine& d);
/// Gives the line back as it was found: the host's terminal modes and
/// descriptor flags; closes the descriptors opened here. The object stays.
void descriptor_line_release(DescriptorLine& d);

// The operations of LineKindOps for a `line` that is a DescriptorLine.
ssize_t descriptor_line_read(void* line, uint8_t* p, size_t n);
ssize_t descriptor_line_write(void* line, const uint8_t* p, size_t n);
size_t descriptor_line_unsent(void* line);
LineFacts descriptor_line_facts(void* line);
/// The modem lines on a device that has them (read when `look`), else carrier.
uint8_t descriptor_line_modem_status(void* line, bool look);
/// A device's DTR line; a socket handed in is hung up by DTR low, for good
/// (it cannot be called again); on a pipe or a pseudo-terminal, which have
/// no modem lines, DTR does nothing.
/// Reads: the line.
/// Sets: the line.
LineDtrEffect descriptor_line_dtr(void* line, bool on, bool ended);
/// The descriptors themselves, in the modes an external program expects:
/// the flags they came with, blocking for those opened here.
LineChildFds descriptor_line_lend(void* line);
/// The program's modes undone: non-blocking and raw again.
void descriptor_line_take_back(void* line, std::vector<uint8_t>& input);
/// descriptor_line_release, and the object freed.
void descriptor_line_close(void* line);

/// The operations of a kind whose lines are DescriptorLines (or built on
/// one); each such kind sets its own `prefix` and `open`.
inline constexpr LineKindOps kDescriptorLineOps = {"",
                                                   nullptr,
                                                   descriptor_line_read,
                                                   descriptor_line_write,
                                                   descriptor_line_unsent,
                                                   descriptor_line_facts,
                                                   descriptor_line_modem_status,
                                                   descriptor_line_dtr,
                                                   descriptor_line_lend,
                                                   descriptor_line_take_back,
                                                   descriptor_line_close};
