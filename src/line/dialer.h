// Reaching the partner on the calling side: the dial command (prefix and the
// long-distance rule), reading the modem's answer lines, deciding whether and
// at what speed a connection was made, and hanging the line up.
// Used by the call driver, the modem macros (DIAL) and the link stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// One call attempt: dials `phone`, or runs macro file M<n>.NET when
/// `macro_number` is not 0. 1 when connected.
/// Reads: calling_out, partner_node, has_identify_text, modem_flags, hardware_flow, has_modem_profile, modem_profile,
/// has_results_table, results_table, results_table_count, error_code, connect_description, script_timeout,
/// modem_result_kind, reported_speed, partner_flags, config, dialed_number, dos_open_calls, instance_override,
/// macro_state, networks.current_net_dir, os_clock_offset, port, the console, the keyboard, the line, the idle loop,
/// the status file, the received text, the waits.
/// Sets: connected_node, connect_speed, port_speed, modem_flags, hardware_flow, call_result, error_code, carrier_lost,
/// connect_time, connect_description, call_failed, script_timeout, modem_result_kind, reported_speed, dialed_number,
/// dos_open_calls, macro_state, port, the console, the keyboard, the line, the idle loop, the status file,
/// the received text.
int place_call(const char* phone, uint16_t macro_number);
/// Dials and waits for the connection; prints the outcome. `local_rules` 1
/// applies the long-distance rule to `phone`, 0 dials it unchanged.
/// Reads: calling_out, modem_flags, hardware_flow, has_modem_profile, modem_profile, has_results_table, results_table,
/// results_table_count, connect_description, modem_result_kind, reported_speed, partner_flags, config, os_clock_offset,
/// port, the console, the keyboard, the line, the idle loop, the status file, the waits.
/// Sets: connect_speed, port_speed, modem_flags, hardware_flow, call_result, carrier_lost, connect_time,
/// connect_description, modem_result_kind, reported_speed, port.com_speed, the console, the keyboard, the line,
/// the idle loop, the status file.
int modem_dial(const char* phone, int local_rules);
/// Reads: has_modem_profile, modem_profile, partner_flags, config, os_clock_offset, port.com_port_index, the console,
/// the line.
/// Sets: carrier_lost, the console, the line, the idle loop.
void send_dial_command(const char* phone, int local_rules);
/// One modem line (at most 41 characters, upper case) into `buffer` (42 bytes).
/// Reads: os_clock_offset, port.com_port_index, the console, the keyboard, the line, the idle loop, the status file.
/// Sets: the console, the keyboard, the line, the idle loop, the status file.
void modem_read_line(char* buffer, double timeout, int key_abort);
/// Reads lines and matches them against the profile until a result kind is
/// set, the time is up or the operator aborts; returns modem_result_kind.
/// Reads: calling_out, modem_flags, hardware_flow, has_modem_profile, modem_profile, connect_description,
/// modem_result_kind, os_clock_offset, port, the console, the keyboard, the line, the idle loop, the status file.
/// Sets: port_speed, modem_flags, hardware_flow, connect_description, modem_result_kind, reported_speed,
/// port.com_speed, the console, the keyboard, the line, the idle loop, the status file.
uint16_t modem_wait_connect(double timeout, int key_abort);
/// Drops the line: DTR off (and, on a line with a modem, its guard time), then
/// the escape and the hang-up command for a modem that ignores DTR; the
/// carrier counts as lost.
/// Reads: has_modem_profile, modem_profile, carrier_lost_time, config, os_clock_offset, port.com_port_index,
/// the console, the line.
/// Sets: carrier_lost, carrier_lost_time, the console, the line, the idle loop.
void modem_hangup();
/// True when the line a QUOR_COM value names may have a modem whose guard
/// times the end of a call waits out: a device path (a serial port, also when
/// the value is unset) or a descriptor handed in (fd:). A TCP connection
/// (tcp:, telnet:) has none, and the program's own modem (modem:) needs none.
bool line_has_modem(const char* line);
/// line_has_modem for the line of the port in use (QUOR_COM<port + 1>), and
/// false too when that line is an fd: descriptor that is a socket (a
/// connection handed in by a door: no modem behind it).
/// Reads: port.com_port_index, the line.
/// Sets: nothing.
bool port_line_has_modem();
/// How long the modem is given to report a connection.
extern double dial_timeout_seconds;

/// A modem line's buffer, with its NUL.
constexpr size_t kModemLineSize = 42;
/// The line modem_read_line gives back when the operator pressed H.
constexpr char kAbortMarker = '\x01';
/// The dial command's buffer, with its carriage return and NUL.
constexpr size_t kDialCommandSize = 162;

/// The command send_dial_command sends, without its carriage return.
/// Reads: has_modem_profile, modem_profile, partner_flags, config.
/// Sets: nothing.
std::string dial_command(const char* phone, int local_rules);

/// The number of the current call attempt, split as place_call found it:
/// the area code (first three characters) and the local number (from the
/// fifth character on).
struct DialedNumber {
  std::string area_code;
  std::string local_number;
};
extern DialedNumber dialed_number;
