#include "line/serial_port.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "line/line_kinds.h"
#include "os/console.h"
#include "os/line_driver.h"
#include "os/timing.h"
#include "state/call_state.h"

PortState port;

namespace {

// Speed codes of the classic speed and format call (bits 7-5 of AL).
uint8_t classic_speed_code(uint16_t speed) {
  switch (speed) {
    case 300:
      return 0x40;
    case 600:
      return 0x60;
    case 1200:
      return 0x80;
    case 2400:
      return 0xA0;
    case 4800:
      return 0xC0;
    case 9600:
      return 0xE0;
    case 19200:
      return 0x00;
    default:
      return 0x20;  // the driver's code for 38400
  }
}

// Character format of the classic call (bits 4-0 of AL).
uint8_t classic_format(char parity) {
  if (parity == 'E') return 0x1A;  // even, 7 data bits, 1 stop bit
  if (parity == 'O') return 0x0A;  // odd, 7 data bits, 1 stop bit
  return 0x03;                     // none, 8 data bits, 1 stop bit
}

constexpr uint8_t kWordLength8 = 3;

}  // namespace

const PortSpeedCode kPortSpeedCodes[kPortSpeedCount] = {
    {1200, 0x04}, {2400, 0x05}, {9600, 0x07}, {19200, 0x08}, {38400, 0x81}, {57600, 0x82}, {49664, 0x84},
};

uint8_t extended_speed_code(uint16_t speed) {
  for (const PortSpeedCode& s : kPortSpeedCodes)
    if (s.speed == speed) return s.code;
  return 0x08;  // 19200
}

void com_open(uint16_t port_number) {
  line_kinds_install();
  const char* bbs = getenv("BBS");
  if (bbs && strncmp(bbs, "QUOR", 4) == 0) port.com_keep_open = 1;
  port.com_port_index = static_cast<uint16_t>(port_number - 1);
  if (!call.calling_out) return;  // the host BBS opened the line and answered
  port.com_extended = 0;
  uint16_t answer = line_init_extended(port.com_port_index);
  if (answer == kDriverSignature)
    port.com_extended = 1;
  else
    answer = line_init(port.com_port_index);
  if (answer != kDriverSignature) {
    if (!port.line_failed)
      con_printf("Line %s cannot be opened: %s.\n", line_description(port.com_port_index).c_str(),
                 line_driver.open_error.c_str());
    port.line_failed = 1;
    return;
  }
  port.line_failed = 0;
  com_apply_line();
  com_set_dtr(1);
}

void com_set_speed(uint16_t speed) {
  port.com_speed = speed;
  com_apply_line();
}

void com_set_parity(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter == 'E' || letter == 'N' || letter == 'O') port.com_parity = letter;
  com_apply_line();
}

void com_apply_line() {
  if (!call.calling_out) return;
  if (!port.com_extended)
    line_set_format(port.com_port_index,
                    static_cast<uint8_t>(classic_speed_code(port.com_speed) | classic_format(port.com_parity)));
  else
    line_control(port.com_port_index, 0, 0, 0, kWordLength8, extended_speed_code(port.com_speed));
  line_flow_control(port.com_port_index, call.hardware_flow ? FLOW_RTS_CTS : 0);
}

void com_close() {
  if (port.com_keep_open) return;
  if (port.com_extended)
    line_deinit_extended(port.com_port_index);
  else
    line_deinit(port.com_port_index);
}

void com_put_char(uint8_t c) { line_transmit(port.com_port_index, c); }

void com_put_bytes(const uint8_t* data, size_t n) { line_transmit_bytes(port.com_port_index, data, n); }

size_t com_get_buffered(uint8_t* out, size_t max) { return line_take_buffered(port.com_port_index, out, max); }

uint8_t com_get_char() {
  if (!com_char_ready()) return 0;
  return line_receive(port.com_port_index);
}

int com_char_ready() { return (line_status(port.com_port_index) & LINE_DATA_READY) ? 1 : 0; }

int com_carrier() { return (line_status(port.com_port_index) & LINE_CARRIER) ? 1 : 0; }

uint16_t com_status() { return line_status(port.com_port_index); }

void com_set_dtr(int on) { line_dtr(port.com_port_index, on ? 1 : 0); }

void com_purge_input() { line_purge_input(port.com_port_index); }

namespace {

// A text goes to the driver in runs between its pauses, each run in one
// bulk call: the driver writes the first byte of a row of single-byte calls
// at once (so that a lone answer never waits), and a text sent byte by byte
// left its first byte alone on the line with the rest behind it (on a TCP
// connection, waiting for the far side's acknowledgement of that byte).
void put_run(std::string& run) {
  if (!run.empty()) com_put_bytes(reinterpret_cast<const uint8_t*>(run.data()), run.size());
  run.clear();
}

}  // namespace

void com_send_raw(const char* text) {
  std::string run;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p != 0xFF) {
      run += static_cast<char>(*p);
      continue;
    }
    put_run(run);
    wait_ticks(9);  // a pause of about half a second, never sent
  }
  put_run(run);
}

void com_send_command(const char* text) {
  // The command notation ends at NUL or at any byte of 80h and above.
  std::string run;
  for (const signed char* p = reinterpret_cast<const signed char*>(text); *p > 0; ++p) {
    if (*p == '{') {
      run += '\r';
    } else if (*p == '~') {
      put_run(run);
      delay_seconds(0.5);
    } else {
      run += static_cast<char>(*p);
    }
  }
  put_run(run);
}

void check_carrier() {
  if (!call.carrier_lost && !com_carrier()) call.carrier_lost = 1;
  if (call.carrier_lost && call.carrier_lost_time < 0) call.carrier_lost_time = time_now();
}
