/*
 * Fills one global table of networks, from NETWORKS.DAT through load_networks or with the single
 * entry of use_default_network, and keeps the current choice in it. Both fillers reset the whole
 * table, so an index is chosen and selected after them. choose_network_index sets only the index;
 * select_network also copies the entry's name, directory and node into the current_net_ fields,
 * which current_net_file and read_current_net_list build on.
 */
#include "netfiles/network_table.h"

#include <cstdlib>
#include <cstring>

#include "netfiles/config_records.h"
#include "netfiles/shared_file.h"
#include "os/c_convert.h"
#include "state/call_state.h"

NetworkTable networks;

// On an empty table at() throws instead of reading past the end.
NetworkEntry& current_network_entry() { return networks.entries.at(static_cast<size_t>(networks.current)); }

NetworkEntry decode_network(const uint8_t* record) {
  NetworkEntry e;
  e.type = record[NET_TYPE];
  e.name = record_text(record, kNetworkRecordSize, NET_NAME, kNetworkNameSize);
  e.dir = record_text(record, kNetworkRecordSize, NET_DIR, kNetworkDirSize);
  e.node = record_u16(record, NET_NODE);
  return e;
}

bool load_networks() {
  networks = {};
  int h = plain_open(config_data_dir() + "NETWORKS.DAT");
  if (h < 0) return false;  // 0 is a handle too: a program started without standard input gets it
  long length = dos_length(h);
  // Whole records only: a file of 250 bytes counts as 2, and its last 50 bytes are ignored.
  long count = length > 0 ? length / static_cast<long>(kNetworkRecordSize) : 0;
  if (count > kMaxNetworks) count = kMaxNetworks;
  if (count > 0) {
    std::vector<uint8_t> block(static_cast<size_t>(count) * kNetworkRecordSize, 0);
    // What a short read leaves unread stays zero.
    dos_read(h, block.data(), block.size());
    for (long i = 0; i < count; ++i) networks.entries.push_back(decode_network(block.data() + i * kNetworkRecordSize));
  }
  dos_close(h);
  return !networks.entries.empty();
}

void use_default_network() {
  networks = {};
  NetworkEntry e;
  e.name = kDefaultNetworkName;
  e.dir = cut_text(config_data_dir(), kNetworkDirSize - 1);
  e.node = config_u16(CFG_NODE);
  networks.entries.push_back(e);
}

static bool in_range(long index) { return index >= 0 && index < network_count(); }

// An out-of-range request falls through to the next source, but QUOR_NET, once set, ends the
// search even when its value is unusable, leaving index 0.
void choose_network_index(int16_t requested) {
  networks.current = 0;
  if (in_range(requested)) {
    networks.current = requested;
    return;
  }
  if (const char* env = getenv("QUOR_NET")) {
    int16_t v = static_cast<int16_t>(c_atol(env));
    if (in_range(v)) networks.current = v;
    return;
  }
  int h = plain_open("QUOR_NET.DAT");
  if (h < 0) return;
  // Ten bytes of text and one for the terminating zero.
  char text[11] = {};
  long got = dos_read(h, text, 10);
  dos_close(h);
  text[got > 0 ? got : 0] = '\0';
  int16_t v = static_cast<int16_t>(c_atol(text));
  if (in_range(v)) networks.current = v;
}

void select_network(int index) {
  if (!in_range(index)) return;
  networks.current = static_cast<int16_t>(index);
  const NetworkEntry& e = networks.entries[static_cast<size_t>(index)];
  networks.current_net_name = e.name;
  networks.current_net_dir = e.dir;
  networks.current_net_node = e.node;
}

// No separator is added, so the directory must already end in one.
std::string current_net_file(const char* name) { return networks.current_net_dir + name; }

// The length only sizes the reservation; reading goes on until a read gives nothing or fails.
void read_to_end(int handle, std::vector<uint8_t>& out) {
  out.clear();
  long length = dos_length(handle);
  if (length > 0) out.reserve(static_cast<size_t>(length));
  uint8_t chunk[16384];
  int got;
  while ((got = read_guard(handle, chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + got);
}

bool read_current_net_list(const char* name, std::vector<uint8_t>& out) {
  out.clear();
  int h = sh_open(current_net_file(name), DOS_RDONLY | DOS_BINARY);
  if (h < 0) return false;
  read_to_end(h, out);
  close_guard(h);
  return true;
}
