// Modem macro files (M<n>.NET): small scripts of statements that send text,
// wait for text, dial, change line settings or run a program, used instead of
// a plain dial for partners that need it. Run by place_call; EXEC runs its
// program through line/line_launch.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// What a run of a macro leaves behind. The success and failure texts outlive
/// a run: a later macro in the same process watches for them until it sets
/// new ones. Tests reset it with `macro_state = {}`.
struct MacroState {
  std::string success_string;
  std::string failure_string;
  uint16_t macro_failed = 0;
  uint16_t macro_succeeded = 0;
  uint16_t timeoutcont_mode = 0;  // set only while a TIMEOUTCONT waits
};
extern MacroState macro_state;

/// A keyword and an expanded argument keep at most this many characters.
constexpr size_t kMacroTextMax = 81;
/// Only this much of a macro file is read.
constexpr size_t kMacroFileMax = 65535;
/// WAITFOR and TIMEOUTCONT look for at most this many characters.
constexpr size_t kMacroPatternMax = 80;

/// Runs the macro file at `path`; 1 when it succeeded (connected).
/// Reads: calling_out, partner_node, has_identify_text, modem_flags, hardware_flow, has_modem_profile, modem_profile,
/// has_results_table, results_table, results_table_count, error_code, connect_description, script_timeout,
/// modem_result_kind, reported_speed, partner_flags, config, dialed_number, dos_open_calls, instance_override,
/// macro_state, os_clock_offset, port, the console, the keyboard, the line, the idle loop, the status file,
/// the received text, the waits.
/// Sets: connected_node, connect_speed, port_speed, modem_flags, hardware_flow, call_result, error_code, carrier_lost,
/// connect_time, connect_description, call_failed, script_timeout, modem_result_kind, reported_speed, dos_open_calls,
/// macro_state, port, the console, the keyboard, the line, the idle loop, the status file, the received text.
int run_modem_macro(const std::string& path);
/// Waits until `text` (or the success/failure text) arrives; 1 when found.
/// Reads: macro_state, os_clock_offset, port.com_port_index, the console, the keyboard, the line, the idle loop,
/// the status file, the received text.
/// Sets: macro_state.macro_failed, macro_state.macro_succeeded, the console, the line, the idle loop, the status file,
/// the received text.
int wait_for_string(const char* text, double timeout);

/// A quoted macro argument with the percent escapes replaced: %1 the area
/// code and %2 the local number of the number being called, %% one percent
/// sign; any other character after a percent sign goes with it, and so does
/// a percent sign at the end. Cut to kMacroTextMax characters.
/// Reads: dialed_number.
/// Sets: nothing.
std::string expand_macro_argument(const std::string& raw);

/// One statement as the reader finds it.
struct MacroStatement {
  std::string keyword;   // upper case
  std::string argument;  // expanded
};
/// Reads the next statement of `text` from `pos` (moved past it); false at
/// the end of the text.
/// Reads: dialed_number.
/// Sets: nothing.
bool next_macro_statement(const std::string& text, size_t& pos, MacroStatement& out);

/// A number of TIMEOUT and WAIT: decimal only, as far as it goes (blanks,
/// one sign, digits with one decimal point, an exponent when digits follow
/// its letter). 0 for text without one, and for hexadecimal, "inf", "nan"
/// and a number too large for a double, so that no argument makes a wait
/// endless by surprise.
double macro_number(const std::string& text);
