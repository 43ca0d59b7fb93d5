#include "line/hayes_command.h"

#include <cstdio>

namespace {

enum ResultCode { R_OK = 0, R_CONNECT = 1, R_NO_CARRIER = 3, R_ERROR = 4, R_BUSY = 7, R_NO_ANSWER = 8 };

struct RateCode {
  uint32_t rate;
  int code;
};
// The numbers V0 gives for CONNECT at a rate; any other rate is plain 1.
constexpr RateCode kRateCodes[] = {{1200, 5},   {2400, 10},  {4800, 11},  {9600, 12},  {7200, 13},
                                   {12000, 14}, {14400, 15}, {19200, 16}, {38400, 17}, {57600, 18}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void say(HayesModemState& m, int code, const std::string& text, HayesOutput* out) {
  if (m.quiet) return;
  const char cr = static_cast<char>(m.s[3]), lf = static_cast<char>(m.s[4]);
  if (m.verbose)
    out->to_program += std::string{cr, lf} + text + std::string{cr, lf};
  else
    out->to_program += std::to_string(code) + cr;
}

void say_connect(HayesModemState& m, HayesOutput* out) {
  if (m.result_set == 0) {
    say(m, R_CONNECT, "CONNECT", out);
    return;
  }
  int code = R_CONNECT;
  for (const RateCode& r : kRateCodes)
    if (r.rate == m.connect_rate) code = r.code;
  say(m, code, "CONNECT " + std::to_string(m.connect_rate), out);
}

// A number after a command letter: -1 when there are no digits.
long take_number(const std::string& up, size_t& i) {
  if (i >= up.size() || !is_digit(up[i])) return -1;
  long n = 0;
  while (i < up.size() && is_digit(up[i])) {
    if (n < 100000) n = n * 10 + (up[i] - '0');
    ++i;
  }
  return n;
}

void end_call(HayesModemState& m, HayesOutput* out) {
  if (hayes_in_call(m)) out->actions.push_back({HAYES_HANG_UP, ""});
  m.mode = HAYES_COMMAND;
  m.escape_count = 0;
}

std::string trim(const std::string& text) {
  size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(' ') - b + 1);
}

// One command line being carried out: its text as typed (the dial string
// keeps its case) and in capitals, where the next command starts, and the
// answer lines of ATI and ATSn? that go before the final result. Those lines
// end with S3 and S4 as they were when the line came.
struct CommandLine {
  CommandLine(const std::string& text, const HayesModemState& m)
      : line(text), cr(static_cast<char>(m.s[3])), lf(static_cast<char>(m.s[4])) {
    for (char c : text) up += upper(c);
  }
  const std::string& line;
  std::string up;
  size_t i = 0;
  std::string info;
  char cr, lf;
};

// How one command of a line went: on to the next, the line answered already
// (by D, O or A), or an error that stops it.
enum CommandStep { STEP_NEXT, STEP_ANSWERED, STEP_ERROR };

void info_line(const HayesModemState& m, CommandLine& cl, const std::string& text) {
  const std::string end{cl.cr, cl.lf};
  cl.info += m.verbose ? end + text + end : text + end;
}

// The answer lines gathered so far, then the line's result.
void answer_line(HayesModemState& m, CommandLine& cl, int code, const std::string& text, HayesOutput* out) {
  out->to_program += cl.info;
  say(m, code, text, out);
}

// D: the rest of the line is the number (after a T or P), and the dial is
// out; an error while a call is up.
CommandStep dial(HayesModemState& m, CommandLine& cl, HayesOutput* out) {
  if (hayes_in_call(m)) {
    say(m, R_ERROR, "ERROR", out);
    return STEP_ANSWERED;
  }
  std::string number = trim(cl.line.substr(cl.i));
  if (!number.empty() && (upper(number[0]) == 'T' || upper(number[0]) == 'P')) number = trim(number.substr(1));
  out->to_program += cl.info;
  m.mode = HAYES_DIALING;
  out->actions.push_back({HAYES_DIAL, number});
  return STEP_ANSWERED;
}

// An extended command (+...): skipped up to and with its ';'.
void skip_extended(CommandLine& cl) {
  while (cl.i < cl.up.size() && cl.up[cl.i] != ';') ++cl.i;
  if (cl.i < cl.up.size()) ++cl.i;
}

// &x, \x or %x with a number: a letter must follow; only &F does something.
bool prefixed_command(HayesModemState& m, char prefix, CommandLine& cl) {
  const bool ok = cl.i < cl.up.size() && cl.up[cl.i] >= 'A' && cl.up[cl.i] <= 'Z';
  const char what = ok ? cl.up[cl.i++] : 0;
  take_number(cl.up, cl.i);
  if (ok && prefix == '&' && what == 'F') hayes_reset(m);
  return ok;
}

// Sn, Sn=v (no value: 0) or Sn?: a register number and a value in range.
bool register_command(HayesModemState& m, CommandLine& cl) {
  const long n = take_number(cl.up, cl.i);
  bool ok = n >= 0 && n < static_cast<long>(kHayesRegisters);
  if (ok && cl.i < cl.up.size() && cl.up[cl.i] == '=') {
    ++cl.i;
    long v = take_number(cl.up, cl.i);
    if (v < 0) v = 0;
    ok = v <= 255;
    if (ok) m.s[n] = static_cast<uint8_t>(v);
  } else if (ok && cl.i < cl.up.size() && cl.up[cl.i] == '?') {
    ++cl.i;
    char text[8];
    snprintf(text, sizeof text, "%03u", m.s[n]);
    info_line(m, cl, text);
  }
  return ok;
}

// O: back on line when a call is up, else NO CARRIER.
CommandStep go_online(HayesModemState& m, CommandLine& cl, HayesOutput* out) {
  out->to_program += cl.info;
  if (!hayes_in_call(m)) {
    say(m, R_NO_CARRIER, "NO CARRIER", out);
    return STEP_ANSWERED;
  }
  m.mode = HAYES_ONLINE;
  m.escape_count = 0;
  say_connect(m, out);
  return STEP_ANSWERED;
}

// A command letter with its number (-1: none).
CommandStep letter_command(HayesModemState& m, char c, CommandLine& cl, HayesOutput* out) {
  const long n = take_number(cl.up, cl.i);
  bool ok = true;
  switch (c) {
    case 'E':
    case 'Q':
    case 'V':
      ok = n <= 1;
      if (ok) (c == 'E' ? m.echo : c == 'Q' ? m.quiet : m.verbose) = n == 1;
      break;
    case 'X':
      ok = n <= 7;
      if (ok) m.result_set = n < 0 ? 0 : static_cast<int>(n);
      break;
    case 'H':
      ok = n <= 1;
      if (ok && n <= 0) end_call(m, out);
      break;
    case 'Z':
      end_call(m, out);
      hayes_reset(m);
      break;
    case 'I':
      info_line(m, cl, kHayesIdentity);
      break;
    case 'O':
      return go_online(m, cl, out);
    case 'A':  // nobody rings this modem
      answer_line(m, cl, R_NO_CARRIER, "NO CARRIER", out);
      return STEP_ANSWERED;
    case 'B':
    case 'C':
    case 'L':
    case 'M':
    case 'N':
    case 'P':
    case 'T':
    case 'W':
    case 'Y':
      break;
    default:
      ok = false;
  }
  return ok ? STEP_NEXT : STEP_ERROR;
}

CommandStep one_command(HayesModemState& m, char c, CommandLine& cl, HayesOutput* out) {
  if (c == 'D') return dial(m, cl, out);
  if (c == '+') {  // an extended command: nothing here
    skip_extended(cl);
    return STEP_NEXT;
  }
  if (c == '&' || c == '\\' || c == '%') return prefixed_command(m, c, cl) ? STEP_NEXT : STEP_ERROR;
  if (c == 'S') return register_command(m, cl) ? STEP_NEXT : STEP_ERROR;
  return letter_command(m, c, cl, out);
}

// One command line, the text after AT. Commands take effect one by one; an
// error stops the line there.
void execute(HayesModemState& m, const std::string& line, HayesOutput* out) {
  CommandLine cl(line, m);
  while (cl.i < cl.up.size()) {
    const char c = cl.up[cl.i++];
    if (c == ' ') continue;
    const CommandStep step = one_command(m, c, cl, out);
    if (step == STEP_ANSWERED) return;
    if (step == STEP_ERROR) {
      answer_line(m, cl, R_ERROR, "ERROR", out);
      return;
    }
  }
  answer_line(m, cl, R_OK, "OK", out);
}

void command_byte(HayesModemState& m, char b, HayesOutput* out) {
  if (m.echo) out->to_program += b;
  const char up = upper(b);
  if (m.hunt == 0) {
    if (up == 'A') {
      m.hunt = 1;
      m.command.assign(1, b);
    }
  } else if (m.hunt == 1) {
    if (up == 'T') {
      m.hunt = 2;
      m.command += b;
    } else if (up == 'A') {
      m.command.assign(1, b);
    } else {
      m.hunt = 0;
    }
  } else if (b == static_cast<char>(m.s[3])) {
    m.hunt = 0;
    std::string line;
    line.swap(m.command);
    out->commands.push_back(line);
    if (line.size() > kHayesCommandMax + 2)
      say(m, R_ERROR, "ERROR", out);
    else
      execute(m, line.substr(2), out);
  } else if (b == static_cast<char>(m.s[5])) {
    if (m.command.size() > 2) m.command.pop_back();
  } else if (static_cast<unsigned char>(b) >= 0x20 && static_cast<unsigned char>(b) < 0x7F &&
             m.command.size() <= kHayesCommandMax + 2) {
    m.command += b;  // one more than fits marks the line as too long
  }
}

// A byte of data. Three escape characters with silence before them start the
// escape; the silence after them completes it (on the timer), so the
// characters inside data never take the modem off line.
void data_byte(HayesModemState& m, char b, double now, HayesOutput* out) {
  const double guard = m.s[12] / 50.0;
  if (m.s[2] <= 127 && b == static_cast<char>(m.s[2])) {
    if (m.escape_count == 0)
      m.escape_count = now - m.last_byte >= guard ? 1 : 0;
    else if (m.escape_count < 3 && (guard <= 0 || now - m.escape_last < guard))
      m.escape_count++;
    else
      m.escape_count = 0;
    if (m.escape_count > 0) m.escape_last = now;
  } else {
    m.escape_count = 0;
  }
  m.last_byte = now;
  out->to_far += b;
  if (m.escape_count == 3 && m.s[12] == 0) hayes_timer(m, now, out);  // no guard time: at once
}

}  // namespace

