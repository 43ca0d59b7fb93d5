// The spine of one run: start-up in its order, the stages of the calling or
// the answering side, and the ending (hang-up, accounting, exit code).
#pragma once

/// The program's entry; never returns.
/// Reads: call, block_checks, call_end, config, contact_lock, dialed_number, dos_open_calls, exchange_seen,
/// instance_override, macro_state, networks, os_clock_offset, phase_deadline, port, received_header, recovery, status,
/// stop_line.ready, the console, the keyboard, the line, the idle loop, the status file, the status window,
/// the received text, the waits.
/// Sets: call, block_checks, call_end, config, contact_lock, dialed_number, dos_open_calls, exchange_seen,
/// instance_override, macro_state, multitask_flags, networks, phase_deadline, port, received_header, recovery, status,
/// stop_line, the console, the keyboard, the line, the idle loop, the status file, the status window,
/// the received text.
[[noreturn]] void relayer_main(int argc, char** argv);

/// Reads: call, block_checks, config, dialed_number, dos_open_calls, exchange_seen, instance_override, macro_state,
/// networks, os_clock_offset, phase_deadline, port, received_header, recovery, stop_line.ready, the console,
/// the keyboard, the line, the idle loop, the status file, the status window, the received text, the waits.
/// Sets: call, block_checks, call_end.not_called, call_end.outbound_at, call_end.outbound_stuck, dialed_number,
/// dos_open_calls, exchange_seen, macro_state, networks, phase_deadline, port, received_header, recovery, stop_line,
/// the console, the keyboard, the line, the idle loop, the status file, the status window, the received text.
void run_calling_side();
/// Reads: instance_number, instance_ext, calling_out, partner_node, connected_node, phone_number, connect_speed,
/// port_speed, modem_flags, hardware_flow, c_switch_value, pickup_requested, call_time, has_modem_profile,
/// modem_profile, carrier_lost, carrier_lost_time, connect_description, link_password, new_password_state, send_size,
/// send_path, send_temp_path, receive_size, receive_path, bytes_sent, bytes_received, files_received, packet_received,
/// partner_capacity, protocol_flags, external_program, network_log_path, start_dir, external_program_min_k,
/// partner_net_name, block_checks, config, dos_open_calls, instance_override, networks, os_clock_offset,
/// phase_deadline, port, received_header, recovery, stop_line.ready, the console, the keyboard, the line,
/// the idle loop, the status file, the status window, the received text, the waits.
/// Sets: call, block_checks, call_end.outbound_at, call_end.outbound_stuck, call_end.left_to_other_line,
/// dos_open_calls, exchange_seen, networks, phase_deadline, port, received_header, recovery, stop_line, the console,
/// the keyboard, the line, the idle loop, the status file, the status window, the received text.
void run_answer_side();
/// The transfer steps of the internal and external methods. The send of the
/// outbound packet under its temporary name: 1 when delivered; 0 when not
/// (the packet back under its name, send_failed set), also when the
/// temporary name is not free. The receive of the partner's packet at
/// receive_path, booked with the size of the file that arrived.
/// Neither moves a packet without the journal naming it first: when it
/// cannot be written the send is refused, the receive refused for want of
/// a name, and the reserved names are let go.
/// send_step reads: send_path, send_temp_path, send_size, and what send_file reads.
/// send_step sets: bytes_sent, send_failed, and what send_file sets.
/// Reads: instance_number, instance_ext, calling_out, partner_node, phone_number, connect_speed, port_speed,
/// modem_flags, hardware_flow, pickup_requested, call_time, carrier_lost, carrier_lost_time, connect_description,
/// send_size, send_path, send_temp_path, receive_size, receive_path, partner_capacity, protocol_flags,
/// external_program, network_log_path, start_dir, external_program_min_k, partner_net_name, block_checks, config,
/// dos_open_calls, instance_override, networks.current_net_dir, os_clock_offset, phase_deadline, port, recovery,
/// stop_line.ready, the console, the keyboard, the line, the idle loop, the status file, the status window, the waits.
/// Sets: carrier_lost, carrier_lost_time, send_temp_path, receive_path, bytes_sent, send_failed, block_checks,
/// call_end.outbound_at, call_end.outbound_stuck, dos_open_calls, phase_deadline, port, recovery, stop_line,
/// the console, the keyboard, the line, the idle loop, the status file, the status window.
int send_step();
/// receive_step reads: receive_path, and what receive_file reads.
/// receive_step sets: files_received, bytes_received, packet_received, receive_failed, and what receive_file sets;
/// receive_path and send_temp_path (emptied) when no journal can be written.
/// Reads: instance_number, instance_ext, calling_out, partner_node, phone_number, connect_speed, port_speed,
/// modem_flags, hardware_flow, pickup_requested, call_time, carrier_lost, carrier_lost_time, connect_description,
/// send_size, send_path, receive_size, receive_path, packet_received, partner_capacity, protocol_flags,
/// external_program, network_log_path, start_dir, external_program_min_k, partner_net_name, block_checks, config,
/// dos_open_calls, instance_override, networks.current_net_dir, os_clock_offset, phase_deadline, port, recovery,
/// stop_line.ready, the console, the keyboard, the line, the idle loop, the status file, the status window, the waits.
/// Sets: carrier_lost, carrier_lost_time, send_temp_path, receive_path, bytes_received, receive_failed, files_received,
/// packet_received, disk_full, block_checks, dos_open_calls, phase_deadline, port, recovery, stop_line, the console,
/// the keyboard, the line, the idle loop, the status file, the status window.
void receive_step();
/// Pause and hang-up (unless H), release the port, the books, the end line
/// (the console's last), exit.
/// Reads: call, call_end, config, contact_lock, dos_open_calls, networks, os_clock_offset, port, recovery,
/// stop_line.ready, the console, the keyboard, the line, the idle loop, the status file.
/// Sets: carrier_lost, carrier_lost_time, bytes_received, call_end.line_failed, call_end.line, call_end.line_error,
/// call_end.callout, contact_lock, dos_open_calls, networks.entries, recovery, status, stop_line, the console,
/// the line, the idle loop, the status file.
[[noreturn]] void run_ending();
