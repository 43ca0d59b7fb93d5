#include "netfiles/packet_files.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "netfiles/config_records.h"
#include "netfiles/network_table.h"
#include "netfiles/shared_file.h"
#include "state/call_state.h"

namespace {

// Numbers of the reserved receiving names and of the filed packets.
constexpr unsigned kLastReceiveNumber = 999;
constexpr unsigned kLastFilingNumber = 999;

std::string numbered_name(unsigned n, const char* extension) {
  char name[32];
  snprintf(name, sizeof name, "P1-0-%u%s", n, extension);
  return current_net_file(name);
}

// The outbound packet file `prefix`<node>.net; its length, or -1 when it
// does not open.
long packet_length(char prefix, uint16_t node, std::string& path) {
  char name[16];
  snprintf(name, sizeof name, "%c%u.net", prefix, node);
  path = current_net_file(name);
  int h = plain_open(path);
  if (h < 0) return -1;
  long length = dos_length(h);
  close_guard(h);
  return length;
}

bool ends_in_net(const std::string& path) {
  return path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".NET") == 0;
}

// Files the network log and the partner note under `base` (a packet name
// without its extension).
void file_companions(const std::string& base) {
  // A log that will not move stays for the next call; a link at its name is
  // not filed as the call's log.
  if (!dos_is_link(call.network_log_path)) dos_rename(call.network_log_path, base + ".LOG");
  if (call.connected_node == 0) return;
  int h = excl_open(base + ".LSY", DOS_CREAT | DOS_TRUNC | DOS_NOFOLLOW);  // never written through a link
  if (h < 0) return;
  // The host's tools read the note as a signed 16-bit number.
  std::string note = std::to_string(static_cast<int16_t>(call.connected_node));
  dos_write(h, note.data(), note.size());
  close_guard(h);
}

}  // namespace

void encode_message_header(const NetMessageHeader& m, uint8_t* b) {
  put_u16(b, 0, m.dest_node);
  put_u16(b, 2, m.dest_user);
  put_u16(b, 4, m.src_node);
  put_u16(b, 6, m.src_user);
  put_u16(b, 8, m.msg_type);
  put_u16(b, 10, m.msg_subtype);
  put_u16(b, 12, m.list_count);
  put_le32(b, 14, m.time_sent);
  put_le32(b, 18, m.data_length);
  put_u16(b, 22, m.reserved);
}

void find_outbound_packet(uint16_t node) {
  std::string path;
  long length = packet_length('Z', node, path);
  if (length < 0) length = packet_length('S', node, path);
  if (length < 0) {
    call.send_size = 0;
    call.send_path.clear();
    return;
  }
  call.send_path = path;
  call.send_size = static_cast<int32_t>(length);
}

void reserve_inbound_names() {
  if (network_count() == 0) return;
  std::string extension = "." + call.instance_ext;
  int found = 0;
  for (unsigned n = 1; n <= kLastReceiveNumber && found < 2; ++n) {
    std::string name = numbered_name(n, extension.c_str());
    if (dos_file_exists(name)) continue;
    (found++ == 0 ? call.receive_path : call.send_temp_path) = name;
  }
}

uint16_t file_inbound_packet(const std::string& path, int also_log) {
  if (ends_in_net(path)) {
    if (also_log) file_companions(path.substr(0, path.size() - 4));
    return 0;
  }
  int result = -1;
  for (unsigned n = 0; n <= kLastFilingNumber; ++n) {
    std::string target = numbered_name(n, ".NET");
    result = dos_rename(path, target);
    // A rename that failed for another reason (a missing source) still files
    // the companions, but never beside a packet already filed under n: its
    // note would be overwritten.
    if (result != 0 && errno != EACCES && dos_file_exists(target)) continue;
    if (result == 0 || errno != EACCES) {
      if (also_log) file_companions(numbered_name(n, ""));
      return static_cast<uint16_t>(result);
    }
  }
  return static_cast<uint16_t>(result);
}

int can_file_inbound(const std::string& path) {
  if (path.empty()) return 0;
  if (ends_in_net(path)) return 1;
  for (unsigned n = 0; n <= kLastFilingNumber; ++n) {
    struct stat st;
    if (lstat(host_path(numbered_name(n, ".NET")).c_str(), &st) != 0 && errno == ENOENT) return 1;
  }
  return 0;
}

uint16_t file_inbound_entry(int dir_fd, const std::string& name) {
  int result = -1;
  for (unsigned n = 0; n <= kLastFilingNumber; ++n) {
    result = dos_rename_at(dir_fd, name, numbered_name(n, ".NET"));
    if (result == 0 || errno != EACCES) break;
  }
  return static_cast<uint16_t>(result);
}

void append_local_message(NetMessageHeader& header, const uint16_t* list, const char* text, const char* title) {
  if (!list) header.list_count = 0;
  if (!text) header.data_length = 0;
  if (header.list_count != 0) header.dest_node = 0;
  if (header.data_length > kLocalMessageMaxText) header.data_length = kLocalMessageMaxText;
  uint32_t text_length = header.data_length;
  bool has_title = title && *title;
  if (has_title) header.data_length += static_cast<uint32_t>(strlen(title)) + 1;

  std::vector<uint8_t> message(kNetMessageHeaderSize + header.list_count * 2u);
  encode_message_header(header, message.data());
  for (unsigned i = 0; i < header.list_count; ++i) put_u16(message.data(), kNetMessageHeaderSize + 2 * i, list[i]);
  if (has_title) message.insert(message.end(), title, title + strlen(title) + 1);
  if (text_length) message.insert(message.end(), text, text + text_length);

  int h = excl_open(current_net_file("LOCAL.NET"), DOS_CREAT);
  if (h < 0) return;  // the message is lost, as when the disk is full
  // The host reads the messages one after the other: one cut short by a
  // full disk would spoil it, so a message that does not fit is left out.
  const long end = seek_guard(h, 0, SEEK_END);
  if (end >= 0) dos_write_reserved(h, message.data(), message.size(), end);
  close_guard(h);
}
