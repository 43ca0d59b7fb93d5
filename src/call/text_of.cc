/*
 * Formats into a fixed stack buffer and returns a string copy.
 */
#include "call/text_of.h"

#include <cstdarg>
#include <cstdio>

std::string text_of(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}
