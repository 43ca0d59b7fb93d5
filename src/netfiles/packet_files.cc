#include "netfiles/packet_files.h"

// Not built yet: the packet files arrive with the network-files work. Until
// then there is never an outbound packet and nothing is filed.

#include "call/call_state.h"

void find_outbound_packet(uint16_t) {
  call.send_size = 0;
  call.send_path.clear();
}
void reserve_inbound_names() {}
uint16_t file_inbound_packet(const std::string&, int) { return 0; }
void append_local_message(NetMessageHeader&, const uint16_t*, const char*, const char*) {}
