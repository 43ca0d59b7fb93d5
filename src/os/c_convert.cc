#include "os/c_convert.h"

#include <cstdlib>
#include <cstring>

int32_t c_atol(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<uint32_t>(*p++ - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

double c_atof(const char* text) {
  if (!text) return 0.0;
  // strtod honours the locale's decimal point; the program never sets a
  // locale, so this is the C locale's '.'.
  return strtod(text, nullptr);
}

uint32_t c_octal(const char* text) {
  uint32_t value = 0;
  for (const char* p = text; p && *p >= '0' && *p <= '7'; ++p) value = value * 8u + static_cast<uint32_t>(*p - '0');
  return value;
}
