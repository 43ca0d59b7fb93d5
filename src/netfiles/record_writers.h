// The host BBS's records written byte by byte at the offsets the loaders read
// (CONFIG.DAT, STATUS.DAT, a NETWORKS.DAT record): what relayer-config's init
// writes for a new system and the lab writes for its sample systems.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The fields of one NETWORKS.DAT record.
struct NetworkFields {
  std::string name;
  std::string dir;  // absolute, ends in '/'
  uint16_t node = 0;
  uint8_t type = 0;
};

/// The fields of a system's records that the relayer uses.
struct SystemRecords {
  std::string root;      // the system's current directory, ends in '/'
  std::string data_dir;  // ends in '/'
  std::string log_dir;   // NET.LOG folder, ends in '/'
  uint16_t node = 1;
  uint8_t com_port = 1;
  uint16_t port_speed = 38400;  // 115200 is held in the 16 bits as 49664
  uint16_t host_version = 450;  // in the range that keeps the dial prefix
  uint16_t call_minutes = 0;
  std::string own_phone = "212-555-1234";
  std::string dial_prefix = "ATDT";
  std::string hangup_cmd;
  std::vector<std::string> connect_strings;  // 300, 1200, 2400, 9600, 19200
  std::string no_carrier = "NO CARRIER";
  std::vector<NetworkFields> networks;  // empty: no NETWORKS.DAT
};

/// What a Hayes modem answers at 300, 1200, 2400, 9600 and 19200 bit/s.
const std::vector<std::string>& hayes_connect_strings();

/// A system under `root` (ending in '/') with the data folder DATA/, the
/// NET.LOG folder LOG/ and one network `net_name` in NET/, the Hayes answers
/// as its connect strings.
SystemRecords system_records(const std::string& root, uint16_t node, const std::string& net_name);

/// The record images. A text longer than its field is cut to the field.
std::vector<uint8_t> config_bytes(const SystemRecords& s);
std::vector<uint8_t> status_bytes(const SystemRecords& s);
std::vector<uint8_t> network_record(const NetworkFields& n);
/// NETWORKS.DAT: the networks' records one after the other.
std::vector<uint8_t> networks_bytes(const SystemRecords& s);
