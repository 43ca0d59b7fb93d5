// relayer-config check: what is wrong or missing in a system folder, as the
// relayer would meet it at start-up and in a call, one line each on standard
// output ("error: FILE[:LINE]: what, and what to do"), then a summary line.
// Errors make the exit code 1; warnings, notes and ok lines do not.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct CheckOptions {
  std::string dir;        // the system folder (where CONFIG.DAT is)
  bool try_line = false;  // also connect to a tcp: or telnet: line
  // Partners to look up in a modem: line's phone book: node and the number
  // the host BBS calls it at (AAA-PPP-NNNN).
  std::vector<std::pair<uint16_t, std::string>> partner_phones;
};

/// Runs every check and prints the findings; returns the exit code.
/// Reads: instance_number, instance_ext, config_path, has_modem_profile, modem_profile, has_results_table,
/// results_table, results_table_count, protocol_flags, network_log_path, free_memory_k, partner_flags, config,
/// dos_open_calls, instance_override, networks, os_clock_offset, status, the console, the keyboard, the line.
/// Sets: instance_number, instance_ext, has_modem_profile, modem_profile, has_results_table, results_table,
/// results_table_count, link_password, send_temp_path, receive_path, protocol_flags, external_program, free_memory_k,
/// external_program_min_k, partner_flags, config, dos_open_calls, instance_override, networks, status, the console,
/// the line, the idle loop.
int check_system(const CheckOptions& options);
