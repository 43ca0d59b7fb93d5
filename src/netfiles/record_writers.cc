/*
 * Encodes a SystemRecords into the fixed-size byte images of the host's records. system_records
 * fills the struct with a standard layout, the caller may then change fields, and the *_bytes
 * functions write them out in memory without opening a file. Each image starts out zeroed, so
 * whatever is not written stays 0.
 */
#include "netfiles/record_writers.h"

#include <cstring>

#include "netfiles/config_records.h"
#include "netfiles/network_table.h"

namespace {

// A text in its field, zero-filled, with room kept for the closing zero.
void put_text(std::vector<uint8_t>& b, size_t offset, size_t field_size, const std::string& text) {
  // Relies on the caller's zeroed buffer for the closing zero; field_size must be at least 1, as 0
  // - 1 would wrap.
  const size_t n = text.size() < field_size - 1 ? text.size() : field_size - 1;
  memcpy(b.data() + offset, text.data(), n);
}

// Low byte first: 49664 (0xC200) is stored as 00 C2.
void put16(std::vector<uint8_t>& b, size_t offset, uint16_t v) {
  b[offset] = static_cast<uint8_t>(v);
  b[offset + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// The order matters: config_bytes writes entry i into connect slot i.
const std::vector<std::string>& hayes_connect_strings() {
  static const std::vector<std::string> texts = {"CONNECT", "CONNECT 1200", "CONNECT 2400", "CONNECT 9600",
                                                 "CONNECT 19200"};
  return texts;
}

// No separator is added between root and the folder names: "/srv/bbs/" gives "/srv/bbs/DATA/".
SystemRecords system_records(const std::string& root, uint16_t node, const std::string& net_name) {
  SystemRecords s;
  s.root = root;
  s.data_dir = root + "DATA/";
  s.log_dir = root + "LOG/";
  s.node = node;
  s.connect_strings = hayes_connect_strings();
  NetworkFields n;
  n.name = net_name;
  n.dir = root + "NET/";
  n.node = node;
  s.networks.push_back(n);
  return s;
}

std::vector<uint8_t> config_bytes(const SystemRecords& s) {
  std::vector<uint8_t> b(kConfigSize, 0);
  put_text(b, CFG_NETLOG_DIR, kDirFieldSize, s.log_dir);
  put_text(b, CFG_DATA_DIR, kDirFieldSize, s.data_dir);
  // A shorter list leaves the remaining slots empty; entries past the fifth are ignored.
  for (size_t i = 0; i < s.connect_strings.size() && i < 5; ++i)
    put_text(b, CFG_CONNECT + kResultTextSize * i, kResultTextSize, s.connect_strings[i]);
  put_text(b, CFG_NO_CARRIER, kResultTextSize, s.no_carrier);
  put_text(b, CFG_OWN_PHONE, kPhoneFieldSize, s.own_phone);
  b[CFG_COM_PORT] = s.com_port;
  put16(b, CFG_NODE, s.node);
  // The speed goes into the slot of the chosen port, so com_port 1 writes 2 bytes past
  // CFG_PORT_SPEEDS.
  put16(b, CFG_PORT_SPEEDS + 2 * s.com_port, s.port_speed);
  put_text(b, CFG_HANGUP, kHangupFieldSize, s.hangup_cmd);
  put_text(b, CFG_DIAL_PREFIX, kDialPrefixFieldSize, s.dial_prefix);
  return b;
}

std::vector<uint8_t> status_bytes(const SystemRecords& s) {
  std::vector<uint8_t> b(kStatusSize, 0);
  put16(b, ST_NET_CALL_MINUTES, s.call_minutes);
  put16(b, ST_HOST_VERSION, s.host_version);
  return b;
}

std::vector<uint8_t> network_record(const NetworkFields& n) {
  std::vector<uint8_t> b(kNetworkRecordSize, 0);
  b[NET_TYPE] = n.type;
  put_text(b, NET_NAME, kNetworkNameSize, n.name);
  put_text(b, NET_DIR, kNetworkDirSize, n.dir);
  put16(b, NET_NODE, n.node);
  return b;
}

// Records have one size, so record k starts at k * kNetworkRecordSize; no networks give an empty
// image.
std::vector<uint8_t> networks_bytes(const SystemRecords& s) {
  std::vector<uint8_t> all;
  for (const NetworkFields& n : s.networks) {
    const std::vector<uint8_t> r = network_record(n);
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}
