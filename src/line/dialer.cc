#include "line/dialer.h"

// Not built yet: dialing arrives with the line work. Until then no call
// attempt connects, and hanging up only marks the line as gone.

#include "call/call_state.h"
#include "line/timing.h"

double dial_timeout_seconds = 45.0;

int place_call(const char*, uint16_t) { return 0; }
int modem_dial(const char*, int) { return 0; }
void send_dial_command(const char*, int) {}
void modem_read_line(char* buffer, double, int) { buffer[0] = '\0'; }
uint16_t modem_wait_connect(double, int) { return 0; }
void modem_hangup() {
  call.carrier_lost = 1;
  if (call.carrier_lost_time < 0) call.carrier_lost_time = time_now();
}
