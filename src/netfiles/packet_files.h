// The packet files of the current network's directory: the outbound packet
// for a partner (Z<node>.net, S<node>.net), the reserved inbound names
// (P1-0-<n>.<ext>), the filed inbound packet with its .LOG and .LSY
// companions, and LOCAL.NET messages for the local system.
#pragma once

#include <cstdint>
#include <string>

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

void find_outbound_packet(uint16_t node);
void reserve_inbound_names();
/// Files `path` under the next free P1-0-<n>.NET; with `also_log` 1 also the
/// network log (.LOG) and the partner note (.LSY). 0 on success.
uint16_t file_inbound_packet(const std::string& path, int also_log);
void append_local_message(NetMessageHeader& header, const uint16_t* list, const char* text, const char* title);
