// The 15-letter link passwords the program makes up: one at start-up (so that
// a caller without a callout entry here cannot match it), and a new one when
// a link without a password is first established. Used by call preparation
// and the exchange header.
#pragma once

#include <string>

/// The number of letters in a made-up password.
constexpr size_t kPasswordLetters = 15;

/// 15 capital letters from the kernel's random source. Only when that source
/// cannot be read are they taken from seeded_password(time_of_day, divisor).
std::string make_password(double time_of_day, double divisor);
/// 15 capital letters from a generator seeded with the fraction of
/// `time_of_day` / `divisor` times 10000 (truncated, low 16 bits). Easy to
/// guess: only the fallback of make_password.
std::string seeded_password(double time_of_day, double divisor);
