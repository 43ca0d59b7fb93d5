// The process-wide state of the current call, in either direction: command-line
// values, how far login and header exchange got, transfer results, sizes, flags
// and times. Every stage reads and sets it; the accounting reads it at the end.
// The os layer below never touches it. One instance, `call`; tests reset it
// with `call = {}`.
//
// Contracts. A function declared in a header under src/ that reads or sets
// process-wide state (this struct, or any other non-const variable with
// external linkage defined in src/) says what in the comment right above
// its declaration:
//   /// Reads: calling_out, link_password, port.line_failed, networks, the console.
//   /// Sets: connected_node, exchange_seen.acknowledged.
// - The lines count what the function does and what everything it calls
//   does, through the whole program: what a caller must have set up, or may
//   find changed ("Sets" is "may set"). A function without the lines touches
//   nothing; one with only one of them touches nothing of the other kind
//   ("Sets: nothing." says so too).
// - A field of this struct goes by its name alone (calling_out); `call`
//   stands for it whole, for a function that touches more than half of it.
// - Another variable goes by its name (phase_deadline), a member of a struct
//   as variable.member (port.line_failed); a struct's name alone stands for
//   it whole or for more than half of its members (networks).
// - These are named as one, whatever part of them a function touches (their
//   members are never named alone; the waits are the limits tests shorten):
//   the console: console_out_fd, console_utf8, console_capture, console_terminal, console_cursor
//   the keyboard: keyboard_fd, keyboard_taken
//   the line: line_driver, line_hangup_signalled
//   the idle loop: idle_line_fd, idle_line_buffered, idle_memory, idle_work
//   the status file: call_status
//   the status window: status_window
//   the received text: received_text, received_len
//   the waits: answer_login_times, caller_login_times, exchange_times, dial_timeout_seconds
//   the waits: disk_full_pause_seconds, transfer_limit_scale
// - A list ends with a full stop and may go on over the next lines; text in
//   parentheses is a note for the reader. The order: this struct's fields
//   in its order, the other variables by name, the groups as above.
// scripts/check-contracts (a step of `make test`) works the lines out from
// the code and fails when a header says otherwise; `--why FUNCTION NAME`
// shows the calls that lead to a name, `--write` puts the worked-out lines
// into the headers (keeping the notes). Its head says what it cannot see.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The program version: banner, network log header and exchange header.
constexpr unsigned kProgramVersion = 37;

/// `protocol_flags` bits.
enum : uint32_t {
  PROTO_EXTERNAL = 1,    // an external DSZ-type program is usable
  PROTO_FREE_SPACE = 2,  // the exchange header carries free space and version
  PROTO_HSLINK = 4,      // the bidirectional transfer program is usable
};

/// `modem_flags` bits.
enum : uint16_t {
  MODEM_ASYMMETRIC = 1,
  MODEM_ERROR_CORRECTION = 2,
  MODEM_COMPRESSION = 4,
  MODEM_HARDWARE_FLOW = 8,
};

/// `link_stage`: how far the login got. The network log prints it as a word
/// ("Got NN:" ...), so the numbers stay.
enum LinkStage : uint16_t {
  LINK_NO_CONNECTION = 0,
  LINK_CONNECTED = 1,   // connected; the caller waits for the BBS's logon prompt
  LINK_GOT_PROMPT = 2,  // past the logon prompt (NN:); the caller identifies
  LINK_GOT_IDENT = 3,   // the partner's NET_IDENT came; the caller waits for the start byte
  LINK_ON = 4,          // logged on: the two programs speak
};

/// `send_header_result` and `receive_header_result`: how one phase of the
/// exchange header went. The network log prints the number and its word.
enum HeaderResult : uint16_t {
  HEADER_NOT_RUN = 0,  // "Didn't get there"
  HEADER_STARTED = 1,  // "Got there": the phase began
  HEADER_WORKED = 2,
  HEADER_ERRORS = 3,  // too many errors, the phase's deadline, or the operator's abort
  HEADER_HANGUP = 4,
};

/// `new_password_state`: a link password made up (answer side) or taken
/// from the partner (calling side) in the headers of this call.
enum NewPasswordState : uint16_t {
  PASSWORD_UNCHANGED = 0,
  PASSWORD_PROPOSED = 1,  // in the headers; not yet both ways
  PASSWORD_AGREED = 2,    // both headers went: the callout list takes it
};

