// The packet files of the current network's directory: the outbound packet
// for a partner (Z<node>.net, S<node>.net), the reserved inbound names
// (P1-0-<n>.<ext>), the filed inbound packet with its .LOG and .LSY
// companions, and LOCAL.NET messages for the local system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// Header of a message in LOCAL.NET (24 bytes, little-endian on disk).
struct NetMessageHeader {
  uint16_t dest_node = 0;
  uint16_t dest_user = 0;
  uint16_t src_node = 0;
  uint16_t src_user = 0;
  uint16_t msg_type = 0;
  uint16_t msg_subtype = 0;
  uint16_t list_count = 0;
  uint32_t time_sent = 0;
  uint32_t data_length = 0;
  uint16_t reserved = 0;
};
constexpr size_t kNetMessageHeaderSize = 24;
/// The largest text a LOCAL.NET message carries.
constexpr uint32_t kLocalMessageMaxText = 32755;

/// The 24 header bytes as LOCAL.NET holds them.
void encode_message_header(const NetMessageHeader& header, uint8_t* bytes);

/// Sets call.send_path and call.send_size to the packet waiting for `node`:
/// the first that holds anything of Z<node>.net, S<node>.net and the names
/// packets wait under when a new one took theirs (Z<node>.<nnn> and
/// S<node>.<nnn>, nnn from 001, in that order). An empty file is nothing
/// to send and hides nothing: with only empty ones, send_path names the
/// first and send_size is 0; with none, both are empty.
/// Reads: send_path, dos_open_calls, networks.current_net_dir.
/// Sets: send_size, send_path, dos_open_calls.
void find_outbound_packet(uint16_t node);
/// True for the base name of an outbound packet: Z<node>.net, S<node>.net,
/// or one of the names above.
bool outbound_packet_name(const std::string& base);
/// Puts the outbound packet at `temp` back under `send_path`; when a new
/// packet has taken that name, under the first free Z<node>.<nnn> (or
/// S...) of its letter and node, which the finder reads after it. 0 with
/// `where` naming its place (synced); -1 when it could not move.
int requeue_outbound_packet(const std::string& temp, const std::string& send_path, std::string& where);
/// The outbound packet of a call that did not go, from send_temp_path back
/// to send_path (requeue_outbound_packet), never among the inbound packets
/// where it would be imported here and never reach the partner; the console
/// and the network log say so when it cannot have its name. 0 with `where`.
/// Reads: send_path, send_temp_path, network_log_path, dos_open_calls, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, the console, the line.
int put_back_outbound_packet(std::string& where);
/// Sets call.receive_path and call.send_temp_path to the first and second
/// free P1-0-<n>.<instance_ext> (n from 1) of the current network: nothing
/// at the name at all, or a name this run holds; a name not found leaves
/// its path as it was.
/// Reads: instance_ext, networks.entries, networks.current_net_dir.
/// Sets: send_temp_path, receive_path.
void reserve_inbound_names();
/// The names a run holds: made empty with O_EXCL|O_NOFOLLOW, so that no
/// other run can hold the same one, and kept until the name is used or
/// let go. hold_inbound_name: 0 when held (EEXIST: something is there).
int hold_inbound_name(const std::string& path);
/// True when `path` is held and is still the empty file this run made.
bool inbound_name_held(const std::string& path);
/// Removes the name's empty file when it is still the one this run made,
/// and forgets the hold.
void release_inbound_name(const std::string& path);
/// Forgets the hold, leaving the file (the name is in use now).
void forget_inbound_name(const std::string& path);
std::vector<std::string> held_inbound_names();
/// Files `path` under the next free P1-0-<n>.NET (n from 0; a path already
/// ending in .NET stays where it is); with `also_log` 1 also the network log
/// (.LOG) and, when the partner is known, the partner note (.LSY). Each is
/// synced, and then the folder. 0 on success, else the failed rename's
/// result. When every number is taken the packet and the network log keep
/// their names. (Our own outbound packet is never filed here: it goes back
/// with put_back_outbound_packet.)
/// Reads: connected_node (with `also_log`), network_log_path, networks.current_net_dir.
/// Sets: nothing.
uint16_t file_inbound_packet(const std::string& path, int also_log);
/// 1 when a packet received at `path` could be filed now: a name ending in
/// .NET stays where it is, any other needs a free P1-0-<n>.NET. 0 for an
/// empty path (no name was reserved) or when all 1000 numbers are taken.
/// Reads: networks.current_net_dir.
/// Sets: nothing.
int can_file_inbound(const std::string& path);
/// Files the entry `name` of the folder open as `dir_fd` under the next
/// free P1-0-<n>.NET of the current network (n from 0), without companions.
/// 0 on success.
/// Reads: networks.current_net_dir.
/// Sets: nothing.
uint16_t file_inbound_entry(int dir_fd, const std::string& name);
/// Appends a message to the current network's LOCAL.NET. `text` holds
/// header.data_length bytes (at most 32755 are written); `list` holds
/// header.list_count node numbers; `title` may be null or empty. The header
/// is completed in place (counts, length, destination).
/// Reads: network_log_path, dos_open_calls, networks.current_net_dir, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, the console, the line.
void append_local_message(NetMessageHeader& header, const uint16_t* list, const char* text, const char* title);
