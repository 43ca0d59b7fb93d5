#include "call/call_driver.h"

#include <strings.h>

#include <climits>

#include "call/accounting.h"
#include "call/call_end.h"
#include "call/command_line.h"
#include "call/prepare_call.h"
#include "call/recovery.h"
#include "call/run_locks.h"
#include "line/dialer.h"
#include "line/modem_profile.h"
#include "line/serial_port.h"
#include "link/answer_login.h"
#include "link/caller_login.h"
#include "link/exchange_header.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/exit.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "os/stop_signals.h"
#include "os/terminal.h"
#include "os/timing.h"
#include "state/call_state.h"
#include "transfer/call_status.h"
#include "transfer/external_protocol.h"
#include "transfer/hslink.h"
#include "transfer/send_refusal.h"

namespace {

bool is_con(const std::string& phone) { return strcasecmp(phone.c_str(), "CON") == 0; }

// The outbound packet cannot take its temporary name: it stays where it is,
// unsent, and the partner hears nothing from us (its receive times out).
void refuse_our_send() { refuse_send(recovery.write_failed ? journal_file_name() : ""); }

// No journal could be written: this run takes no name, and so moves no
// packet (the transfers refuse for want of a name, and say so). The journal
// in memory goes back to what the disk holds: nothing, the failed save
// removed it.
void give_up_names() {
  for (const std::string& name : held_inbound_names()) release_inbound_name(name);
  call.receive_path.clear();
  call.send_temp_path.clear();
  recovery.journal = recovery.saved;
}

// Both packets in one run of the bidirectional program, with the journal
// naming both and the staging folder while it runs; the reserved names go
// only once the journal names them as the transfer's.
void hslink_step() {
  if (!journal_hslink_begins()) {
    give_up_names();
  } else {
    release_inbound_name(call.send_temp_path);
    release_inbound_name(call.receive_path);
  }
  status_stage(STAGE_BOTH_WAYS);
  hslink_transfer();
  journal_hslink_settled();
}

// The outbound packet back under its name, or, when a new packet has that
// name, under a name of its own that is sent after it; told either way.
void put_back_outbound() {
  std::string where;
  if (put_back_outbound_packet(where) != 0) {
    call_end.outbound_at = call.send_temp_path;
    call_end.outbound_stuck = true;
  } else if (where != call.send_path) {
    call_end.outbound_at = where;
  }
}

}  // namespace

// Sends the outbound packet under its temporary name; puts it back (or under
// a name of its own) when the partner did not get it. Returns 1 when
// delivered.
int send_step() {
  // Only our own packet is sent, and only under a name it alone holds: a
  // file found at the temporary name is not ours to send (nor to delete
  // once sent), and a journal naming it would hand it to the next start.
  // The name's own empty reservation is this run's.
  const bool reserved = inbound_name_held(call.send_temp_path);
  if (call.send_temp_path.empty() || (!reserved && dos_file_size(call.send_temp_path) >= 0) ||
      dos_is_link(call.send_temp_path)) {
    refuse_our_send();
    return 0;
  }
  // The journal names the packet's temporary name before it takes it, so
  // that a run stopped meanwhile is put right at the next start; without
  // it nothing moves.
  if (!journal_send_begins()) {
    give_up_names();
    refuse_our_send();
    return 0;
  }
  release_inbound_name(call.send_temp_path);
  if (dos_rename(call.send_path, call.send_temp_path) != 0) {
    journal_send_settled();
    refuse_our_send();
    return 0;
  }
  status_stage(STAGE_SENDING);
  uint16_t ok = 0;
  send_file(call.send_temp_path, ok);
  if (ok == 1) {
    dos_unlink(call.send_temp_path);
    call.bytes_sent = call.send_size;
    journal_send_settled();  // the removal is synced before the journal lets go
    return 1;
  }
  put_back_outbound();
  call.send_failed = 1;
  journal_send_settled();
  return 0;
}

void receive_step() {
  // A partial file there is known as one; without a journal the partner is
  // refused (no name to receive at) and keeps its packet.
  if (journal_receive_begins()) {
    release_inbound_name(call.receive_path);
  } else {
    give_up_names();
  }
  status_stage(STAGE_RECEIVING);
  uint16_t ok = 0;
  receive_file(call.receive_path, ok);
  if (ok == 1) {
    call.files_received = 1;
    // What really arrived, whatever size the partner's header gave.
    const long long got = dos_file_size(call.receive_path);
    call.bytes_received = static_cast<int32_t>(got < 0 ? 0 : got > INT32_MAX ? INT32_MAX : got);
    call.packet_received = 1;
  } else {
    call.receive_failed = 1;
  }
  journal_receive_settled();
}

