/*
 * Turns the files of a system folder into plain structs and leaves the files themselves unchanged.
 * A sorted folder listing feeds the three scans (packets, journals, status files), each of which
 * filters by name first and looks at the file afterwards. Packets and LOCAL.NET are found through
 * networks.current_net_dir, journals and status files through the current folder, so the caller
 * has to enter the system's folder and select a network beforehand. The packet scan borrows the
 * call state's send fields and puts them back.
 */
#include "call/system_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "netfiles/callout_list.h"
#include "netfiles/network_table.h"
#include "os/dos_file.h"
#include "os/record_bytes.h"
#include "state/call_state.h"

namespace {

// A decimal number without sign or leading zero, at most `most`; -1 when
// `text` is not one.
long plain_number(const std::string& text, long most) {
  // Six digits keep v at or below 999999, so the loop cannot overflow before v is compared with
  // `most`. "0" passes as 0, while "" and "040" give -1.
  if (text.empty() || text.size() > 6 || (text.size() > 1 && text[0] == '0')) return -1;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= most ? v : -1;
}

// Where a rewritten CALLOUT.NET line shows each flag, found by rewriting an
// entry with that flag alone.
struct FlagPlace {
  // Index of the first character that differs from the line of an entry without flags. It serves
  // to put the markers in line order.
  size_t column;
  char marker;
  uint16_t flag;
};
// Built on the first call and kept for the rest of the process. A bit whose line shows no
// difference within the shared length gets no place, so callout_flag_text leaves it out.
const std::vector<FlagPlace>& flag_places() {
  static const std::vector<FlagPlace> places = [] {
    std::vector<FlagPlace> out;
    const std::string base = format_callout_line(CalloutEntry{});
    for (int bit = 0; bit < 16; ++bit) {
      CalloutEntry e;
      e.flags = static_cast<uint16_t>(1u << bit);
      e.bang_value = 1;  // a '!' with its default number adds no digits
      const std::string line = format_callout_line(e);
      for (size_t i = 0; i < line.size() && i < base.size(); ++i)
        if (line[i] != base[i]) {
          // The search ends at the first difference, so a bit yields at most one marker.
          out.push_back({i, line[i], e.flags});
          break;
        }
    }
    std::sort(out.begin(), out.end(), [](const FlagPlace& a, const FlagPlace& b) { return a.column < b.column; });
    return out;
  }();
  return places;
}

}  // namespace

std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(host_path(dir.empty() ? "." : dir).c_str());
  // A folder that cannot be opened looks the same to the caller as an empty one.
  if (!d) return names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  // readdir promises no order; sorting makes the scans built on this list repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

uint16_t outbound_packet_node(const std::string& name) {
  // Six characters is the shortest possible name: a letter, one digit and ".net". For "Z40.net"
  // the digits are substr(1, 2), "40"; "Z040.net" and "Z70000.net" fail in plain_number and give
  // 0.
  if (name.size() < 6 || strchr("ZzSs", name[0]) == nullptr || strcasecmp(name.c_str() + name.size() - 4, ".net") != 0)
    return 0;
  const long node = plain_number(name.substr(1, name.size() - 5), 65535);
  return node > 0 ? static_cast<uint16_t>(node) : 0;
}

