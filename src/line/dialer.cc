#include "line/dialer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "line/modem_macro.h"
#include "line/modem_profile.h"
#include "line/serial_port.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/network_table.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/line_driver.h"
#include "os/terminal.h"
#include "os/timing.h"
#include "state/call_state.h"

double dial_timeout_seconds = 45.0;
DialedNumber dialed_number;

namespace {

constexpr size_t kConfiguredPrefixMax = 20;
constexpr size_t kProfileDialCmdMax = 80;
constexpr size_t kLineMax = kModemLineSize - 1;
// Ticks between the carriage returns that stop a modem after an abort.
constexpr int32_t kAbortReturnTicks = 18;

bool is_abort_marker(const char* line) { return line[0] == kAbortMarker && line[1] == '\0'; }

std::string from_fifth(const std::string& phone) { return phone.size() > 4 ? phone.substr(4) : std::string(); }

std::string dial_prefix() {
  std::string prefix = "ATDT";
  const std::string configured = config_dial_prefix();
  if (!configured.empty()) prefix = cut_text(configured, kConfiguredPrefixMax);
  if (call.has_modem_profile) {
    const std::string profile = profile_dial_cmd();
    if (!profile.empty()) prefix = cut_text(profile, kProfileDialCmdMax);
  }
  return prefix;
}

// What follows the prefix: the long-distance rule, with the partner's
// options that turn the decision round or dial the area code locally too.
std::string number_to_dial(const std::string& phone, int local_rules) {
  if (!local_rules) return phone;
  const std::string own = config_text(CFG_OWN_PHONE, kPhoneFieldSize);
  bool long_distance = phone.substr(0, 3) != own.substr(0, 3);
  if (call.partner_flags & CALLOUT_INVERT_LD) long_distance = !long_distance;
  if (long_distance) return "1-" + phone;
  if (call.partner_flags & CALLOUT_FULL_NUMBER) return phone;
  return from_fifth(phone);
}

// Stops a modem that is still dialing: one character, then its answer is
// thrown away.
void stop_dialing(char c) {
  com_put_char(static_cast<uint8_t>(c));
  delay_seconds(0.5);
  com_purge_input();
}

// The configured result strings (no profile, no RESULTS.DAT). The connect
// strings are compared even when empty, the alternate ones only when set;
// the last equal one gives the speed. 1 when the dial ends.
int match_configured_strings(const char* line, uint16_t* speed) {
  uint16_t found = 0;
  for (size_t i = 0; i < kConnectStringCount; ++i)
    if (equal_ignoring_case(config_text(CFG_CONNECT + i * kResultTextSize, kResultTextSize), line))
      found = kConnectStringSpeeds[i];
  for (size_t i = 0; i < kConnectStringCount; ++i) {
    const std::string alternate = config_text(CFG_ALT_CONNECT + i * kResultTextSize, kResultTextSize);
    if (!alternate.empty() && equal_ignoring_case(alternate, line)) found = kConnectStringSpeeds[i];
  }
  int ended = 0;
  if (found != 0) {
    *speed = found;
    com_set_speed(found);
    ended = 1;
  }
  if (equal_ignoring_case(config_text(CFG_NO_CARRIER, kResultTextSize), line) || equal_ignoring_case("BUSY", line) ||
      equal_ignoring_case("7", line))
    ended = 1;
  return ended;
}

// The dial with the modem profile: a connection gives its speed and text;
// anything else sets the call result.
void wait_with_profile(uint16_t* speed, std::string* connect_text) {
  if (modem_wait_connect(dial_timeout_seconds, 1) == RESULT_CONNECT) {
    *speed = call.reported_speed;
    *connect_text = call.connect_description;
    return;
  }
  if (call.modem_result_kind == RESULT_NONE) stop_dialing(' ');
  call.call_result = call.modem_result_kind == RESULT_FAILED_65 ? 65 : 1;
}

// The dial with RESULTS.DAT or the configured strings.
void wait_with_tables(double start, uint16_t* speed, std::string* connect_text) {
  for (;;) {
    // modem_read_line below does the waiting.
    const double elapsed = std::fabs(time_now() - start);
    if (elapsed > dial_timeout_seconds) {
      stop_dialing('A');
      return;
    }
    char line[kModemLineSize];
    modem_read_line(line, dial_timeout_seconds - elapsed, 1);
    if (is_abort_marker(line)) {
      stop_dialing('A');
      return;
    }
    const int ended =
        call.has_results_table ? match_results_line(line, speed, connect_text) : match_configured_strings(line, speed);
    if (ended) return;
  }
}

void send_hangup_command() {
  const std::string profile = call.has_modem_profile ? profile_hangup_cmd() : std::string();
  const std::string configured = config_text(CFG_HANGUP, kHangupFieldSize);
  if (!profile.empty())
    com_send_raw(profile.c_str());
  else if (!configured.empty())
    com_send_command(configured.c_str());
  else
    com_send_raw("ATH\r");
}

}  // namespace

