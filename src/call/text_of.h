// printf-style text for the lines the books and the end line are built of.
#pragma once

#include <string>

/// The text `fmt` and its arguments make, cut to 511 bytes (the lines it
/// builds are short; a long path stays readable at its start).
std::string text_of(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
