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
/// Reads: calling_out, pickup_requested, send_size, send_path, send_temp_path, receive_size, receive_path,
/// partner_capacity, instance_ext, connect_speed, hardware_flow, connected_node.
/// Sets: bytes_sent, bytes_received, files_received, packet_received, send_failed, receive_failed, disk_full,
/// hslink_file_state, hslink_received_name.
void hslink_transfer();
/// Puts the received file `source` at `target`, on the disk (the new name
/// synced in its folder; a copy synced before the source goes): renamed,
/// else copied (HSLINK_FILE_COPIED); when neither works the file is kept under another
/// name, which the network log gives (HSLINK_FILE_KEPT). Never writes over
/// a file already at `target`.
void move_received_file(const std::string& source, const std::string& target);
/// Deletes every file (not folder) of `directory` whose name matches the DOS
/// wildcard `pattern` ("*.*" is every file).
void clear_directory(const std::string& pattern, const std::string& directory);

/// "hslinklg.<instance_ext>", in the current directory.
std::string hslink_log_name();
/// "<current_net_dir>HSLINK$$.<instance_ext>".
std::string hslink_staging_dir();
/// Which directions run, with `free_k` the free kilobytes of the network's
/// folder (negative: unknown); sets call.disk_full when there is no room, or
/// no telling how much room there is, for three times the partner's packet.
HslinkPlan hslink_plan(float free_k);
/// The program's command line; with `plan.send` it ends in send_temp_path.
/// The connect speed goes in as -e, except on a line that is a TCP
/// connection, whose speed the program measures.
std::string hslink_command(const HslinkPlan& plan);
/// Acts on the log's text: files received into `staging` are moved to
/// receive_path, a sent line marks the send done, an unrecognised line marks
/// the chosen directions failed. A received line naming a file anywhere but
/// directly inside `staging` is noted in the network log and counts as not
/// understood.
void apply_hslink_log(const std::vector<uint8_t>& log, const HslinkPlan& plan, const std::string& staging);
