/*
 * Turns a LabSystem description into the files and folders of a system on disk. lab_system fills
 * in a starting description, which a caller may change before write_system encodes it and writes
 * it out. The encoders start from a zeroed buffer and put each field at its fixed offset, so a
 * field left out reads as zeros. Folders are made before the files in them, since write_file
 * creates none.
 */
#include "lab/system_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "netfiles/config_records.h"

namespace {
// Longer text is cut to `size` and no terminator is written; callers pass one byte less than the
// field, so the zeroed buffer ends the string.
void put_text(std::vector<uint8_t>& b, size_t offset, size_t size, const std::string& text) {
  size_t n = text.size() < size ? text.size() : size;
  memcpy(b.data() + offset, text.data(), n);
}
// Low byte first: 450 (01C2h) is stored as C2 01.
void put16(std::vector<uint8_t>& b, size_t offset, uint16_t v) {
  b[offset] = static_cast<uint8_t>(v);
  b[offset + 1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

// `root` must end in '/', since the folder names are appended as they stand. Nothing is created on
// disk here.
LabSystem lab_system(const std::string& root, uint16_t node, const std::string& net_name) {
  LabSystem s;
  s.root = root;
  s.data_dir = root + "DATA/";
  s.log_dir = root + "LOG/";
  s.node = node;
  s.connect_strings = {"CONNECT", "CONNECT 1200", "CONNECT 2400", "CONNECT 9600", "CONNECT 19200"};
  LabNetwork n;
  n.name = net_name;
  n.dir = root + "NET/";
  n.node = node;
  s.networks.push_back(n);
  return s;
}

std::vector<uint8_t> config_bytes(const LabSystem& s) {
  std::vector<uint8_t> b(kConfigSize, 0);
  put_text(b, CFG_NETLOG_DIR, kDirFieldSize - 1, s.log_dir);
  put_text(b, CFG_DATA_DIR, kDirFieldSize - 1, s.data_dir);
  // Slots lie 21 bytes apart and take at most 20, which keeps a zero between them; entry 2 starts
  // at CFG_CONNECT + 42.
  for (size_t i = 0; i < s.connect_strings.size() && i < 5; ++i)
    put_text(b, CFG_CONNECT + 21 * i, 20, s.connect_strings[i]);
  put_text(b, CFG_NO_CARRIER, 20, s.no_carrier);
  put_text(b, CFG_OWN_PHONE, kPhoneFieldSize - 1, s.own_phone);
  b[CFG_COM_PORT] = s.com_port;
  put16(b, CFG_NODE, s.node);
  // The speeds form a table of 16-bit words indexed by port; only this port's entry is filled.
  put16(b, CFG_PORT_SPEEDS + 2 * s.com_port, s.port_speed);
  put_text(b, CFG_HANGUP, kHangupFieldSize - 1, s.hangup_cmd);
  put_text(b, CFG_DIAL_PREFIX, kDialPrefixFieldSize - 1, s.dial_prefix);
  return b;
}

std::vector<uint8_t> status_bytes(const LabSystem& s) {
  std::vector<uint8_t> b(kStatusSize, 0);
  put16(b, ST_NET_CALL_MINUTES, s.call_minutes);
  put16(b, ST_HOST_VERSION, s.host_version);
  return b;
}

// The name fills at most bytes 1 to 15 and the folder 17 to 84, so bytes 16 and 85 stay zero as
// terminators.
std::vector<uint8_t> network_record(const LabNetwork& n) {
  std::vector<uint8_t> b(100, 0);
  b[0] = n.type;
  put_text(b, 1, 15, n.name);
  put_text(b, 17, 68, n.dir);
  put16(b, 86, n.node);
  return b;
}

void write_system(const LabSystem& s) {
  make_dirs(s.root);
  make_dirs(s.data_dir);
  make_dirs(s.log_dir);
  write_file(s.root + "CONFIG.DAT", config_bytes(s));
  write_file(s.data_dir + "STATUS.DAT", status_bytes(s));
  if (!s.networks.empty()) {
    std::vector<uint8_t> all;
    for (const LabNetwork& n : s.networks) {
      make_dirs(n.dir);
      std::vector<uint8_t> r = network_record(n);
      all.insert(all.end(), r.begin(), r.end());
    }
    write_file(s.data_dir + "NETWORKS.DAT", all);
  }
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that cannot be opened gives the same empty result as an empty file.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

std::string make_temp_dir(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return std::string(buf.data()) + "/";
}

void remove_tree(const std::string& path) {
  // With an error code remove_all reports failure there instead of throwing, and the code is
  // dropped.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}