namespace {

// A caller needs a partner (its node, or the identify text of a run that
// answers for another program) and a number to call; said when missing.
bool call_is_specified() {
  if ((call.partner_node == 0 && !call.has_identify_text) || call.phone_number.empty() ||
      call.phone_number.compare(0, 3, "000") == 0) {
    con_puts("\nNeed to specify system number and phone number.\n");
    call_end.not_called = true;
    return false;
  }
  return true;
}

// The partner looked up, and held for this run: one call per partner, since
// a second one now would race the first for its packet and its password.
// Refused before the line is touched: the run ends busy.
void hold_partner() {
  find_partner(call.partner_node, nullptr);
  call.partner_unlisted = node_listed(call.partner_node) ? 0 : 1;
  if (!take_partner_lock(call.partner_node)) {
    con_printf("Partner @%u is in a call on another line already: not called (that call takes the packet).\n",
               call.partner_node);
    com_close();
    program_exit(kBusyExitCode);  // the names this run held are let go as it ends
  }
  claim_inbound_names();  // the partner's network may be another one
}

// Dials up to dial_attempts times (CON is connected at once); false, booked
// as a failed call, when no attempt got through. A run with an identify
// text ends there.
bool dial_partner() {
  if (!port.line_failed) con_printf("%s\n", line_named(port.com_port_index).c_str());
  status_stage(STAGE_DIALING);
  int connected = 0;
  for (int attempts = 0; attempts < call.dial_attempts && !connected && call.error_code == 0; ++attempts) {
    if (is_con(call.phone_number)) {
      connected = 1;
      call.connect_time = time_now();
    } else {
      if (call.has_modem_profile) apply_modem_result(profile_reset_result());
      connected = place_call(call.phone_number.c_str(), call.macro_number);
    }
  }
  if (connected) return true;
  call.call_failed = 1;
  if (call.has_identify_text) {
    com_close();
    program_exit(1);
  }
  return false;
}

// Our header, then the partner's; a refused password is told from where the
// line went. False, booked as a failed call, when the line was lost with
// ours.
bool exchange_headers_calling() {
  status_stage(STAGE_HEADER);
  find_outbound_packet(call.partner_node);
  const bool was_lost = call.carrier_lost;
  send_exchange_header();
  if (call.carrier_lost) {
    call.call_failed = 1;
    // A partner acknowledges our header before it looks at the password,
    // and one that refuses it hangs up at once: a line lost before the
    // acknowledgement is a cut, not a refusal. Headers lost to noise keep
    // their own booking.
    if (!was_lost && (call.line_noise || exchange_seen.acknowledged)) call.bad_password = 1;
    return false;
  }
  receive_exchange_header();
  show_connected_line();
  // A partner that refuses our password hangs up on it at once: the line
  // goes before any block of its header has begun. A line lost in the
  // middle of its header is a cut.
  if (call.carrier_lost && !was_lost && (call.line_noise || !exchange_seen.partner_began)) call.bad_password = 1;
  return true;
}

// The call booked once both headers were exchanged (or the line went in the
// partner's), and the agreed password kept even if this run is killed
// before its books.
void book_headers_calling() {
  if (!call.carrier_lost && call.new_password_state != PASSWORD_UNCHANGED && !call.bad_password)
    call.new_password_state = PASSWORD_AGREED;
  if (!call.carrier_lost)
    call.call_succeeded = 1;
  else
    call.call_failed = 1;
  if (!call.carrier_lost) call.transfer_start_time = time_now();
  commit_agreed_password();
}

// The caller's packets: both in one run of the bidirectional program, or
// ours first and then the partner's when it asked for a pickup.
void calling_transfers() {
  check_carrier();
  if ((call.protocol_flags & PROTO_HSLINK) && !call.carrier_lost) {
    hslink_step();
    return;
  }
  int sent = -1;  // -1: no send step ran
  if (!call.carrier_lost && call.send_size != 0) sent = send_step();
  check_carrier();
  if (call.carrier_lost || call.pickup_requested != 1 || announced_bytes(call.receive_size) == 0 ||
      (call.protocol_flags & PROTO_HSLINK))
    return;
  // After a failed send the partner needs a moment to notice before it
  // starts sending; after a delivered packet, or with nothing to send, the
  // partner is already waiting.
  if (sent == 0) delay_seconds(5.0);
  receive_step();
}

}  // namespace

void run_calling_side() {
  call.partner_net_name = cut_text(networks.current_net_name, 48);
  if (!call_is_specified()) return;
  if (!call.has_identify_text) hold_partner();
  if (!dial_partner()) return;
  if (!call.has_identify_text) {
    check_hslink_allowed(0);
    check_hslink_allowed(call.partner_node);
  }
  call.connected_node = call.partner_node;
  status_stage(STAGE_LOGIN);
  if (!caller_handshake()) {
    call.call_failed = 1;
    return;
  }
  if (!exchange_headers_calling()) return;
  book_headers_calling();
  calling_transfers();
}

