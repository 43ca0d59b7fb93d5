#include "netfiles/network_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "netfiles/book_file.h"
#include "netfiles/shared_file.h"
#include "os/console.h"
#include "state/call_state.h"

std::string network_log_name(int instance) {
  char name[32];
  snprintf(name, sizeof name, "NETL%.3d.LOG", instance);
  return name;
}

namespace {
int log_handle = -1;
bool told_link = false;
}  // namespace

void network_log_write(const char* text) {
  if (!text) {
    // Closed durable: it is filed beside the packet, or read by the next call.
    if (log_handle != -1) dos_sync(log_handle);
    log_handle = close_guard(log_handle);
    return;
  }
  if (log_handle == -1) {
    // The log is this program's own file: a link planted at its name is
    // not written through.
    int h = excl_open(call.network_log_path, DOS_CREAT | DOS_NOFOLLOW);
    if (h < 0) {
      if (errno == ELOOP && !told_link) {
        told_link = true;
        con_printf("Network log %s is a symbolic link; not followed.\n", call.network_log_path.c_str());
      }
      return;  // dropped; the next write tries again
    }
    log_handle = h;
  }
  // A text that does not fit on the disk is left out whole, not cut.
  const long end = dos_length(log_handle);
  if (end >= 0) dos_write_reserved(log_handle, text, strlen(text), end);
}

void network_log_reset() {
  network_log_write(nullptr);
  told_link = false;
}

long network_log_drop_zeros(const std::string& path) {
  // The log is this program's own text: a link at its name is not followed.
  const int h = book_open(path, DOS_NOFOLLOW);
  if (h < 0) return 0;
  const long length = dos_length(h);
  std::vector<uint8_t> text(length > 0 ? static_cast<size_t>(length) : 0);
  long zeros = 0;
  if (!text.empty() && dos_read_at(h, text.data(), text.size(), 0) == length) {
    const auto kept = std::remove(text.begin(), text.end(), uint8_t{0});
    zeros = static_cast<long>(text.end() - kept);
    text.erase(kept, text.end());
    if (zeros > 0 && book_rewrite(h, path, text.data(), text.size()) != 0) zeros = 0;
  }
  close_guard(h);
  return zeros;
}

void network_log_printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (n >= 0) {
    std::string text(static_cast<size_t>(n), '\0');
    vsnprintf(text.data(), text.size() + 1, fmt, again);
    network_log_write(text.c_str());
  }
  va_end(again);
}
