// Call preparation: everything between reading the configuration and the
// first stage of the call, in its fixed order (network table and current
// network, inbound names, status record, dial prefix, port, partner lists,
// start-up password, modem files, transfer programs, network log name).
// Called once by the call driver.
#pragma once

#include <cstdint>
#include <string>

/// Reads: instance_number, instance_ext, calling_out, connected_node, phone_number, has_identify_text, port_speed,
/// hardware_flow, requested_network, results_table, send_temp_path, receive_path, protocol_flags, network_log_path,
/// start_dir, log_dir, free_memory_k, config, dos_open_calls, instance_override, networks, os_clock_offset, port,
/// recovery, status, stop_line.ready, the console, the keyboard, the line.
/// Sets: has_modem_profile, modem_profile, has_results_table, results_table, results_table_count,
/// carrier_lost_time (all -1), connect_time, transfer_start_time, link_password (the start-up one), send_temp_path,
/// receive_path, protocol_flags, external_program, network_log_path, start_dir, log_dir, script_timeout, free_memory_k,
/// external_program_min_k, dos_open_calls, multitask_flags, networks, port, recovery, status, stop_line, the console,
/// the line, the idle loop.
void prepare_call();

/// Lists the usable external transfer programs on the console and sets
/// `protocol_flags`, `free_memory_k`, `external_program` and
/// `external_program_min_k`. `free_memory_k` is the figure each program's
/// need is compared with (memory_figure_k).
/// Reads: protocol_flags, free_memory_k, the console.
/// Sets: protocol_flags, external_program, free_memory_k, external_program_min_k, the console.
void list_transfer_programs(int16_t free_memory_k);
/// The memory figure for `free_bytes` of free memory: its kilobytes plus 90,
/// held at 32767 so that a large figure never wraps round to a small one.
int16_t memory_figure_k(uint64_t free_bytes);
/// The memory a child program could have here, in bytes.
uint64_t platform_free_memory_bytes();
/// memory_figure_k of platform_free_memory_bytes().
int16_t platform_free_memory_k();
/// The modem profile's name in the data folder: MODEM.DAT for instance 1,
/// MODEM.nnn (the instance in three digits) for the others. The current
/// folder's MODEM.DAT is tried when that one is not there.
std::string modem_profile_name(int16_t instance);
/// The host versions with which CONFIG.DAT's dial prefix is used; with any
/// other the relayer dials with kPlainDialPrefix.
constexpr uint16_t kDialPrefixHostFirst = 410;
constexpr uint16_t kDialPrefixHostLast = 499;
constexpr const char kPlainDialPrefix[] = "ATDT";
bool host_keeps_dial_prefix(uint16_t host_version);
/// Loads MODEM.nnn / MODEM.DAT (calling side), else at most 2000 bytes of
/// RESULTS.DAT. No memory for the block: "malloc(%ld) failed", exit 255.
/// Reads: instance_number, results_table, config, dos_open_calls, the console, the keyboard, the line.
/// Sets: has_modem_profile, modem_profile, has_results_table, results_table, results_table_count, dos_open_calls,
/// the console, the line, the idle loop.
void load_modem_files();
