// The C library's number conversions as the program relies on them: leading
// blanks, one sign, digits up to the first other character, 0 without digits,
// and 32-bit results that wrap instead of overflowing.
#pragma once

#include <cstdint>

/// atol with a 32-bit result (wraps modulo 2^32, never undefined).
int32_t c_atol(const char* text);
/// atof on the C locale; 0.0 for text without a number.
double c_atof(const char* text);
/// Reads octal digits 0-7 from `text` (no sign, no blanks), 32-bit wrap.
uint32_t c_octal(const char* text);
