/*
 * Runs the answering login as one polling loop with two clocks, one for the whole wait and one for
 * resends; afterwards call.carrier_lost alone decides the result.
 */
#include "link/answer_login.h"

#include <algorithm>

#include "line/dialer.h"
#include "line/received_text.h"
#include "line/serial_port.h"
#include "link/link_strings.h"
#include "os/console.h"
#include "os/timing.h"
#include "state/call_state.h"

AnswerLoginTimes answer_login_times;

uint16_t answer_handshake() {
  com_send_raw(NET_IDENT);
  con_puts("Waiting for NET_RESP... ");
  double overall = time_now(), resend = overall;
  // Empties the received text so that an old NET_RESP can't match.
  received_len = 0;
  bool timed_out = false;
  while (!call.carrier_lost) {
    check_carrier();
    if (seconds_since(overall) > answer_login_times.limit) {
      // A timeout counts as a lost carrier, so both failures share the hang-up below.
      call.carrier_lost = 1;
      con_puts("<TIMEOUT>\n");
      timed_out = true;
      break;
    }
    if (seconds_since(resend) > answer_login_times.resend) {
      com_send_raw(NET_IDENT);
      resend = time_now();
    }
    if (received_contains(NET_RESP)) {
      con_puts("Got it.\n");
      com_send_raw(LINK_START_BYTES);
      call.link_stage = LINK_ON;
      break;
    }
    // Sleeps until the nearer deadline: with 20 and 6, 5 s in, min(15, 1) gives 1 s.
    wait_for_input(
        std::min(seconds_left(overall, answer_login_times.limit), seconds_left(resend, answer_login_times.resend)));
  }
  if (call.carrier_lost) {
    if (!timed_out) con_puts("<HANGUP>\n");
    con_puts("No connection.  Hanging up.\n");
    modem_hangup();
    return 0;
  }
  con_puts("(connected)\n\n");
  return 1;
}
