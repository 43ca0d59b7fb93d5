// The spine of one run: start-up in its order, the stages of the calling or
// the answering side, and the ending (hang-up, accounting, exit code).
#pragma once

/// The program's entry; never returns.
[[noreturn]] void relayer_main(int argc, char** argv);

void run_calling_side();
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
int send_step();
/// receive_step reads: receive_path, and what receive_file reads.
/// receive_step sets: files_received, bytes_received, packet_received, receive_failed, and what receive_file sets;
/// receive_path and send_temp_path (emptied) when no journal can be written.
void receive_step();
/// Pause and hang-up (unless H), release the port, the books, the end line
/// (the console's last), exit.
[[noreturn]] void run_ending();
