/*
 * Runs a dialing script. run_modem_macro reads the file whole, then takes one statement at a time
 * from the text and carries it out before reading the next, until the text ends or a flag in
 * macro_state stops it. The handlers report failure through that shared flag, not by a return
 * value, and wait_for_string can raise the failure or the success flag while it watches the
 * incoming text.
 */
#include "line/modem_macro.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>

#include "line/dialer.h"
#include "line/line_launch.h"
#include "line/received_text.h"
#include "line/serial_port.h"
#include "netfiles/config_records.h"
#include "netfiles/shared_file.h"
#include "os/c_convert.h"
#include "os/console.h"
#include "os/exit.h"
#include "os/line_driver.h"
#include "os/timing.h"
#include "state/call_state.h"

MacroState macro_state;

namespace {

MacroState& ms = macro_state;

// What belongs to one run only.
struct MacroRun {
  bool debug = false;
};

// A tab is not in this set, so DEBUG, a tab and SEND read as one unknown keyword.
bool is_separator(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\0'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The macro file, at most kMacroFileMax bytes of it. False (with a console
// line) when it cannot be read.
bool read_macro_file(const std::string& path, std::string& text) {
  const int fd = plain_open(path);
  if (fd < 0) {
    con_printf("\nCannot open %s\n", path.c_str());
    return false;
  }
  const long length = dos_length(fd);
  const size_t wanted = length < 0 ? 0 : std::min(static_cast<size_t>(length), kMacroFileMax);
  try {
    text.assign(wanted, '\0');
  } catch (const std::bad_alloc&) {
    close_guard(fd);
    con_puts("\nNot enough memory");
    return false;
  }
  const long got = dos_read(fd, text.data(), wanted);
  close_guard(fd);
  if (got < 0) {
    con_printf("\nCannot read %s\n", path.c_str());
    return false;
  }
  // A read may bring fewer bytes than asked for; without this cut the text would end in filler
  // NULs.
  text.resize(static_cast<size_t>(got));
  return true;
}

// ---- The statements ----

void dial_number(const std::string& arg, MacroRun&) {
  if (!modem_dial(arg.c_str(), 0)) ms.macro_failed = 1;
}

void send_text(const std::string& arg, MacroRun& run) {
  if (run.debug) con_printf("Sending: '%s'\n", arg.c_str());
  com_send_command(arg.c_str());
}

void set_timeout(const std::string& arg, MacroRun& run) {
  double seconds = macro_number(arg);
  if (!(seconds >= 2.0)) seconds = 2.0;  // also a text that reads as no number at all
  call.script_timeout = seconds;
  if (run.debug) con_printf("Timeout now: %7.2f\n", call.script_timeout);
}

void set_baud(const std::string& arg, MacroRun& run) {
  // The cut to 16 bits comes before the check: 115200 becomes 49664, and 76800 becomes 11264,
  // which leaves 164 over a multiple of 300 and is refused. An empty argument gives 0, which
  // passes.
  const uint16_t speed = static_cast<uint16_t>(c_atol(arg.c_str()));
  // 49664 is 115200 cut to 16 bits, as the port holds it.
  if (speed % 300 != 0 && speed != 49664) return;
  if (run.debug) con_printf("Baud rate  now: %u\n", speed);
  com_set_speed(speed);
}

void wait_seconds(const std::string& arg, MacroRun& run) {
  // Single precision, as the statement always had; a number beyond its
  // range is no number either.
  float seconds = static_cast<float>(macro_number(arg));
  if (!std::isfinite(seconds)) seconds = 0;
  if (run.debug) con_printf("Waiting %.0f seconds\n", seconds);
  delay_seconds(seconds);
}

void wait_for(const std::string& arg, MacroRun& run) {
  if (run.debug) con_printf("Waiting for: '%s'\n", arg.c_str());
  if (!wait_for_string(arg.c_str(), call.script_timeout)) ms.macro_failed = 1;
}

// An empty argument switches this watch off, since wait_for_string skips an empty text.
void set_success(const std::string& arg, MacroRun& run) {
  ms.success_string = arg;
  if (run.debug) con_printf("Success string now '%s'\n", arg.c_str());
}

void set_failure(const std::string& arg, MacroRun& run) {
  ms.failure_string = arg;
  if (run.debug) con_printf("Failure string now '%s'\n", arg.c_str());
}

void set_prefix(const std::string& arg, MacroRun&) { set_config_dial_prefix(arg); }

void set_parity(const std::string& arg, MacroRun& run) {
  // The first letter decides, in upper case only: "Odd" sets O, "e" changes nothing.
  const char letter = arg.empty() ? '\0' : arg[0];
  if (letter != 'E' && letter != 'O' && letter != 'N') return;
  if (run.debug) con_printf("Parity now '%c'\n", letter);
  com_set_parity(letter);
}

void debug_on(const std::string&, MacroRun& run) { run.debug = true; }

void connection(const std::string&, MacroRun&) { call.connected_node = call.partner_node; }

void wait_for_or_time(const std::string& arg, MacroRun& run) {
  if (run.debug) con_printf("Waiting for (timeoutcont): '%s'\n", arg.c_str());
  // While this is set, wait_for_string reports a plain timeout as found; it must be cleared again,
  // or a later WAITFOR could no longer fail by running out of time.
  ms.timeoutcont_mode = 1;
  const int found = wait_for_string(arg.c_str(), call.script_timeout);
  ms.timeoutcont_mode = 0;
  if (!found) ms.macro_failed = 1;
}

// Storing the code does not fail the macro; it decides what a later failure means, and success
// clears it. 65539 is kept as 3.
void set_errcode(const std::string& arg, MacroRun& run) {
  call.error_code = static_cast<uint16_t>(c_atol(arg.c_str()));
  // Shown as the signed 16-bit number it is printed as on the old system.
  if (run.debug) con_printf("Errcode now: %d\n", static_cast<int16_t>(call.error_code));
}

void run_exec(const std::string& arg, MacroRun&) { exec_command(arg.c_str(), {}); }  // unbounded

struct Statement {
  const char* keyword;
  void (*run)(const std::string& arg, MacroRun& run);
};
const Statement kStatements[] = {
    {"DIAL", dial_number},
    {"SEND", send_text},
    {"TIMEOUT", set_timeout},
    {"SETBAUD", set_baud},
    {"WAIT", wait_seconds},
    {"WAITFOR", wait_for},
    {"SUCCESS", set_success},
    {"FAILURE", set_failure},
    {"PREFIX", set_prefix},
    {"PARITY", set_parity},
    {"DEBUG", debug_on},
    {"CONNECTION", connection},
    {"TIMEOUTCONT", wait_for_or_time},
    {"ERRCODE", set_errcode},
    {"EXEC", run_exec},
};

// A keyword that matches no entry is passed over without a message, and the run goes on.
void run_statement(const MacroStatement& st, MacroRun& run) {
  for (const Statement& s : kStatements)
    if (st.keyword == s.keyword) {
      s.run(st.argument, run);
      return;
    }
}

}  // namespace

std::string expand_macro_argument(const std::string& raw) {
  std::string out;
  // One pass: inserted text is not scanned again, so "%%1" gives "%1". An insertion can overshoot
  // the limit, as 78 letters and an 8-character local number make 86, so the cut at the end is
  // still needed.
  for (size_t i = 0; i < raw.size() && out.size() < kMacroTextMax; ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (++i >= raw.size()) break;  // a percent sign at the end is dropped
    if (raw[i] == '1')
      out += dialed_number.area_code;
    else if (raw[i] == '2')
      out += dialed_number.local_number;
    else if (raw[i] == '%')
      out += '%';
  }
  return cut_text(out, kMacroTextMax);
}

// A call that returns true has moved `pos` by at least one character, so a loop over it ends. Only
// spaces may stand between keyword and quote; after a line break the quote starts a new keyword.
bool next_macro_statement(const std::string& text, size_t& pos, MacroStatement& out) {
  while (pos < text.size() && is_separator(text[pos])) ++pos;
  if (pos >= text.size()) return false;
  out.keyword.clear();
  // A keyword longer than the buffer is read whole and kept cut: it names
  // no statement either way, and its tail is not taken for another keyword.
  for (; pos < text.size() && !is_separator(text[pos]); ++pos)
    if (out.keyword.size() < kMacroTextMax) out.keyword += upper(text[pos]);
  while (pos < text.size() && text[pos] == ' ') ++pos;
  // Cleared even when no quote follows, so a reused `out` cannot carry the argument of the
  // statement before.
  out.argument.clear();
  if (pos < text.size() && text[pos] == '"') {
    const size_t start = pos + 1;
    size_t end = text.find('"', start);
    if (end == std::string::npos) end = text.size();
    // The whole quoted text belongs to this statement, also beyond the cut.
    out.argument = expand_macro_argument(text.substr(start, end - start));
    pos = end < text.size() ? end + 1 : end;
  }
  return true;
}

int run_modem_macro(const std::string& path) {
  con_printf("Running macro: %s\n", path.c_str());
  std::string text;
  // An unreadable file returns before the flags are reset and skips the failure handling below,
  // ERRCODE's part included.
  if (!read_macro_file(path, text)) return 0;
  // Left over from an earlier run, either flag would stop the loop before its first statement.
  ms.macro_failed = 0;
  ms.macro_succeeded = 0;
  MacroRun run;
  size_t pos = 0;
  MacroStatement st;
  while (!ms.macro_failed && !ms.macro_succeeded && next_macro_statement(text, pos, st)) run_statement(st, run);
  // Failure is tested first, so it wins when one wait raised both flags. A macro that simply runs
  // out of statements counts as succeeded, even an empty one.
  if (ms.macro_failed) {
    if (call.error_code != 0) {
      // The failure counts against the partner and ends the dial attempts.
      call.connected_node = call.partner_node;
      call.call_failed = 1;
      if (call.has_identify_text) {
        com_close();
        program_exit(1);
      }
    }
    con_puts("Failed.\n");
    return 0;
  }
  call.error_code = 0;
  con_puts("Succeeded.\n");
  call.connect_time = time_now();
  return 1;
}

int wait_for_string(const char* text, double timeout) {
  std::string pattern = cut_text(text ? text : "", kMacroPatternMax);
  for (char& c : pattern)
    if (c == '{') c = '\r';
  // Forgets what earlier waits took in, so that an old match does not end this one; input not yet
  // taken from the line still counts.
  received_len = 0;
  const double start = time_now();
  int found = 0;
  for (;;) {
    found = received_contains(pattern.c_str());
    // The three texts are looked for in the same pass, before the time is checked, so even a
    // timeout of 0 gets one look.
    if (!ms.success_string.empty() && received_contains(ms.success_string.c_str())) ms.macro_succeeded = 1;
    if (!ms.failure_string.empty() && received_contains(ms.failure_string.c_str())) ms.macro_failed = 1;
    if (found || ms.macro_succeeded || ms.macro_failed || seconds_since(start) >= timeout) break;
    // Hands over only the time left, so that input trickling in does not restart the timeout.
    wait_for_input(timeout - seconds_since(start));
  }
  // A failure text overrides TIMEOUTCONT. When pattern and failure text came together the result
  // is still 1, and macro_failed is what stops the run.
  if (!ms.macro_failed && ms.timeoutcont_mode) found = 1;
  return found || ms.macro_succeeded ? 1 : 0;
}

double macro_number(const std::string& text) {
  // Only the decimal form is taken in; from_chars then reads it the same in
  // every locale and says when it does not fit.
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // The sign is taken off here because from_chars accepts no plus sign.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t start = i;
  size_t digits = 0;
  for (; digit(i); ++i) ++digits;
  if (i < text.size() && text[i] == '.')
    for (++i; digit(i); ++i) ++digits;
  if (digits == 0) return 0;
  // `i` moves over the exponent only when a digit follows, so "1e+" stays 1 rather than failing
  // the full-length check below.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (digit(j))
      for (i = j; digit(i); ++i) {
      }
  }
  double value = 0;
  const std::from_chars_result r = std::from_chars(text.data() + start, text.data() + i, value);
  // "1e999" and "1e-999" are both out of range for from_chars and give 0.
  if (r.ec != std::errc() || r.ptr != text.data() + i || !std::isfinite(value)) return 0;
  return negative ? -value : value;
}
