/*
 * Appends text to the log of the current call through one handle, opened on demand and kept
 * between writes until a null text closes it.
 */
#include "call/network_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "call/call_state.h"
#include "netfiles/shared_file.h"

namespace {
// -1 means closed, so the next write opens the log.
int log_handle = -1;
}

void network_log_write(const char* text) {
  if (!text) {
    log_handle = close_guard(log_handle);
    return;
  }
  if (log_handle == -1) {
    int h = excl_open(call.network_log_path, DOS_CREAT);
    if (h < 0) return;  // dropped; the next write tries again
    log_handle = h;
  }
  dos_seek(log_handle, 0, SEEK_END);
  dos_write(log_handle, text, strlen(text));
}

void network_log_printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The measuring pass uses up `args`, so the formatting pass needs its own copy.
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  // A negative length means the format failed; nothing is written then.
  if (n >= 0) {
    std::string text(static_cast<size_t>(n), '\0');
    vsnprintf(text.data(), text.size() + 1, fmt, again);
    network_log_write(text.c_str());
  }
  va_end(again);
}
