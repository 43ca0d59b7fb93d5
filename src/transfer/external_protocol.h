// Moving one packet file each way: by an external DSZ-type program when both
// sides offer one, otherwise by the program's own Y-modem; the free-space
// check before anything is received. Used by the call driver.
#pragma once

#include <cstdint>
#include <string>

/// Sends `path`; `ok` becomes 1 when the file reached the partner.
/// Reads: calling_out, connect_speed, port_speed, modem_flags, hardware_flow, carrier_lost, carrier_lost_time,
/// send_size, receive_size, protocol_flags, external_program, external_program_min_k, block_checks, config,
/// dos_open_calls, instance_override, os_clock_offset, phase_deadline, port, the console, the keyboard, the line,
/// the idle loop, the status file, the status window, the waits.
/// Sets: carrier_lost, carrier_lost_time, block_checks, dos_open_calls, phase_deadline, port, the console,
/// the keyboard, the line, the idle loop, the status file, the status window.
void send_file(const std::string& path, uint16_t& ok);
/// Receives the partner's packet into `path`; `ok` 1 when a whole file
/// arrived, else 0 and no file is left at `path`. Refused before anything
/// moves (CAN bytes to the partner's sender, which keeps its packet) when
/// no inbound name is free to file the packet under (said in the network
/// log) or the disk lacks room for the announced size (call.disk_full).
/// Reads: calling_out, connect_speed, port_speed, modem_flags, hardware_flow, carrier_lost, carrier_lost_time,
/// send_size, receive_size, protocol_flags, external_program, network_log_path, external_program_min_k, block_checks,
/// config, dos_open_calls, instance_override, networks.current_net_dir, os_clock_offset, phase_deadline, port,
/// the console, the keyboard, the line, the idle loop, the status file, the status window, the waits.
/// Sets: carrier_lost, carrier_lost_time, disk_full, block_checks, dos_open_calls, phase_deadline, port, the console,
/// the keyboard, the line, the idle loop, the status file, the status window.
void receive_file(const std::string& path, uint16_t& ok);
/// The DSZ-type programs, in the order the relayer prefers them.
constexpr const char kCexyzProgram[] = "CEXYZ.EXE";
constexpr const char kFdszProgram[] = "FDSZ.EXE";

/// The command line for the chosen external program (CEXYZ.EXE or FDSZ.EXE
/// in `external_program`); empty for any other name.
/// Reads: connect_speed, port_speed, modem_flags, external_program, dos_open_calls, instance_override.
/// Sets: dos_open_calls.
std::string external_command(int sending, const std::string& path);

/// Whether `free_k` kilobytes can take a packet of `size` bytes: three times
/// its size in kilobytes, rounded up. A negative figure (the free space could
/// not be told) lets the packet in: the transfer itself still fails on a
/// disk that is really full.
bool disk_can_take(double free_k, int32_t size);

/// Seconds receive_file waits before it refuses a packet, so that the
/// partner's sender is listening when the CAN bytes come.
extern double disk_full_pause_seconds;