long long exact_file_size(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  const size_t slash = p.find_last_of('/');
  // Only the folder part goes through host_path. "NET\Z40.net" is split into "NET/" and "Z40.net",
  // and the name is appended unchanged.
  const std::string host = slash == std::string::npos ? p : host_path(p.substr(0, slash + 1)) + p.substr(slash + 1);
  struct stat st;
  // lstat does not follow a symbolic link, so a link gives -1 even when it points to a regular
  // file.
  if (lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

bool instance_extension(const std::string& ext) {
  if (ext == "net") return true;
  bool digits = ext.size() == 3 && ext != "000";
  for (char c : ext) digits = digits && c >= '0' && c <= '9';
  return digits;
}

std::string callout_flag_text(uint16_t flags) {
  std::string out;
  for (const FlagPlace& p : flag_places())
    if (flags & p.flag) out += p.marker;
  return out;
}

std::vector<WaitingPacket> waiting_packets() {
  std::vector<WaitingPacket> out;
  const time_t now = time(nullptr);
  for (const std::string& name : folder_entries(networks.current_net_dir)) {
    const uint16_t node = outbound_packet_node(name);
    if (node == 0) continue;
    struct stat st;
    // Skips folders that bear a packet's name and files that went away since the listing. stat
    // follows links, so a link to a regular file counts as a packet.
    if (stat(host_path(networks.current_net_dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    WaitingPacket p;
    p.name = name;
    p.node = node;
    p.size = static_cast<long long>(st.st_size);
    // A modification time ahead of the clock gives age 0 instead of a negative one.
    p.age = now > st.st_mtime ? static_cast<long long>(now - st.st_mtime) : 0;
    out.push_back(p);
  }
  // The relayer's own finder says which one goes first.
  const std::string saved_path = call.send_path;
  // find_outbound_packet leaves its answer in call.send_path and call.send_size, so both are saved
  // before the loop and restored after it; otherwise a listing would change what the call state
  // says is to be sent.
  const int32_t saved_size = call.send_size;
  for (WaitingPacket& p : out) {
    find_outbound_packet(p.node);
    // Both sides go through host_path, so the comparison is between resolved paths, not two
    // spellings of them.
    p.next = !call.send_path.empty() && host_path(call.send_path) == host_path(networks.current_net_dir + p.name);
  }
  call.send_path = saved_path;
  call.send_size = saved_size;
  std::stable_sort(out.begin(), out.end(), [](const WaitingPacket& a, const WaitingPacket& b) {
    // true sorts before false, so a node's next packet leads; its other packets keep their name
    // order because the sort is stable.
    return a.node != b.node ? a.node < b.node : a.next > b.next;
  });
  return out;
}

LocalMessages read_local_messages() {
  LocalMessages m;
  const std::string path = host_path(current_net_file("LOCAL.NET"));
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return m;
  m.exists = true;
  m.size = static_cast<long long>(st.st_size);
  std::vector<uint8_t> bytes(std::min(static_cast<size_t>(st.st_size), kLocalReadMax));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file that exists but cannot be opened is reported as damaged from byte 0, with its size
    // still given.
    m.damaged_at = 0;
    return m;
  }
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    // read may return less than asked or be interrupted by a signal, so the loop goes on until the
    // buffer is full, the file ends or a real error occurs.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(got);
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < kNetMessageHeaderSize) break;
    const uint8_t* h = bytes.data() + at;
    LocalMessage msg;
    msg.header.dest_node = record_u16(h, 0);
    msg.header.dest_user = record_u16(h, 2);
    msg.header.src_node = record_u16(h, 4);
    msg.header.src_user = record_u16(h, 6);
    msg.header.msg_type = record_u16(h, 8);
    msg.header.msg_subtype = record_u16(h, 10);
    msg.header.list_count = record_u16(h, 12);
    msg.header.time_sent = le32_at(h, 14);
    msg.header.data_length = le32_at(h, 18);
    msg.header.reserved = record_u16(h, 22);
    // Summed in 64 bits: a list of 65535 nodes alone takes 131070 bytes, which on top of a large
    // data length could pass the 32-bit limit.
    const uint64_t body = 2ull * msg.header.list_count + msg.header.data_length;
    // The header check above keeps this subtraction from wrapping. It must precede the reads
    // below, which trust both lengths.
    if (body > bytes.size() - at - kNetMessageHeaderSize) break;
    const uint8_t* b = h + kNetMessageHeaderSize;
    for (uint16_t k = 0; k < msg.header.list_count; ++k) msg.list.push_back(record_u16(b, 2u * k));
    const std::string data(reinterpret_cast<const char*>(b) + 2u * msg.header.list_count, msg.header.data_length);
    // Only the first NUL separates title from text; later ones stay in the text.
    const size_t nul = data.find('\0');
    if (nul == std::string::npos) {
      msg.text = data;
    } else {
      msg.title = data.substr(0, nul);
      msg.text = data.substr(nul + 1);
    }
    m.messages.push_back(msg);
    at += kNetMessageHeaderSize + static_cast<size_t>(body);
  }
  // Also true when the file shrank after stat or a read failed, since fewer bytes than m.size
  // arrived.
  m.cut = static_cast<long long>(bytes.size()) < m.size;
  // A message the read cut off is no damage.
  if (at < bytes.size() && !m.cut) m.damaged_at = static_cast<long long>(at);
  return m;
}

std::vector<JournalFile> find_journals() {
  std::vector<JournalFile> out;
  for (const std::string& name : folder_entries(".")) {
    if (name.compare(0, 9, "recovery.") != 0) continue;
    std::string ext = name.substr(9);
    // "recovery.001.bad" leaves "001.bad" here, and removing the last four characters gives "001"
    // for the check below.
    const bool aside = ext.size() > 4 && ext.compare(ext.size() - 4, 4, ".bad") == 0;
    if (aside) ext.resize(ext.size() - 4);
    if (!instance_extension(ext)) continue;
    JournalFile j;
    j.name = name;
    j.ext = ext;
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) continue;
    if (aside) {
      j.state = JournalFile::SET_ASIDE;
    } else if (S_ISLNK(st.st_mode)) {
      j.state = JournalFile::LINK;
    } else {
      std::vector<uint8_t> bytes;
      // The type and size are checked before reading, so a pipe or an oversized file is not opened
      // here. Any failure in this chain makes the journal DAMAGED, but it stays in the list.
      const bool read = S_ISREG(st.st_mode) && st.st_size <= 4096 && dos_read_own_file(name, bytes);
      j.state = read && decode_journal(std::string(bytes.begin(), bytes.end()), j.journal) ? JournalFile::READ
                                                                                           : JournalFile::DAMAGED;
    }
    out.push_back(j);
  }
  return out;
}

std::vector<StatusFile> find_status_files() {
  std::vector<StatusFile> out;
  const std::string prefix = kCallStatusPrefix;
  for (const std::string& name : folder_entries(".")) {
    // "status.001.new" is dropped here, because "001.new" is not an instance extension.
    if (name.compare(0, prefix.size(), prefix) != 0 || !instance_extension(name.substr(prefix.size()))) continue;
    StatusFile f;
    f.name = name;
    f.ext = name.substr(prefix.size());
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) continue;  // the call ended meanwhile
    if (S_ISLNK(st.st_mode)) {
      f.state = StatusFile::LINK;
    } else {
      std::vector<uint8_t> bytes;
      const bool read =
          S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kCallStatusMax) && dos_read_own_file(name, bytes);
      // The second lstat tells a call that ended during the read from a file that is really
      // unreadable; without it a normal hang-up could show as DAMAGED.
      if (!read && lstat(name.c_str(), &st) != 0) continue;  // removed while it was read
      f.state = read && decode_call_status(std::string(bytes.begin(), bytes.end()), f.status) ? StatusFile::READ
                                                                                              : StatusFile::DAMAGED;
      // The process is looked up only after a good decode, since the status fields mean nothing
      // otherwise.
      f.live = f.state == StatusFile::READ && call_status_live(f.status);
    }
    out.push_back(f);
  }
  return out;
}
