// Sample system trees for the lab and the tests: the folders a system needs
// and its records (CONFIG.DAT, STATUS.DAT, NETWORKS.DAT, encoded by
// netfiles/record_writers), and the file helpers the tests share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netfiles/record_writers.h"

// The records' fields, as the netfiles layer writes them.
using LabNetwork = NetworkFields;
using LabSystem = SystemRecords;

/// A system under `root` with DATA/, LOG/ and one network folder NET/.
LabSystem lab_system(const std::string& root, uint16_t node, const std::string& net_name = "labnet");
/// Creates the folders and writes CONFIG.DAT, STATUS.DAT and NETWORKS.DAT.
void write_system(const LabSystem& s);

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void write_file(const std::string& path, const std::string& text);
std::vector<uint8_t> read_file(const std::string& path);
void make_dirs(const std::string& path);
/// A fresh folder under TMPDIR (or /tmp), ending in '/'.
std::string make_temp_dir(const std::string& prefix);
void remove_tree(const std::string& path);
