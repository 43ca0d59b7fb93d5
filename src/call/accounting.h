// After the call: the new link password, contact statistics, call minutes,
// the NET.LOG summary line, the operator notice, the network log, and the
// filing of the received packet. Called once by the call driver after the
// line is released. Also the date and time texts of the logs.
#pragma once

#include <string>

/// Old NET.LOG text kept behind the new line (cut after its last line end).
constexpr long kNetLogKeep = 12288;
/// The column at which the minutes of a NET.LOG line end (or later).
constexpr size_t kMinutesColumn = 63;

/// Reads: the whole outcome of the call: identity (instance_number, calling_out, partner_node, connected_node,
/// partner_net_name, call_time, log_dir), times (connect_time, transfer_start_time, carrier_lost_time), the login
/// and headers (link_stage, send_header_result, receive_header_result, bad_password, new_link_refused,
/// partner_unlisted, line_noise,
/// link_password, new_password_state, connect_description, partner_capacity, partner_version, protocol_flags), the
/// transfers (send_size, bytes_sent, send_failed, receive_size, receive_path, bytes_received, receive_failed,
/// files_received, packet_received, disk_full, external_program, hslink_file_state, hslink_received_name),
/// call_succeeded, call_failed, network_log_path. Sets: carrier_lost_time (now, when the carrier was never seen lost),
/// bytes_received (never below 0).
void account_call();
/// "MM/DD/YY" of today.
std::string date_text();
/// "HH:MM:SS" of time_now().
std::string time_text();
