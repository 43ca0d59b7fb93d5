#include "link/exchange_header.h"

// Not built yet: arrives with the link work. Until then a header never gets
// through, so the call ends as a line lost during the headers.

#include "call/call_state.h"

void send_exchange_header() {
  if (call.carrier_lost) return;
  call.send_header_result = 4;
  call.carrier_lost = 1;
}
void receive_exchange_header() {
  if (call.carrier_lost) return;
  call.receive_header_result = 4;
  call.carrier_lost = 1;
}
void check_hslink_allowed(uint16_t) {}
void show_connected_line() {}
