#include "netfiles/packet_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "netfiles/book_file.h"
#include "netfiles/config_records.h"
#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "netfiles/shared_file.h"
#include "os/console.h"
#include "state/call_state.h"

namespace {

// Numbers of the reserved receiving names and of the filed packets.
constexpr unsigned kLastReceiveNumber = 999;
constexpr unsigned kLastFilingNumber = 999;
// Numbers of the names an outbound packet waits under when its own is taken.
constexpr unsigned kLastHeldNumber = 999;

// A name this run made to hold it, as it made it.
struct InboundHold {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};
std::vector<InboundHold> holds;

std::vector<InboundHold>::iterator hold_of(const std::string& path) {
  return std::find_if(holds.begin(), holds.end(), [&](const InboundHold& h) { return h.path == path; });
}

// True when the name `h` holds is still the empty file this run made.
bool intact(const InboundHold& h) {
  struct stat st;
  return lstat(host_path(h.path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && st.st_dev == h.dev &&
         st.st_ino == h.ino;
}

// Anything at all at the name (a file, a folder, a link, dangling or not).
bool name_taken(const std::string& path) {
  struct stat st;
  return lstat(host_path(path).c_str(), &st) == 0;
}

// A decimal number of 1 to `digits` digits without a leading zero; -1 else.
long plain_number(const std::string& s, size_t digits) {
  if (s.empty() || s.size() > digits || (s.size() > 1 && s[0] == '0')) return -1;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The parts of an outbound packet's name: its letter, node and, for a
// held name, its number (0 for the name ending in .net); false for any
// other name.
bool outbound_parts(const std::string& base, char& letter, long& node, long& held) {
  const size_t dot = base.find('.');
  if (base.size() < 6 || (base[0] != 'Z' && base[0] != 'S') || dot == std::string::npos) return false;
  letter = base[0];
  node = plain_number(base.substr(1, dot - 1), 5);
  if (node < 0 || node > 0xFFFF) return false;
  const std::string ext = base.substr(dot + 1);
  if (ext == "net") {
    held = 0;
    return true;
  }
  // A held name's number in three digits, leading zeros included.
  if (ext.size() != 3 || ext.find_first_not_of("0123456789") != std::string::npos) return false;
  held = std::stol(ext);
  return held >= 1 && held <= static_cast<long>(kLastHeldNumber);
}

std::string held_name(char letter, long node, unsigned number) {
  char name[32];
  snprintf(name, sizeof name, "%c%ld.%03u", letter, node, number);
  return name;
}

// Makes the file at `path` durable, without following a link there.
void sync_file(const std::string& path) {
  const int fd = open(host_path(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  dos_sync(fd);
  close(fd);
}

std::string numbered_name(unsigned n, const char* extension) {
  char name[32];
  snprintf(name, sizeof name, "P1-0-%u%s", n, extension);
  return current_net_file(name);
}

bool ends_in_net(const std::string& path) {
  return path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".NET") == 0;
}

// Files the network log and the partner note under `base` (a packet name
// without its extension), each durable before its folder is synced.
void file_companions(const std::string& base) {
  // A log that will not move stays for the next call; a link at its name is
  // not filed as the call's log.
  if (!dos_is_link(call.network_log_path)) {
    sync_file(call.network_log_path);
    dos_rename(call.network_log_path, base + ".LOG");
  }
  if (call.connected_node == 0) return;
  // The host's tools read the note as a signed 16-bit number. It appears
  // whole or not at all: a run stopped while it files leaves no empty note
  // beside the packet. An old note at the name (its packet gone) gives way;
  // a link there is left as it is, never written through.
  const std::string note = std::to_string(static_cast<int16_t>(call.connected_node));
  const std::string name = base + ".LSY";
  if (dos_create_whole(name, note.data(), note.size()) == 0 || dos_is_link(name) || dos_file_size(name) < 0) return;
  if (dos_unlink(name) == 0) dos_create_whole(name, note.data(), note.size());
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

bool outbound_packet_name(const std::string& base) {
  char letter = 0;
  long node = 0, held = 0;
  return outbound_parts(base, letter, node, held);
}

void find_outbound_packet(uint16_t node) {
  // Z before S, then the names of packets that waited for a new one under
  // their own name, in their order; the first that holds anything. An empty
  // file is nothing to send and hides nothing behind it.
  std::vector<std::string> names;
  for (char letter : {'Z', 'S'}) names.push_back(std::string(1, letter) + std::to_string(node) + ".net");
  std::vector<std::pair<long, std::string>> held;
  if (DIR* d = opendir(host_path(networks.current_net_dir.empty() ? "." : networks.current_net_dir).c_str())) {
    while (dirent* e = readdir(d)) {
      char letter = 0;
      long n = 0, number = 0;
      if (outbound_parts(e->d_name, letter, n, number) && number > 0 && n == node)
        held.emplace_back(number * 2 + (letter == 'S'), e->d_name);
    }
    closedir(d);
  }
  std::sort(held.begin(), held.end());
  for (const auto& h : held) names.push_back(h.second);
  call.send_size = 0;
  call.send_path.clear();
  for (const std::string& name : names) {
    const std::string path = current_net_file(name.c_str());
    int h = plain_open(path);
    if (h < 0) continue;
    const long length = dos_length(h);
    close_guard(h);
    if (call.send_path.empty()) call.send_path = path;  // an empty one, should nothing else hold anything
    if (length > 0) {
      call.send_path = path;
      call.send_size = static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length);
      return;
    }
  }
}

void reserve_inbound_names() {
  if (network_count() == 0) return;
  std::string extension = "." + call.instance_ext;
  int found = 0;
  for (unsigned n = 1; n <= kLastReceiveNumber && found < 2; ++n) {
    std::string name = numbered_name(n, extension.c_str());
    // A name this run holds is free for it; any other that is there at all
    // (a link too, dangling or not) is not.
    if (!inbound_name_held(name) && name_taken(name)) continue;
    (found++ == 0 ? call.receive_path : call.send_temp_path) = name;
  }
}

int hold_inbound_name(const std::string& path) {
  if (inbound_name_held(path)) return 0;
  const int fd = open(host_path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  close(fd);
  if (!known) {
    unlink(host_path(path).c_str());
    errno = EIO;
    return -1;
  }
  forget_inbound_name(path);
  holds.push_back({path, st.st_dev, st.st_ino});
  return 0;
}

bool inbound_name_held(const std::string& path) {
  auto it = hold_of(path);
  return it != holds.end() && intact(*it);
}

void release_inbound_name(const std::string& path) {
  auto it = hold_of(path);
  if (it == holds.end()) return;
  if (intact(*it)) unlink(host_path(path).c_str());
  holds.erase(it);
}

void forget_inbound_name(const std::string& path) {
  auto it = hold_of(path);
  if (it != holds.end()) holds.erase(it);
}

std::vector<std::string> held_inbound_names() {
  std::vector<std::string> out;
  for (const InboundHold& h : holds) out.push_back(h.path);
  return out;
}

int requeue_outbound_packet(const std::string& temp, const std::string& send_path, std::string& where) {
  where.clear();
  if (dos_rename(temp, send_path) == 0) {
    where = send_path;
    dos_sync_folder_of(send_path);
    return 0;
  }
  if (errno != EACCES) return -1;
  // A new packet has its name: this one waits under a name of its own that
  // the packet finder reads after it.
  const size_t slash = send_path.find_last_of("/\\");
  const std::string dir = send_path.substr(0, slash == std::string::npos ? 0 : slash + 1);
  char letter = 0;
  long node = 0, number = 0;
  if (!outbound_parts(send_path.substr(dir.size()), letter, node, number)) return -1;
  for (unsigned n = 1; n <= kLastHeldNumber; ++n) {
    const std::string held = dir + held_name(letter, node, n);
    if (dos_rename(temp, held) == 0) {
      where = held;
      dos_sync_folder_of(held);
      return 0;
    }
    if (errno != EACCES) return -1;
  }
  return -1;
}

int put_back_outbound_packet(std::string& where) {
  if (requeue_outbound_packet(call.send_temp_path, call.send_path, where) != 0) {
    con_printf("Outbound packet %s could not go back to %s; left as it is.\n", call.send_temp_path.c_str(),
               call.send_path.c_str());
    network_log_printf("  ! Outbound packet %s could not go back to %s; left as it is\r\n", call.send_temp_path.c_str(),
                       call.send_path.c_str());
    return -1;
  }
  if (where != call.send_path) {
    con_printf("Outbound packet kept as %s: a new packet took %s; it is sent after it.\n", where.c_str(),
               call.send_path.c_str());
    network_log_printf("  ! Outbound packet kept as %s: a new packet took %s; it is sent after it\r\n", where.c_str(),
                       call.send_path.c_str());
  }
  return 0;
}

uint16_t file_inbound_packet(const std::string& path, int also_log) {
  // Filed, the name is no reserved one any more. The packet is durable
  // before it takes its filed name, and the names before the call's
  // journal lets go of them.
  forget_inbound_name(path);
  sync_file(path);
  if (ends_in_net(path)) {
    if (also_log) file_companions(path.substr(0, path.size() - 4));
    dos_sync_folder_of(path);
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
      const int why = errno;
      if (also_log) file_companions(numbered_name(n, ""));
      dos_sync_folder_of(target);
      errno = why;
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
  const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    dos_sync(fd);
    close(fd);
  }
  int result = -1;
  for (unsigned n = 0; n <= kLastFilingNumber; ++n) {
    result = dos_rename_at(dir_fd, name, numbered_name(n, ".NET"));
    if (result == 0) dos_sync_folder_of(numbered_name(n, ".NET"));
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

  const std::string path = current_net_file("LOCAL.NET");
  const bool existed = name_taken(path);
  int h = book_open(path, DOS_CREAT);
  if (h < 0) return;  // the message is lost, as when the disk is full
  // The host reads the messages one after the other: one cut short by a
  // full disk or a power cut would spoil it. So the file is rewritten as a
  // book is, with the message at its end: whole with or without it, never
  // the new length with zeros where the message was to be (a disk keeps a
  // file's length before the bytes written into its last block).
  const long length = dos_length(h);
  std::vector<uint8_t> all(length > 0 ? static_cast<size_t>(length) : 0);
  const long got = all.empty() ? 0 : dos_read_at(h, all.data(), all.size(), 0);
  if (got == length) {
    all.insert(all.end(), message.begin(), message.end());
    if (book_rewrite(h, path, all.data(), all.size()) == 0 && !existed) dos_sync_folder_of(path);
  }
  close_guard(h);
}
