// The process-wide state of the current call, in either direction: command-line
// values, how far login and header exchange got, transfer results, sizes, flags
// and times. Every stage reads and sets it; the accounting reads it at the end.
// The header of each operation the call driver calls says which fields it
// reads and sets ("Reads:", "Sets:"); writing the network log also reads
// network_log_path, which those lines leave out. The os layer below never
// touches it. One instance, `call`; tests reset it with `call = {}`.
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
