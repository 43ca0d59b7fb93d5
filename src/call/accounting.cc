#include "call/accounting.h"

// Not built yet: the after-call books arrive with the accounting work. Until
// then a call leaves no records behind.

#include <cstdio>

#include "line/timing.h"
#include "os/dos_file.h"
#include "os/os_clock.h"

void account_call() {}

std::string date_text() {
  time_t now = os_time();
  struct tm lt;
  localtime_r(&now, &lt);
  char buf[48];
  snprintf(buf, sizeof buf, "%02d/%02d/%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_year % 100);
  return buf;
}

std::string time_text() {
  double t = time_now();
  int h = static_cast<int>(t / 3600);
  int m = static_cast<int>((t - 3600.0 * h) / 60);
  int s = static_cast<int>(t - 3600.0 * h - 60.0 * m);
  char buf[48];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, s);
  return buf;
}

float free_kb(const std::string& dir) {
  double kb = dos_free_kb(dir);
  return kb < 0 ? 0.0f : static_cast<float>(kb);
}
