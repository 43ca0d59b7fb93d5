/*
 * Checks and converts the digits in one pass, storing the result last.
 */
#include "os/env_limit.h"

#include <cstring>

bool parse_limit(const char* text, int64_t& out) {
  if (!text) return true;
  const size_t n = strlen(text);
  // Twelve digits stay far below the int64_t maximum.
  if (n == 0 || n > 12) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  out = v;
  return true;
}