int place_call(const char* phone, uint16_t macro_number) {
  if (port.line_failed) return 0;  // said when it was opened; no dial can reach anybody
  const std::string number = phone;
  dialed_number.area_code = number.substr(0, 3);
  dialed_number.local_number = from_fifth(number);
  int result = 0;
  if (macro_number != 0) {
    const std::string path = networks.current_net_dir + "M" + std::to_string(macro_number) + ".NET";
    if (dos_file_exists(path)) result = run_modem_macro(path);
  } else {
    result = modem_dial(phone, 1);
  }
  // A macro may have changed the parity; it must not outlive the attempt.
  com_set_parity('N');
  return result;
}

std::string dial_command(const char* phone, int local_rules) {
  // Prefix, "1-" and number are cut where they would leave no room for the
  // carriage return and NUL: the modem must still get the end of the command.
  return cut_text(dial_prefix() + number_to_dial(phone, local_rules), kDialCommandSize - 2);
}

void send_dial_command(const char* phone, int local_rules) {
  call.carrier_lost = 0;
  const std::string command = dial_command(phone, local_rules);
  con_printf("Dialing: '%s{', 'H' to abort.\n", command.c_str());
  com_send_raw((command + "\r").c_str());
}

int modem_dial(const char* phone, int local_rules) {
  call.connect_description.clear();
  uint16_t speed = 0;
  std::string connect_text;
  send_dial_command(phone, local_rules);
  com_purge_input();  // the command's echo is no answer
  const double start = time_now();
  if (call.has_modem_profile)
    wait_with_profile(&speed, &connect_text);
  else
    wait_with_tables(start, &speed, &connect_text);
  delay_seconds(1.0);
  if (speed != 0) {
    if (connect_text.empty())
      con_puts("Connected.\n");
    else
      con_printf("Connected at %s.\n", connect_text.c_str());
    call.connect_speed = speed;
    call.connect_time = time_now();
    return 1;
  }
  if (call.connect_description.empty())
    con_puts("No connection.\n");
  else
    con_printf("No connection (%s).\n", call.connect_description.c_str());
  return 0;
}

void modem_read_line(char* buffer, double timeout, int key_abort) {
  const double start = time_now();
  size_t count = 0;
  for (;;) {
    uint8_t c = com_get_char();
    bool key_taken = false;
    if (key_abort && key_waiting()) {
      key_taken = true;
      const int key = read_key();
      if (key == 'H' || key == 'h') {
        buffer[0] = kAbortMarker;
        count = 1;
        c = '\r';
      }
    }
    if (!key_taken && c == 0) wait_for_input(timeout - std::fabs(time_now() - start));
    // Control characters and bytes 80h-FFh are line noise to this reader.
    if (c >= 0x20 && c < 0x80) buffer[count++] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (c == '\r' || std::fabs(time_now() - start) >= timeout || count >= kLineMax) break;
  }
  buffer[count] = '\0';
}

uint16_t modem_wait_connect(double timeout, int key_abort) {
  const double start = time_now();
  call.modem_result_kind = RESULT_NONE;
  bool aborted = false;
  while (call.modem_result_kind == RESULT_NONE && seconds_since(start) < timeout && !aborted) {
    char line[kModemLineSize];
    modem_read_line(line, timeout - seconds_since(start), key_abort);
    if (is_abort_marker(line))
      aborted = true;
    else if (line[0] != '\0')
      match_modem_result(line);
  }
  if (aborted) {
    // DTR low tells the modem to give up; carriage returns wake one that
    // ignores it, until it answers or the time is up. DTR stays low.
    com_set_dtr(0);
    while (seconds_since(start) < timeout && !com_char_ready()) {
      wait_ticks(kAbortReturnTicks);
      com_put_char('\r');
    }
    com_purge_input();
  }
  return call.modem_result_kind;
}

bool line_has_modem(const char* line) {
  if (!line) return true;
  for (const char* kind : {"tcp:", "telnet:", "modem:"})
    if (strncmp(line, kind, strlen(kind)) == 0) return false;
  return true;
}

bool port_line_has_modem() {
  const std::string name = "QUOR_COM" + std::to_string(port.com_port_index + 1u);
  // A socket handed in as fd: (a door's connection) has no modem either.
  return line_has_modem(getenv(name.c_str())) && !line_is_socket();
}

void modem_hangup() {
  com_set_dtr(0);
  // A modem is given a moment to notice DTR and let the line go; a line
  // without one is gone as soon as it is dropped.
  if (port_line_has_modem()) delay_seconds(0.3);
  if (com_carrier()) {
    // The modem ignores DTR: escape to command mode and ask it to hang up.
    com_set_dtr(1);
    for (int attempt = 0; attempt < 2 && com_carrier(); ++attempt) {
      delay_seconds(1.5);
      com_send_command("\x01\x01\x01");
      delay_seconds(3.0);
      send_hangup_command();
      delay_seconds(0.3);
    }
  }
  call.carrier_lost = 1;
  if (call.carrier_lost_time < 0) call.carrier_lost_time = time_now();
}
