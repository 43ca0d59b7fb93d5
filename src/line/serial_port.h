// The modem line as the program sees it: the operations of the old FOSSIL
// serial driver interface (open, speed, format, flow control, DTR, single
// characters, carrier, purge) and the latch of a lost carrier. The line itself
// is one of five kinds, all reached through the driver of os/line_driver.h: a
// serial device, a TCP connection (tcp:), inherited descriptors (fd:), a
// telnet connection (telnet:) or the Hayes modem inside the program
// (modem:), each a room of its own, registered from the table of
// line/line_kinds.h when the port is opened.
#pragma once

#include <cstddef>
#include <cstdint>

struct PortState {
  uint16_t com_port_index = 0;  // COM number minus 1
  uint16_t com_speed = 0;       // bit/s; 115200 is held as 49664
  char com_parity = 'N';
  uint16_t com_extended = 0;
  uint16_t com_keep_open = 0;
  uint16_t line_failed = 0;  // the calling side's line could not be opened (said once on the console)
};
extern PortState port;

/// The speeds the port is set to as given, as the configuration holds them in
/// 16 bits (115200 as 49664), with their code of the extended line control.
/// Any other speed sets 19200.
struct PortSpeedCode {
  uint16_t speed;
  uint8_t code;
};
constexpr size_t kPortSpeedCount = 7;
extern const PortSpeedCode kPortSpeedCodes[kPortSpeedCount];
/// The extended line control's code for a configured speed.
uint8_t extended_speed_code(uint16_t speed);

/// Opens the line (calling side) and sets it up. A line that cannot be
/// opened is named on the console with the system's reason, once, and
/// `line_failed` is set, so that no dial is attempted on it.
/// Reads: calling_out, hardware_flow, port, the console, the line.
/// Sets: port, the console, the line, the idle loop.
void com_open(uint16_t port_number);
/// Reads: calling_out, hardware_flow, port, the console, the line.
/// Sets: port.com_speed, the console, the line, the idle loop.
void com_set_speed(uint16_t speed);
/// Reads: calling_out, hardware_flow, port, the console, the line.
/// Sets: port.com_parity, the console, the line, the idle loop.
void com_set_parity(char letter);
/// Reads: calling_out, hardware_flow, port, the console, the line.
/// Sets: the console, the line, the idle loop.
void com_apply_line();
/// Releases the port, unless it is kept open for the host BBS (com_keep_open).
/// Reads and sets nothing of the call state.
/// Reads: port.com_port_index, port.com_extended, port.com_keep_open, the line.
/// Sets: the line, the idle loop.
void com_close();
/// Reads: port.com_port_index, the console, the line.
/// Sets: the console, the line, the idle loop.
void com_put_char(uint8_t c);
/// Reads: port.com_port_index, the console, the line.
/// Sets: the console, the line, the idle loop.
uint8_t com_get_char();
/// Bulk forms (block bodies): queue `n` bytes; take up to `max` bytes that
/// have already arrived, without waiting. Both mean what n single calls would.
/// Reads: port.com_port_index, the console, the line.
/// Sets: the console, the line, the idle loop.
void com_put_bytes(const uint8_t* data, size_t n);
/// Reads: port.com_port_index, the console, the line.
/// Sets: the console, the line, the idle loop.
size_t com_get_buffered(uint8_t* out, size_t max);
/// Reads: port.com_port_index, the console, the line.
/// Sets: the console, the line, the idle loop.
int com_char_ready();
/// Reads: port.com_port_index, the console, the line.
/// Sets: the console, the line, the idle loop.
int com_carrier();
/// Reads: port.com_port_index, the console, the line.
/// Sets: the console, the line, the idle loop.
uint16_t com_status();
/// Reads: port.com_port_index, the console, the line.
/// Sets: the console, the line, the idle loop.
void com_set_dtr(int on);
/// Reads: port.com_port_index, the console, the line.
/// Sets: the console, the line, the idle loop.
void com_purge_input();
/// Sends a text, each run between its pauses (FFh here, "~" in the command
/// notation, where "{" is a carriage return) in one piece.
/// Reads: os_clock_offset, port.com_port_index, the console, the line.
/// Sets: the console, the line, the idle loop.
void com_send_raw(const char* text);
/// Reads: os_clock_offset, port.com_port_index, the console, the line.
/// Sets: the console, the line, the idle loop.
void com_send_command(const char* text);
/// Notes a lost carrier, and when it was first seen.
/// Reads: carrier_lost, carrier_lost_time, os_clock_offset, port.com_port_index, the console, the line.
/// Sets: carrier_lost, carrier_lost_time, the console, the line, the idle loop.
void check_carrier();
