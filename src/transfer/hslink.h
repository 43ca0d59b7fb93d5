// Both packets in one run of the bidirectional transfer program (fhslink):
// what goes each way, the staging folder for incoming files, the command
// line, and reading the program's log to learn which files moved. Used by the
// call driver when both sides offer the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The directions one run takes, decided before the program starts.
struct HslinkPlan {
  bool send = false;
  bool receive = false;
};

/// The program's name, found as the DSZ-type ones are.
constexpr const char kHslinkProgramName[] = "FHSLINK.EXE";

/// How much of the program's log is read: only its first lines matter.
constexpr size_t kHslinkLogMax = 65536;
/// Only this many lines of the log are looked at.
constexpr int kHslinkLogLines = 9;
/// A log line names its file in this field (counted from 1).
constexpr size_t kHslinkPathField = 11;

/// The whole two-way transfer of one call.
/// Reads: instance_ext, calling_out, connected_node, connect_speed, hardware_flow, pickup_requested, send_size,
/// send_path, send_temp_path, receive_size, receive_path, bytes_sent, bytes_received, files_received, partner_capacity,
/// network_log_path, config, dos_open_calls, instance_override, networks.current_net_dir, os_clock_offset, port,
/// the console, the keyboard, the line, the idle loop, the status file, the waits.
/// Sets: bytes_sent, bytes_received, send_failed, receive_failed, files_received, packet_received, disk_full,
/// hslink_file_state, hslink_received_name, dos_open_calls, port, the console, the keyboard, the line, the idle loop,
/// the status file.
void hslink_transfer();
/// Puts the received file `source` at `target`, on the disk (the new name
/// synced in its folder; a copy synced before the source goes): renamed,
/// else copied (HSLINK_FILE_COPIED); when neither works the file is kept under another
/// name, which the network log gives (HSLINK_FILE_KEPT). Never writes over
/// a file already at `target`.
/// Reads: connected_node, network_log_path, dos_open_calls, networks.current_net_dir, os_clock_offset, the console,
/// the line.
/// Sets: hslink_file_state, dos_open_calls, the console, the line.
void move_received_file(const std::string& source, const std::string& target);
/// Deletes every file (not folder) of `directory` whose name matches the DOS
/// wildcard `pattern` ("*.*" is every file).
/// Reads: network_log_path, dos_open_calls, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, the console, the line.
void clear_directory(const std::string& pattern, const std::string& directory);

/// "hslinklg.<instance_ext>", in the current directory.
/// Reads: instance_ext.
/// Sets: nothing.
std::string hslink_log_name();
/// "<current_net_dir>HSLINK$$.<instance_ext>".
/// Reads: instance_ext, networks.current_net_dir.
/// Sets: nothing.
std::string hslink_staging_dir();
/// Which directions run, with `free_k` the free kilobytes of the network's
/// folder (negative: unknown); sets call.disk_full when there is no room, or
/// no telling how much room there is, for three times the partner's packet.
/// Reads: calling_out, pickup_requested, send_size, receive_size, partner_capacity.
/// Sets: disk_full.
HslinkPlan hslink_plan(float free_k);
/// The program's command line; with `plan.send` it ends in send_temp_path.
/// The connect speed goes in as -e, except on a line that is a TCP
/// connection, whose speed the program measures.
/// Reads: instance_ext, calling_out, connect_speed, hardware_flow, send_temp_path, instance_override,
/// networks.current_net_dir, the line.
/// Sets: nothing.
std::string hslink_command(const HslinkPlan& plan);
/// Acts on the log's text: files received into `staging` are moved to
/// receive_path, a sent line marks the send done, an unrecognised line marks
/// the chosen directions failed. A received line naming a file anywhere but
/// directly inside `staging` is noted in the network log and counts as not
/// understood.
/// Reads: connected_node, send_size, send_temp_path, receive_path, bytes_sent, bytes_received, files_received,
/// network_log_path, dos_open_calls, networks.current_net_dir, os_clock_offset, the console, the line.
/// Sets: bytes_sent, bytes_received, send_failed, receive_failed, files_received, packet_received, hslink_file_state,
/// hslink_received_name, dos_open_calls, the console, the line.
void apply_hslink_log(const std::vector<uint8_t>& log, const HslinkPlan& plan, const std::string& staging);
