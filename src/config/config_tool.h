// relayer-config: the sysop's tool for a system folder. init makes a new
// system a relayer can run in, add-partner, set-partner and remove-partner
// edit the partner list (config_partners.h), show prints what the relayer
// reads there and what waits in it, recover puts an interrupted call right
// (config_waiting.h), check says what is wrong (config_check.h). The records
// are read and written by the relayer's own code.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_partners.h"
#include "netfiles/network_table.h"

/// The command line: relayer-config COMMAND DIR [options]. Returns the exit
/// code: 0 done, 1 refused or something wrong, 2 a usage error.
/// Reads: call, config, contact_lock, dos_open_calls, instance_override, networks, os_clock_offset, recovery, status,
/// stop_line.ready, the console, the keyboard, the line.
/// Sets: instance_number, instance_ext, has_modem_profile, modem_profile, has_results_table, results_table,
/// results_table_count, link_password, send_size, send_path, send_temp_path, receive_path, protocol_flags,
/// external_program, network_log_path, free_memory_k, external_program_min_k, partner_flags, config, contact_lock,
/// dos_open_calls, instance_override, networks, recovery, status, stop_line, the console, the line, the idle loop.
int config_main(int argc, char** argv);

struct InitRequest {
  std::string dir;
  uint16_t node = 0;
  std::string phone;  // own number, AAA-PPP-NNNN
  std::string network = kDefaultNetworkName;
  uint32_t speed = 38400;  // of COM1
};
/// Makes the system; prints what it made, or why it made nothing.
int init_system(const InitRequest& request);

/// Prints what the relayer reads in `dir`, and what waits there: packets,
/// messages for the sysop, journals of interrupted calls.
/// Reads: instance_number, instance_ext, config_path, has_modem_profile, modem_profile, has_results_table,
/// results_table, results_table_count, send_size, send_path, protocol_flags, network_log_path, free_memory_k, config,
/// dos_open_calls, instance_override, networks, os_clock_offset, status, the console, the keyboard, the line.
/// Sets: instance_number, instance_ext, has_modem_profile, modem_profile, has_results_table, results_table,
/// results_table_count, send_size, send_path, protocol_flags, external_program, free_memory_k, external_program_min_k,
/// config, dos_open_calls, instance_override, networks, status, the console, the line, the idle loop.
int show_system(const std::string& dir);
/// show --json: the system's partners, calls under way and interrupted calls
/// (call/system_status.h) as JSON on standard output.
/// Reads: call, config, dos_open_calls, instance_override, networks, os_clock_offset, status, the console,
/// the keyboard, the line.
/// Sets: instance_number, instance_ext, send_size, send_path, config, dos_open_calls, instance_override, networks,
/// the console, the line, the idle loop.
int show_system_json(const std::string& dir);