void hayes_reset(HayesModemState& m) {
  m.echo = m.reset_echo;
  m.verbose = true;
  m.quiet = false;
  m.result_set = 4;
  for (uint8_t& r : m.s) r = 0;
  m.s[2] = 0x01;  // escape character: what the program's hang-up sends
  m.s[3] = '\r';
  m.s[4] = '\n';
  m.s[5] = 8;
  m.s[6] = 2;
  m.s[7] = 30;  // seconds to wait for the far side, inside the program's 45
  m.s[8] = 2;
  m.s[9] = 6;
  m.s[10] = 14;
  m.s[11] = 95;
  m.s[12] = 50;  // escape guard time: one second
}

void hayes_from_program(HayesModemState& m, const uint8_t* data, size_t n, double now, HayesOutput* out) {
  hayes_timer(m, now, out);
  for (size_t i = 0; i < n; ++i) {
    const char b = static_cast<char>(data[i]);
    switch (m.mode) {
      case HAYES_DIALING:
        if (b == '\n') break;
        out->actions.push_back({HAYES_ABORT_DIAL, ""});
        m.mode = HAYES_COMMAND;
        say(m, R_NO_CARRIER, "NO CARRIER", out);
        break;
      case HAYES_ONLINE:
        data_byte(m, b, now, out);
        break;
      default:
        command_byte(m, b, out);
    }
  }
}

