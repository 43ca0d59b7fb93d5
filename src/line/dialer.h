// Reaching the partner on the calling side: the dial command (prefix and the
// long-distance rule), reading the modem's answer lines, deciding whether and
// at what speed a connection was made, and hanging the line up.
#pragma once

#include <cstdint>

/// One call attempt: dials `phone`, or runs macro file M<n>.NET when
/// `macro_number` is not 0. 1 when connected.
int place_call(const char* phone, uint16_t macro_number);
int modem_dial(const char* phone, int local_rules);
void send_dial_command(const char* phone, int local_rules);
/// One modem line (at most 41 characters, upper case) into `buffer` (42 bytes).
void modem_read_line(char* buffer, double timeout, int key_abort);
uint16_t modem_wait_connect(double timeout, int key_abort);
void modem_hangup();
/// How long the modem is given to report a connection.
extern double dial_timeout_seconds;
