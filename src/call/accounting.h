// After the call: the new link password, contact statistics, call minutes,
// the NET.LOG summary line, the operator notice, the network log, and the
// filing of the received packet. Also the date, time and free-space texts
// the logs use.
#pragma once

#include <string>

void account_call();
/// "MM/DD/YY" of today.
std::string date_text();
/// "HH:MM:SS" of time_now().
std::string time_text();
/// Free kilobytes of the file system that holds `dir` (0 when unknown).
float free_kb(const std::string& dir);
