// Sample system trees for the lab and the tests: the host BBS's records
// (CONFIG.DAT, STATUS.DAT, NETWORKS.DAT) written byte by byte at their
// offsets, and the folders a system needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LabNetwork {
  std::string name = "labnet";
  std::string dir;  // absolute, ends in '/'
  uint16_t node = 0;
  uint8_t type = 0;
};

struct LabSystem {
  std::string root;      // the system's current directory, ends in '/'
  std::string data_dir;  // ends in '/'
  std::string log_dir;   // NET.LOG folder, ends in '/'
  uint16_t node = 1;
  uint8_t com_port = 1;
  uint16_t port_speed = 38400;
  uint16_t host_version = 450;
  uint16_t call_minutes = 0;
  std::string own_phone = "212-555-1234";
  std::string dial_prefix = "ATDT";
  std::string hangup_cmd;
  std::vector<std::string> connect_strings;  // 300, 1200, 2400, 9600, 19200
  std::string no_carrier = "NO CARRIER";
  std::vector<LabNetwork> networks;  // empty: no NETWORKS.DAT
};

/// A system under `root` with DATA/, LOG/ and one network folder NET/.
LabSystem lab_system(const std::string& root, uint16_t node, const std::string& net_name = "labnet");
/// Creates the folders and writes CONFIG.DAT, STATUS.DAT and NETWORKS.DAT.
void write_system(const LabSystem& s);

std::vector<uint8_t> config_bytes(const LabSystem& s);
std::vector<uint8_t> status_bytes(const LabSystem& s);
std::vector<uint8_t> network_record(const LabNetwork& n);

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void write_file(const std::string& path, const std::string& text);
std::vector<uint8_t> read_file(const std::string& path);
void make_dirs(const std::string& path);
/// A fresh folder under TMPDIR (or /tmp), ending in '/'.
std::string make_temp_dir(const std::string& prefix);
void remove_tree(const std::string& path);