/// `hslink_file_state`: how the file the bidirectional program received
/// got to its inbound name.
enum HslinkFileState : uint16_t {
  HSLINK_FILE_RENAMED = 0,  // renamed into place (or nothing received)
  HSLINK_FILE_COPIED = 1,   // the rename failed; copied instead
  HSLINK_FILE_KEPT = 2,     // neither worked; kept under another name, which the network log gives
};

struct CallState {
  // Identity and command line.
  int16_t instance_number = 1;
  std::string instance_ext;  // "001".."999", or "net" without QUOR_INSTANCE
  std::string config_path = "CONFIG.DAT";
  uint16_t calling_out = 0;
  uint16_t partner_node = 0;
  uint16_t connected_node = 0;
  std::string phone_number;  // at most 39 characters
  bool has_identify_text = false;
  std::string identify_text;
  uint16_t macro_number = 0;
  uint16_t connect_speed = 0;
  uint16_t port_speed = 0;
  uint16_t modem_flags = 0;
  uint16_t hardware_flow = 0;
  float c_switch_value = 0.0f;
  uint16_t pickup_requested = 0;
  int32_t call_time = 0;
  int16_t requested_network = -1;

  // The driver's own.
  int16_t dial_attempts = 1;
  uint16_t keep_line = 0;

  // Loaded modem files.
  bool has_modem_profile = false;
  std::vector<uint8_t> modem_profile;
  bool has_results_table = false;
  std::vector<uint8_t> results_table;
  unsigned results_table_count = 0;

  // Progress and results.
  LinkStage link_stage = LINK_NO_CONNECTION;
  HeaderResult send_header_result = HEADER_NOT_RUN;
  HeaderResult receive_header_result = HEADER_NOT_RUN;
  uint16_t call_result = 0;
  uint16_t error_code = 0;
  uint16_t carrier_lost = 0;
  double carrier_lost_time = -1.0;
  double connect_time = -1.0;
  double transfer_start_time = -1.0;
  std::string connect_description;  // at most 79 characters
  uint16_t call_succeeded = 0;
  uint16_t call_failed = 0;
  uint16_t bad_password = 0;
  uint16_t new_link_refused = 0;  // answer side: a caller without a password, and no new links taken
  uint16_t partner_unlisted = 0;  // no callout entry of any network names partner_node (the node called, or the caller)
  uint16_t partner_busy = 0;      // calling side: the other side said that all its lines are busy
  uint16_t answered_as = 0;       // calling side: the node another system's header named (0: the one called, or none)
  uint16_t line_noise = 0;
  std::string link_password;  // at most 19 characters
  NewPasswordState new_password_state = PASSWORD_UNCHANGED;
  int32_t send_size = 0;
  std::string send_path;
  std::string send_temp_path;
  int32_t receive_size = 0;
  std::string receive_path;
  int32_t bytes_sent = 0;
  int32_t bytes_received = 0;
  uint16_t send_failed = 0;
  uint16_t receive_failed = 0;
  uint16_t files_received = 0;
  uint16_t packet_received = 0;
  uint16_t disk_full = 0;
  int32_t partner_capacity = -1;
  uint16_t partner_version = 0;
  uint32_t protocol_flags = 0;
  std::string external_program;  // empty = none
  HslinkFileState hslink_file_state = HSLINK_FILE_RENAMED;
  std::string hslink_received_name;
  std::string network_log_path;

  // Call preparation.
  std::string start_dir;
  std::string log_dir;
  double script_timeout = 0.0;
  int16_t free_memory_k = 0;
  int16_t external_program_min_k = 0;

  // Modem result matching.
  uint16_t modem_result_kind = 0;  // a RESULT_ kind of the modem profile (line/modem_profile.h)
  uint16_t reported_speed = 0;

  // The flags of the callout entry find_partner chose.
  uint16_t partner_flags = 0;

  // The network name the partner spoke for (at most 48 characters).
  std::string partner_net_name;
};

extern CallState call;

/// A size announced by the partner (`receive_size`) as the program uses it:
/// below 0 is 0.
inline int32_t announced_bytes(int32_t announced) { return announced < 0 ? 0 : announced; }

/// Cuts `s` to at most `n` bytes (the fixed buffers of the record formats).
inline std::string cut_text(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }
