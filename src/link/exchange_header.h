// The one header each side sends the other after login: node, pickup, sizes,
// password, capabilities, free space, version, network name; the password
// check and hand-over of a new password; the HS/Link permission rule and the
// "Connected to" line. Called by the call driver between login and transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// The header travels as one 128-byte block; only its first 20 fields count.
constexpr size_t kHeaderSize = 128;
constexpr int kHeaderFields = 20;
/// The password text of a side that has none.
constexpr char kNoPassword[] = "NONE";
/// The divisor of the clock seed for a newly agreed password.
constexpr double kNewPasswordDivisor = 100.723;

/// The waits of the two phases, in seconds. Tests shorten them; the program
/// never changes them. Each phase ends by its limit whatever the partner
/// sends: the receive phase by receive_limit from its start, the send phase
/// by seven ACK waits (six tries and the partner's copies of its header).
struct ExchangeTimes {
  double ack_wait = 10.0;       // send phase: for the partner's ACK
  double receive_limit = 90.0;  // receive phase: for a good header
};
extern ExchangeTimes exchange_times;

/// The partner's header block as it was received, to know a copy of it again
/// in the send phase that follows (the answer side).
struct ReceivedHeader {
  bool held = false;
  uint8_t number = 0;
  uint8_t data[kHeaderSize] = {};
  // Seconds from the start of the receive phase until this copy was in, when
  // it was the first block and no refusal of ours had gone out; -1 otherwise.
  // The answering side's wait for the caller's repeats is measured by it.
  double first_copy_after = -1;
};
extern ReceivedHeader received_header;

/// What the last phases saw of the partner, which tells a line that was cut
/// from a partner that hung up on our header (as one that refuses our
/// password does, once it has acknowledged it): the partner acknowledged
/// our header in the last send phase; a block of its header had begun to
/// arrive (a lead byte and more) in the last receive phase.
struct ExchangeSeen {
  bool acknowledged = false;
  bool partner_began = false;
};
extern ExchangeSeen exchange_seen;

/// A header's fields as numbers and texts. `flags` decides on sending, and
/// the common flags on receiving, whether free space and version are there.
struct ExchangeHeader {
  uint16_t node = 0;
  int32_t pickup = 0;
  int32_t figure = 0;  // hundredths of the C switch figure
  uint32_t flags = 0;
  int32_t size = 0;
  std::string password;  // kNoPassword when the side has none
  bool has_free_space = false;
  int32_t free_space = 0;  // kilobytes / 3
  int32_t version = 0;
  std::string net_name;
};

/// This side's header from the call state and the current network.
/// Reads: c_switch_value, pickup_requested, link_password, send_size, protocol_flags, networks.
/// Sets: nothing.
ExchangeHeader own_exchange_header();
/// The header text in a zeroed 128-byte `block`. Fields that would not fit
/// are cut from the end, never written past the block.
void encode_exchange_header(const ExchangeHeader& header, uint8_t* block);
/// Reads a received 128-byte block (text up to its first NUL or its end).
/// `own_flags` are this side's protocol flags: free space and version are
/// read when both sides have the free-space bit. A number that does not fit
/// its field (the node 16 bits signed or not, the flags 32 bits unsigned,
/// the others 32 bits signed) reads as 0.
ExchangeHeader decode_exchange_header(const uint8_t* block, uint32_t own_flags);
/// Applies a decoded header to the call: common flags, the partner's free
/// space and version, the network and partner entry (answering side, and
/// whether any list names the caller: partner_unlisted), pickup, the
/// password check, the announced size, and on the calling side the check
/// that the right system answered (answered_as when another did). A size or
/// free space below 0 counts as 0, a version outside 16 bits as none.
/// Reads: instance_ext, calling_out, partner_node, pickup_requested, has_modem_profile, modem_profile,
/// carrier_lost_time, link_password, protocol_flags, network_log_path, config, dos_open_calls, networks,
/// os_clock_offset, port.com_port_index, the console, the keyboard, the line.
/// Sets: partner_node, connected_node, c_switch_value, pickup_requested, carrier_lost, carrier_lost_time, bad_password,
/// new_link_refused, partner_unlisted, answered_as, link_password, new_password_state, send_temp_path, receive_size,
/// receive_path, partner_capacity, partner_version, protocol_flags, partner_flags, partner_net_name, dos_open_calls,
/// networks, the console, the line, the idle loop.
void apply_exchange_header(const ExchangeHeader& header);
/// True when a callout entry of a loaded list of any network names `node`
/// (after find_partner, every list it searched is loaded).
/// Reads: networks.entries.
/// Sets: nothing.
bool node_listed(uint16_t node);
/// The password check against call.link_password; 1 when the link may go
/// on (possibly with a new password), 0 when it was refused and hung up.
/// On the answer side a caller without a password whose entry has none
/// either starts a new link, unless kNewLinksVariable is "refuse": then it is
/// refused (new_link_refused and bad_password set).
/// Reads: calling_out, partner_node, has_modem_profile, modem_profile, carrier_lost_time, link_password, config,
/// os_clock_offset, port.com_port_index, the console, the line.
/// Sets: c_switch_value, carrier_lost, carrier_lost_time, bad_password, new_link_refused, link_password,
/// new_password_state, the console, the line, the idle loop.
int check_link_password(const std::string& sent);
/// The environment variable that says whether the answer side takes new
/// links ("refuse": no; unset or anything else: yes, as a BBS's relayer does).
constexpr char kNewLinksVariable[] = "QUOR_NEW_LINKS";

/// The C switch figure in hundredths, truncated and held to 16 bits.
int16_t header_figure(float value);
/// `x` truncated toward zero and held to the 32-bit range (NaN gives 0).
int32_t clamp_to_int32(double x);
/// Whole kilobytes, rounded up, of a byte count, as the console and the
/// books show sizes.
long kilobytes_up(int64_t bytes);

/// The two phases. Each sets the block layer's phase deadline at its start
/// and clears it at its end. On the answering side the send phase first
/// lets pass the copies of the caller's header still arriving (waiting for
/// a quiet line as long as such a copy can take to show: see
/// repeat_gap_seconds), and in its ACK wait acknowledges the caller's header
/// again instead of counting it.
/// How long the answering side's line must stay quiet before its header
/// goes out, for the caller's header as it was received.
double repeat_gap_seconds(const ReceivedHeader& header);
/// The send phase, our header to the partner:
/// Reads: calling_out, partner_node, c_switch_value, pickup_requested, has_modem_profile, modem_profile (the hang-up),
/// carrier_lost, carrier_lost_time, link_password, send_size, protocol_flags, block_checks, config, networks,
/// os_clock_offset, phase_deadline, port.com_port_index, received_header, the console, the keyboard, the line,
/// the idle loop, the status file, the waits.
/// Sets: connected_node, send_header_result, carrier_lost, carrier_lost_time, line_noise, block_checks,
/// exchange_seen.acknowledged, phase_deadline, received_header.held, the console, the keyboard, the line,
/// the idle loop, the status file.
void send_exchange_header();
/// The receive phase, the partner's header into the call (on the answer side
/// it names the partner, its network and password):
/// Reads: instance_ext, calling_out, partner_node, pickup_requested, has_modem_profile, modem_profile, carrier_lost,
/// carrier_lost_time, link_password, protocol_flags, network_log_path, block_checks, config, dos_open_calls, networks,
/// os_clock_offset, phase_deadline, port.com_port_index, the console, the keyboard, the line, the idle loop,
/// the status file, the waits.
/// Sets: partner_node, connected_node, c_switch_value, pickup_requested, receive_header_result, carrier_lost,
/// carrier_lost_time, bad_password, new_link_refused, partner_unlisted, answered_as, line_noise, link_password,
/// new_password_state, send_temp_path, receive_size, receive_path, partner_capacity, partner_version, protocol_flags,
/// partner_flags, partner_net_name, block_checks, dos_open_calls, exchange_seen.partner_began, networks,
/// phase_deadline, received_header, the console, the keyboard, the line, the idle loop, the status file.
/// On the calling side a new password the partner made up for the link is
/// stored in the callout list, durably, before the acknowledgement of its
/// header goes out (that acknowledgement lets the partner store it); when
/// it cannot be stored the header is not acknowledged and the line is hung
/// up, so that neither side keeps it.
void receive_exchange_header();
/// Clears PROTO_HSLINK when the modem is asymmetric or `node`'s callout
/// entry lacks the bidirectional flag.
/// Reads: modem_flags, protocol_flags, network_log_path, dos_open_calls, networks, os_clock_offset, the console,
/// the keyboard, the line.
/// Sets: protocol_flags, dos_open_calls, networks.entries, the console, the line, the idle loop.
void check_hslink_allowed(uint16_t node);
/// The console line that names the partner and the sizes both ways.
/// Reads: partner_node, carrier_lost, send_size, receive_size, protocol_flags, networks.entries,
/// networks.current_net_name, the console.
/// Sets: the console.
void show_connected_line();
