// Sample system trees for the lab and the tests: the folders a system needs
// and its records (CONFIG.DAT, STATUS.DAT, NETWORKS.DAT, encoded by
// netfiles/record_writers).
#pragma once

#include <cstdint>
#include <string>

#include "netfiles/record_writers.h"
#include "support/os/files.h"

// The records' fields, as the netfiles layer writes them.
using LabNetwork = NetworkFields;
using LabSystem = SystemRecords;

/// A system under `root` with DATA/, LOG/ and one network folder NET/.
LabSystem lab_system(const std::string& root, uint16_t node, const std::string& net_name = "labnet");
/// Creates the folders and writes CONFIG.DAT, STATUS.DAT and NETWORKS.DAT.
void write_system(const LabSystem& s);
