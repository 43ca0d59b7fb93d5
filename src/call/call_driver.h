// The spine of one run: start-up in its order, the stages of the calling or
// the answering side, and the ending (hang-up, accounting, exit code).
#pragma once

/// The program's entry; never returns.
/// Reads: call, block_checks, config, contact_lock, dialed_number, dos_open_calls, exchange_seen, instance_override,
/// macro_state, networks, os_clock_offset, phase_deadline, port, received_header, recovery, status, the console,
/// the keyboard, the line, the idle loop, the status file, the status window, the received text, the launch settings,
/// the waits.
/// Sets: call, block_checks, config, contact_lock, dialed_number, dos_open_calls, exchange_seen, instance_override,
/// macro_state, multitask_flags, networks, phase_deadline, port, received_header, recovery, status, the console,
/// the keyboard, the line, the idle loop, the status file, the status window, the received text, the launch settings.
[[noreturn]] void relayer_main(int argc, char** argv);

/// Reads: call, block_checks, config, dialed_number, dos_open_calls, exchange_seen, instance_override, macro_state,
/// networks, os_clock_offset, phase_deadline, port, received_header, recovery, the console, the keyboard, the line,
/// the idle loop, the status file, the status window, the received text, the launch settings, the waits.
/// Sets: call, block_checks, dialed_number, dos_open_calls, exchange_seen, macro_state, networks, phase_deadline, port,
/// received_header, recovery, the console, the keyboard, the line, the idle loop, the status file, the status window,
/// the received text, the launch settings.
void run_calling_side();
/// Reads: instance_number, instance_ext, calling_out, partner_node, connected_node, phone_number, connect_speed,
/// port_speed, modem_flags, hardware_flow, c_switch_value, pickup_requested, call_time, has_modem_profile,
/// modem_profile, carrier_lost, carrier_lost_time, connect_description, link_password, new_password_state, send_size,
/// send_path, send_temp_path, receive_size, receive_path, bytes_sent, bytes_received, files_received, packet_received,
/// partner_capacity, protocol_flags, external_program, network_log_path, external_program_min_k, partner_net_name,
/// block_checks, config, dos_open_calls, instance_override, networks, os_clock_offset, phase_deadline, port,
/// received_header, recovery, the console, the keyboard, the line, the idle loop, the status file, the status window,
/// the received text, the launch settings, the waits.
/// Sets: call, block_checks, dos_open_calls, exchange_seen, networks, phase_deadline, port, received_header, recovery,
/// the console, the keyboard, the line, the idle loop, the status file, the status window, the received text,
/// the launch settings.
void run_answer_side();
/// The transfer steps of the internal and external methods. The send of the
/// outbound packet under its temporary name: 1 when delivered; 0 when not
/// (the packet back under its name, send_failed set), also when the
/// temporary name is not free. The receive of the partner's packet at
/// receive_path, booked with the size of the file that arrived.
/// Neither moves a packet without the journal naming it first: when it
/// cannot be written the send is refused, the receive refused for want of
/// a name, and the reserved names are let go.
/// Reads: instance_number, instance_ext, calling_out, partner_node, phone_number, connect_speed, port_speed,
/// modem_flags, hardware_flow, pickup_requested, call_time, carrier_lost, carrier_lost_time, connect_description,
/// send_size, send_path, send_temp_path, receive_size, receive_path, partner_capacity, protocol_flags,
/// external_program, network_log_path, external_program_min_k, partner_net_name, block_checks, config, dos_open_calls,
/// instance_override, networks.current_net_dir, os_clock_offset, phase_deadline, port, recovery, the console,
/// the keyboard, the line, the idle loop, the status file, the status window, the launch settings, the waits.
/// Sets: carrier_lost, carrier_lost_time, send_temp_path, receive_path (emptied when no journal can be written),
/// bytes_sent, send_failed, block_checks, dos_open_calls, phase_deadline, port, recovery, the console, the keyboard,
/// the line, the idle loop, the status file, the status window, the launch settings.
int send_step();
/// Reads: instance_number, instance_ext, calling_out, partner_node, phone_number, connect_speed, port_speed,
/// modem_flags, hardware_flow, pickup_requested, call_time, carrier_lost, carrier_lost_time, connect_description,
/// send_size, send_path, receive_size, receive_path, packet_received, partner_capacity, protocol_flags,
/// external_program, network_log_path, external_program_min_k, partner_net_name, block_checks, config, dos_open_calls,
/// instance_override, networks.current_net_dir, os_clock_offset, phase_deadline, port, recovery, the console,
/// the keyboard, the line, the idle loop, the status file, the status window, the launch settings, the waits.
/// Sets: carrier_lost, carrier_lost_time, send_temp_path, receive_path (emptied when no journal can be written),
/// bytes_received, receive_failed, files_received, packet_received, disk_full, block_checks, dos_open_calls,
/// phase_deadline, port, recovery, the console, the keyboard, the line, the idle loop, the status file,
/// the status window, the launch settings.
void receive_step();
/// Pause and hang-up (unless H), release the port, the books, exit.
/// Reads: call, config, contact_lock, dos_open_calls, instance_override, networks, os_clock_offset, port, recovery,
/// the console, the keyboard, the line, the idle loop, the status file.
/// Sets: carrier_lost, carrier_lost_time, bytes_received, contact_lock, dos_open_calls, networks.entries, recovery,
/// status, the console, the line, the idle loop, the status file.
[[noreturn]] void run_ending();
