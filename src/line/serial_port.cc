#include "line/serial_port.h"

// Not built yet: the line arrives with the line work. Until then the port has
// no carrier and moves no bytes, so every stage that needs the line ends.

#include "call/call_state.h"
#include "line/timing.h"

PortState port;

void com_open(uint16_t port_number) { port.com_port_index = static_cast<uint16_t>(port_number - 1); }
void com_set_speed(uint16_t speed) { port.com_speed = speed; }
void com_set_parity(char letter) { port.com_parity = letter; }
void com_apply_line() {}
void com_close() {}
void com_put_char(uint8_t) {}
uint8_t com_get_char() { return 0; }
int com_char_ready() { return 0; }
int com_carrier() { return 0; }
uint16_t com_status() { return 0; }
void com_set_dtr(int) {}
void com_purge_input() {}
void com_send_raw(const char*) {}
void com_send_command(const char*) {}
void check_carrier() {
  if (!call.carrier_lost && !com_carrier()) call.carrier_lost = 1;
  if (call.carrier_lost && call.carrier_lost_time < 0) call.carrier_lost_time = time_now();
}
