// The 15-letter link passwords the program makes up: one at start-up, and a
// new one when a link without a password is first established.
#pragma once

#include <string>

/// Seeds the generator from the fraction of `time_of_day` / `divisor` (times
/// 10000, low 16 bits) and returns 15 capital letters.
std::string make_password(double time_of_day, double divisor);
