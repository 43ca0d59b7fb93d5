// The calling side's login: from the partner BBS's logon prompt to the
// partner's copy of this program (NN:, identification, NET_IDENT, NET_RESP,
// start byte). Called by the call driver after the dial.
#pragma once

#include <cstdint>

/// The limits of the three steps, in seconds. Tests shorten them; the
/// program never changes them.
struct CallerLoginTimes {
  double prompt_limit = 16.5;    // step 1: waiting for "NN:"
  double unix_extension = 10.0;  // added to it once a "login:" was answered
  double nudge = 0.5;            // "N " again after this
  double carriage_return = 7.0;  // a lone CR after this
  double ident_limit = 35.0;     // step 2: waiting for NET_IDENT
  double confirm_limit = 35.0;   // step 3: waiting for the start byte
  double resend = 6.0;           // steps 2 and 3: say it again after this
  double start_byte_gap = 0.2;   // how long the partner's other start bytes may lag
};
extern CallerLoginTimes caller_login_times;

/// 1 when the line is ready for the packet exchange, 0 when the handshake
/// failed (the line is then hung up): at once when the line ends or the
/// other side says all its lines are busy (LINK_BUSY_TEXT, "<BUSY>" on the
/// console, partner_busy set). Identify-only mode ends the process.
/// Reads: has_identify_text, identify_text, has_modem_profile, modem_profile (the hang-up), carrier_lost,
/// carrier_lost_time, partner_busy, config, os_clock_offset, port.com_port_index, port.com_extended,
/// port.com_keep_open, the console, the keyboard, the line, the idle loop, the status file, the received text,
/// the waits.
/// Sets: link_stage, carrier_lost, carrier_lost_time, partner_busy, the console, the line, the idle loop,
/// the status file, the received text.
uint16_t caller_handshake();
