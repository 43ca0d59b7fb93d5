#include "link/caller_login.h"

#include <algorithm>
#include <string>

#include "line/dialer.h"
#include "line/received_text.h"
#include "line/serial_port.h"
#include "link/link_strings.h"
#include "os/console.h"
#include "os/exit.h"
#include "os/timing.h"
#include "state/call_state.h"

CallerLoginTimes caller_login_times;

namespace {

double since(double start) { return seconds_since(start); }

// True when no wait of the login can bring the partner any more: the line
// has ended, or the other side has said that all its lines are busy (the
// line is then taken as lost). Looked at after each read and before each
// wait: a wait on a line that has ended blocks for its whole time, and the
// resends would go into a closed connection.
bool partner_gone() {
  if (received_contains(LINK_BUSY_TEXT)) {
    call.partner_busy = 1;  // the console and the call's end line say so
    call.carrier_lost = 1;
  }
  check_carrier();
  return call.carrier_lost != 0;
}

// Step 1: nudges the BBS until it shows its logon prompt, answering a UNIX
// login prompt on the way. A timeout here is not a failure: the program
// identifies itself blindly in step 2.
void wait_for_logon_prompt() {
  const CallerLoginTimes& t = caller_login_times;
  call.link_stage = LINK_CONNECTED;
  con_puts("Waiting for NN:... ");
  double overall = time_now(), nudge = overall, cr = overall;
  com_send_raw(LINK_NUDGE);
  received_len = 0;
  bool unix_answered = false;
  while (!call.carrier_lost) {
    check_carrier();
    if (since(overall) > t.prompt_limit) {
      con_puts("<TIMEOUT>\n");
      return;
    }
    if (since(nudge) > t.nudge) {
      com_send_raw(LINK_NUDGE);
      nudge = time_now();
    }
    if (since(cr) > t.carriage_return) {
      com_send_raw("\r");
      cr = time_now();
    }
    if (received_contains(LINK_LOGON_PROMPT)) {
      con_puts("Got it.\n");
      return;
    }
    if (!unix_answered && received_contains(LINK_UNIX_PROMPT)) {
      con_puts("Got login: prompt (UNIX).\n");
      com_send_raw(LINK_UNIX_ANSWER);
      unix_answered = true;
      overall += t.unix_extension;
    }
    if (partner_gone()) return;
    wait_for_input(std::min(
        {seconds_left(overall, t.prompt_limit), seconds_left(nudge, t.nudge), seconds_left(cr, t.carriage_return)}));
  }
}

// Identify-only mode: type the command line's text (if any) and leave.
[[noreturn]] void identify_and_exit(const std::string& ident) {
  if (!call.identify_text.empty()) {
    con_printf("Identifying with '%s'\n", call.identify_text.c_str());
    com_send_raw(ident.c_str());
    wait_ticks(3);
  }
  com_close();
  program_exit(0);
}

// Step 2: identifies until the partner's program announces itself. 1 when
// it did.
int wait_for_net_ident(const std::string& ident) {
  const CallerLoginTimes& t = caller_login_times;
  call.link_stage = LINK_GOT_PROMPT;
  con_puts("Waiting for NET_IDENT... ");
  double overall = time_now(), resend = overall;
  com_send_raw(ident.c_str());
  received_len = 0;
  bool timed_out = false;
  while (!call.carrier_lost) {
    check_carrier();
    if (since(overall) > t.ident_limit) {
      call.carrier_lost = 1;
      con_puts("<TIMEOUT>\n");
      timed_out = true;
      break;
    }
    if (since(resend) > t.resend) {
      com_send_raw(ident.c_str());
      resend = time_now();
    }
    if (received_contains(NET_IDENT)) {
      con_puts("Got it.\n");
      break;
    }
    if (partner_gone()) break;
    wait_for_input(std::min(seconds_left(overall, t.ident_limit), seconds_left(resend, t.resend)));
  }
  if (!call.carrier_lost) return 1;
  con_puts(timed_out ? "(Giving up...)\n" : call.partner_busy ? "<BUSY>\n" : "<HANGUP>\n");
  return 0;
}

// The partner gives its start byte three times and one was enough. The
// others would arrive while the header waits for its ACK and count as
// errors there, so they are taken off the line here. A line gone meanwhile
// is left for the header exchange to notice, as it would be without this.
void drop_other_start_bytes() {
  double start = time_now();
  int dropped = 0;
  while (dropped < 2 && since(start) <= caller_login_times.start_byte_gap) {
    if (!com_char_ready()) {
      if (!com_carrier()) return;
      wait_for_input(seconds_left(start, caller_login_times.start_byte_gap));
      continue;
    }
    if (com_get_char() != LINK_START_BYTE) return;
    ++dropped;
  }
}

// Step 3: answers NET_IDENT until the start byte comes. 1 when it came.
int wait_for_start_byte() {
  const CallerLoginTimes& t = caller_login_times;
  call.link_stage = LINK_GOT_IDENT;
  con_puts("Waiting for confirmation... ");
  com_send_raw(NET_RESP);
  double overall = time_now(), resend = overall;
  while (!call.carrier_lost) {
    check_carrier();
    if (since(overall) > t.confirm_limit) {
      call.carrier_lost = 1;
      con_puts("<TIMEOUT>\n");
      break;
    }
    if (since(resend) > t.resend) {
      com_send_raw(NET_RESP);
      resend = time_now();
    }
    if (com_char_ready()) {
      if (com_get_char() == LINK_START_BYTE) {
        con_puts("Got it.\n");
        call.link_stage = LINK_ON;
        drop_other_start_bytes();
        break;
      }
      continue;  // anything before the start byte is dropped
    }
    check_carrier();  // the bytes read may have been the last: a wait on an ended line is a long one
    if (call.carrier_lost) break;
    wait_for_input(std::min(seconds_left(overall, t.confirm_limit), seconds_left(resend, t.resend)));
  }
  return call.carrier_lost ? 0 : 1;
}

uint16_t fail() {
  con_puts("\nCouldn't access Network account.  Disconnecting.\n");
  modem_hangup();
  return 0;
}

}  // namespace

uint16_t caller_handshake() {
  call.partner_busy = 0;
  wait_for_logon_prompt();
  std::string ident = link_ident_string(call.has_identify_text ? call.identify_text : LINK_IDENT_TEXT);
  if (call.has_identify_text) identify_and_exit(ident);
  if (call.carrier_lost) {
    con_puts(call.partner_busy ? "<BUSY>\n" : "<HANGUP>\n");
    return fail();
  }
  if (!wait_for_net_ident(ident) || !wait_for_start_byte()) return fail();
  con_puts("(connected)\n\n");
  return 1;
}
