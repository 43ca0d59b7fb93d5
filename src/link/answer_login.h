// The answering side's login: announce this program with NET_IDENT, wait for
// the caller's NET_RESP, give the start signal. Called by the call driver on
// the answering side.
#pragma once

#include <cstdint>

/// The limits of the wait for NET_RESP, in seconds. Tests shorten them; the
/// program never changes them.
struct AnswerLoginTimes {
  double limit = 20.0;  // no NET_RESP after this: hang up
  double resend = 6.0;  // NET_IDENT again after this
};
extern AnswerLoginTimes answer_login_times;

/// 1 when the caller is logged in, 0 when not (the line is then hung up).
/// Reads: has_modem_profile, modem_profile (the hang-up), carrier_lost, carrier_lost_time, config, os_clock_offset,
/// port.com_port_index, the console, the keyboard, the line, the idle loop, the status file, the received text,
/// the waits.
/// Sets: link_stage, carrier_lost, carrier_lost_time, the console, the line, the idle loop, the status file,
/// the received text.
uint16_t answer_handshake();
