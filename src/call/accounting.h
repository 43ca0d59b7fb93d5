// After the call: the new link password, contact statistics, call minutes,
// the NET.LOG summary line, the operator notice, the network log, and the
// filing of the received packet. Called once by the call driver after the
// line is released. Also the date and time texts of the logs.
#pragma once

#include <string>

/// Old NET.LOG text kept behind the new line (cut after its last line end).
constexpr long kNetLogKeep = 12288;
/// The column at which the minutes of a NET.LOG line end (or later).
constexpr size_t kMinutesColumn = 63;

/// Reads: call, config, contact_lock, dos_open_calls, networks, os_clock_offset, the console, the keyboard, the line.
/// Sets: carrier_lost_time, bytes_received, contact_lock, dos_open_calls, networks.entries, status, the console,
/// the line, the idle loop.
/// bytes_received (never below 0).
void account_call();
/// "MM/DD/YY" of today.
/// Reads: os_clock_offset.
/// Sets: nothing.
std::string date_text();
/// "HH:MM:SS" of time_now().
/// Reads: os_clock_offset.
/// Sets: nothing.
std::string time_text();