void hayes_timer(HayesModemState& m, double now, HayesOutput* out) {
  if (m.mode == HAYES_ONLINE && m.escape_count == 3 && now - m.escape_last >= m.s[12] / 50.0) {
    m.mode = HAYES_ESCAPED;
    m.escape_count = 0;
    m.hunt = 0;
    say(m, R_OK, "OK", out);
  }
}

double hayes_next_timer(const HayesModemState& m) {
  if (m.mode == HAYES_ONLINE && m.escape_count == 3) return m.escape_last + m.s[12] / 50.0;
  return 1e300;
}

void hayes_answer(HayesModemState& m, int code, const std::string& text, bool on_line, HayesOutput* out) {
  if (m.mode != HAYES_DIALING) return;
  m.mode = on_line ? HAYES_ONLINE : HAYES_COMMAND;
  m.escape_count = 0;
  m.last_byte = -1e9;
  say(m, code, text, out);
}

void hayes_call_result(HayesModemState& m, HayesCallOutcome outcome, HayesOutput* out) {
  if (m.mode != HAYES_DIALING) return;
  m.mode = HAYES_COMMAND;
  switch (outcome) {
    case CALL_CONNECTED:
      m.mode = HAYES_ONLINE;
      m.escape_count = 0;
      m.last_byte = -1e9;
      say_connect(m, out);
      break;
    case CALL_REFUSED:
      if (m.result_set == 0)
        say(m, R_NO_CARRIER, "NO CARRIER", out);
      else
        say(m, R_BUSY, "BUSY", out);
      break;
    case CALL_TIMED_OUT:
      if (m.result_set == 0)
        say(m, R_NO_CARRIER, "NO CARRIER", out);
      else
        say(m, R_NO_ANSWER, "NO ANSWER", out);
      break;
    case CALL_FAILED:
      say(m, R_NO_CARRIER, "NO CARRIER", out);
      break;
  }
}

void hayes_far_closed(HayesModemState& m, HayesOutput* out) {
  if (!hayes_in_call(m)) return;
  m.mode = HAYES_COMMAND;
  m.escape_count = 0;
  m.hunt = 0;
  say(m, R_NO_CARRIER, "NO CARRIER", out);
}

void hayes_dtr_low(HayesModemState& m, HayesOutput* out) {
  if (m.mode == HAYES_DIALING) {
    out->actions.push_back({HAYES_ABORT_DIAL, ""});
    m.mode = HAYES_COMMAND;
  }
  end_call(m, out);
  m.hunt = 0;
}

bool hayes_in_call(const HayesModemState& m) { return m.mode == HAYES_ONLINE || m.mode == HAYES_ESCAPED; }