namespace {

// The speed the call was answered at: the host BBS's, else the port's
// configured one. True when the host gave it.
bool take_answer_speed() {
  const bool given_speed = call.connect_speed != 0;
  if (call.connect_speed == 0) call.connect_speed = config_port_speed(instance_port());
  return given_speed;
}

// The line as the end line and the logs show it: its speed, or for a line
// without a connect speed (a TCP connection the door hands over) its kind,
// unless the host BBS gave the speed it answered at; then the modem's
// /AS, /EC and /DC.
std::string answered_line_description(bool given_speed) {
  const std::string kind = given_speed ? "" : line_kind_word(line_name(port.com_port_index));
  char desc[80];
  snprintf(desc, sizeof desc, "%s%s%s%s", kind.empty() ? std::to_string(call.connect_speed).c_str() : kind.c_str(),
           (call.modem_flags & MODEM_ASYMMETRIC) ? "/AS" : "", (call.modem_flags & MODEM_ERROR_CORRECTION) ? "/EC" : "",
           (call.modem_flags & MODEM_COMPRESSION) ? "/DC" : "");
  return desc;
}

// Another line in a call with this node already (we are calling it while
// it calls us): that call has our packet for it in hand, so this one offers
// none.
void leave_packet_to_other_line() {
  if (take_partner_lock(call.partner_node) || call.send_size == 0) return;
  con_printf("Node @%u is in a call on another line: our packet for it is left to that call.\n", call.partner_node);
  call_end.left_to_other_line = true;
  network_log_printf("  - @%u is in a call on another line; our packet for it is left to that call\r\n",
                     call.partner_node);
  call.send_size = 0;
  call.send_path.clear();
}

// The answering side's packets: both in one run of the bidirectional
// program, or the caller's first and then ours when it asked for a pickup.
void answering_transfers() {
  check_carrier();
  if ((call.protocol_flags & PROTO_HSLINK) && !call.carrier_lost) {
    hslink_step();
    return;
  }
  if (announced_bytes(call.receive_size) != 0 && !call.carrier_lost) receive_step();
  check_carrier();
  if (call.pickup_requested == 1 && call.send_size != 0 && !call.carrier_lost) send_step();
}

}  // namespace

void run_answer_side() {
  call.partner_net_name = "???????";
  const bool given_speed = take_answer_speed();
  check_hslink_allowed(0);
  call.connect_description = answered_line_description(given_speed);
  // The line is taken up now, as the greeting would take it: one that
  // cannot be had is named by the end line, not called connected here.
  com_status();
  if (!line_driver.open_failed) con_printf("%s\n", line_named(port.com_port_index, call.connect_description).c_str());
  call.connect_time = time_now();
  status_stage(STAGE_LOGIN);
  if (!answer_handshake()) return;
  status_stage(STAGE_HEADER);
  receive_exchange_header();
  if (call.carrier_lost) return;
  claim_inbound_names();  // the caller's network may be another one
  check_hslink_allowed(call.partner_node);
  find_outbound_packet(call.partner_node);
  leave_packet_to_other_line();
  if (call.send_size == 0) call.pickup_requested = 0;
  send_exchange_header();
  show_connected_line();
  if (call.new_password_state != PASSWORD_UNCHANGED && !call.carrier_lost) call.new_password_state = PASSWORD_AGREED;
  if (!call.carrier_lost) call.call_succeeded = 1;
  if (!call.carrier_lost) call.transfer_start_time = time_now();
  commit_agreed_password();  // kept even if this run is killed before its books
  answering_transfers();
}

[[noreturn]] void run_ending() {
  status_stage(STAGE_BOOKS);
  if (!call.keep_line && !port.line_failed) {  // a line never opened has nothing to hang up
    // The modem's guard time before the hang-up; a line without one is
    // dropped at once.
    if (port_line_has_modem()) delay_seconds(1.5);
    modem_hangup();
  }
  // What the end line says of a line that never opened, before it is let go.
  call_end.line_failed = port.line_failed || line_driver.open_failed;
  call_end.line = line_description(port.com_port_index);
  call_end.line_error = line_driver.open_error;
  com_close();
  // The reserved name the outbound packet did not take goes; what lies at
  // receive_path is the call's own now, for the accounting to file. A
  // reservation the accounting did not file (no call was made) goes too.
  release_inbound_name(call.send_temp_path);
  journal_filing_begins();
  account_call();
  release_inbound_name(call.receive_path);
  journal_call_settled();
  status_call_ends();
  call_end.callout = current_net_file("CALLOUT.NET");
  show_end_of_call();  // the last line of the call
  program_exit(call.call_result);
}

[[noreturn]] void relayer_main(int argc, char** argv) {
  console_detect_locale();
  console_choose_fd();
  line_take_hangup_signal();  // before the keyboard's signals, which would end the program
  take_stop_signals();        // a stop says what it left; the keyboard's would only put the terminal back
  if (console_out_fd == 1) keyboard_init(0);
  con_printf("net%u\x9f: ", kProgramVersion);
  set_instance_from_environment();
  update_stop_line();
  take_instance_lock();  // before any file is touched; a second run ends here
  parse_config_argument(argc, argv);
  load_config(call.config_path);
  load_instance_override(call.instance_number);
  call.hardware_flow = 0;
  call.port_speed = 0;
  call.call_time = static_cast<int32_t>(os_time());
  parse_arguments(argc, argv);
  prepare_call();
  if (call.calling_out)
    run_calling_side();
  else
    run_answer_side();
  run_ending();
}
