// The networks this BBS belongs to (NETWORKS.DAT, 100-byte records) and the
// current one: every network file name is the current network's directory
// followed by a fixed name, and messages name this system by the current
// network's node number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netfiles/callout_list.h"
#include "netfiles/contact_list.h"

constexpr size_t kNetworkRecordSize = 100;
// NETWORKS.DAT record fields: offset, and the size of a text's space (its
// last byte is the terminating zero).
enum : size_t { NET_TYPE = 0, NET_NAME = 1, NET_DIR = 17, NET_NODE = 86 };
constexpr size_t kNetworkNameSize = 16;
constexpr size_t kNetworkDirSize = 69;
/// The network's name when NETWORKS.DAT gives none.
constexpr const char kDefaultNetworkName[] = "QUORnet";
/// The table was one block below 64 KB: at most 655 records.
constexpr int kMaxNetworks = 655;

struct NetworkEntry {
  uint8_t type = 0;
  std::string name;  // at most kNetworkNameSize - 1 characters
  std::string dir;   // at most kNetworkDirSize - 1 characters; file names are appended to it
  uint16_t node = 0;
  // Run-time only: the loaded partner lists. Bytes 88 to 99 of the file
  // record are never taken as pointers: the lists start out not loaded.
  bool callouts_loaded = false;
  std::vector<CalloutEntry> callouts;
  bool contacts_loaded = false;
  std::vector<ContactEntry> contacts;
};

struct NetworkTable {
  std::vector<NetworkEntry> entries;
  int16_t current = 0;
  std::string current_net_name;
  std::string current_net_dir;
  uint16_t current_net_node = 0;
};

extern NetworkTable networks;

/// Reads: networks.entries.
/// Sets: nothing.
inline int16_t network_count() { return static_cast<int16_t>(networks.entries.size()); }
/// Reads: networks.entries, networks.current.
/// Sets: nothing.
NetworkEntry& current_network_entry();

/// Decodes one 100-byte NETWORKS.DAT record.
NetworkEntry decode_network(const uint8_t* record);
/// Loads NETWORKS.DAT from the data directory; false when it gave no table
/// (missing, or shorter than one record).
/// Reads: config, dos_open_calls, networks.entries.
/// Sets: dos_open_calls, networks.
bool load_networks();
/// The single kDefaultNetworkName entry used when NETWORKS.DAT gives none.
/// Reads: config.
/// Sets: networks.
void use_default_network();
/// Picks the start-up index: command line, then QUOR_NET, then QUOR_NET.DAT.
/// Reads: dos_open_calls, networks.entries.
/// Sets: dos_open_calls, networks.current.
void choose_network_index(int16_t requested);
/// Makes entry `index` current; an index out of range changes nothing. (A
/// call that moves to a network loads its lists too: switch_network.)
/// Reads: networks.entries.
/// Sets: networks.
void select_network(int index);

/// The current network's file `name`: its directory followed by the name.
/// Reads: networks.current_net_dir.
/// Sets: nothing.
std::string current_net_file(const char* name);
/// Reads everything from `handle`'s position to the end of the file.
/// Reads: network_log_path, dos_open_calls, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, the console, the line.
void read_to_end(int handle, std::vector<uint8_t>& out);
/// Reads a partner list of the current network whole, opened with sh_open
/// (waits while another line writes it); false when it does not open.
/// Reads: network_log_path, dos_open_calls, networks.current_net_dir, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, the console, the line.
bool read_current_net_list(const char* name, std::vector<uint8_t>& out);
