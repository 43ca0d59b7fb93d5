/*
 * Turns values into text for the status page: two escapers for strings from files or the operating
 * system, and small formatters for sizes, spans and times. Both escapers use escape_into, so
 * markup characters and control bytes come out alike; html_text first asks cp437_utf8, and a byte
 * that has a mapping there skips the escaping. The formatters write into local buffers and share
 * no state.
 */
#include "door/html_text.h"

#include <cstdio>
#include <ctime>

#include "os/console.h"

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

void escape_into(std::string& out, unsigned char c) {
  switch (c) {
    case '&':
      out += "&amp;";
      return;
    case '<':
      out += "&lt;";
      return;
    case '>':
      out += "&gt;";
      return;
    case '"':
      out += "&quot;";
      return;
    case '\'':
      out += "&#39;";
      return;
    default:
      break;
  }
  // c is unsigned, so bytes from 0x80 up do not compare as negative and fall into the control
  // range.
  if (c < 0x20 || c == 0x7F)
    out += kReplacement;
  else
    out += static_cast<char>(c);
}

}  // namespace

std::string html_text(const std::string& cp437) {
  std::string out;
  out.reserve(cp437.size());
  for (unsigned char c : cp437) {
    if (const char* u = cp437_utf8(c))
      out += u;
    else
      escape_into(out, c);
  }
  return out;
}

std::string html_host_text(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_host_text(out, bytes, escape_into);
  return out;
}

std::string size_text(int64_t bytes) {
  char b[32];
  if (bytes < 0) return "-";
  // One decimal up to 10 KB, none from there to 1 MB: 1536 gives "1.5 KB", 20480 gives "20 KB".
  if (bytes < 1024)
    snprintf(b, sizeof b, "%lld B", static_cast<long long>(bytes));
  else if (bytes < 1024 * 1024)
    snprintf(b, sizeof b, bytes < 10 * 1024 ? "%.1f KB" : "%.0f KB", bytes / 1024.0);
  else if (bytes < int64_t{1024} * 1024 * 1024)
    snprintf(b, sizeof b, "%.1f MB", bytes / (1024.0 * 1024));
  else
    snprintf(b, sizeof b, "%.1f GB", bytes / (1024.0 * 1024 * 1024));
  return b;
}

std::string k_text(long k) { return size_text(static_cast<int64_t>(k) * 1024); }

std::string ext_of(int instance) {
  char b[8];
  snprintf(b, sizeof b, "%03d", instance);
  return b;
}

std::string span_text(int64_t s) {
  char b[48];
  if (s < 0) return "-";
  // Hours run on to two days: 90000 s reads "25 h 00 min", 172800 s "2 days".
  if (s < 60)
    snprintf(b, sizeof b, "%lld s", static_cast<long long>(s));
  else if (s < 3600)
    snprintf(b, sizeof b, "%lld min %02lld s", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  else if (s < 86400 * 2)
    snprintf(b, sizeof b, "%lld h %02lld min", static_cast<long long>(s / 3600), static_cast<long long>(s % 3600 / 60));
  else
    snprintf(b, sizeof b, "%lld days", static_cast<long long>(s / 86400));
  return b;
}

std::string local_time_text(int64_t t) {
  if (t <= 0) return "-";
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (!localtime_r(&tt, &tm)) return "-";
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}
