// A limit that a caller hands a transfer program in an environment variable
// (a byte count or seconds): decimal digits only, so that a typing error is
// refused rather than read as some other limit.
#pragma once

#include <cstdint>

/// The value of a limit's text: `text` null (the variable unset) leaves
/// `out` as it is and gives true; decimal digits only (at most 12 of them,
/// no sign, no blanks) set `out`; anything else gives false and leaves `out`.
bool parse_limit(const char* text, int64_t& out);
