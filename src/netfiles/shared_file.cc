#include "netfiles/shared_file.h"

#include <cerrno>

#include "netfiles/network_log.h"
#include "os/timing.h"

int plain_open(const std::string& path) { return dos_open(path, DOS_RDONLY | DOS_DENYWRITE | DOS_BINARY); }

int sh_open(const std::string& path, unsigned access) {
  unsigned perms = 0;
  if (access & (DOS_RDWR | DOS_WRONLY)) perms |= DOS_PERM_WRITE;
  if (access & (DOS_RDWR | DOS_RDONLY)) perms |= DOS_PERM_READ;
  unsigned share = ((access & (DOS_RDWR | DOS_WRONLY)) || (perms & DOS_PERM_WRITE)) ? DOS_DENYALL : DOS_DENYWRITE;
  int h = dos_open(path, access | share, perms);
  if (h >= 0) return h;
  if (!dos_file_exists(path)) return h;  // no point waiting for a missing file
  int counter = 1;
  delay_seconds(0.010);
  for (;;) {
    h = dos_open(path, access | share, perms);
    if (h >= 0 || errno != EACCES || counter >= 100) break;
    if (counter & 1)
      delay_seconds(0.010);
    else
      release_timeslice();
    ++counter;
  }
  return h;
}

int excl_open(const std::string& path, unsigned extra) {
  unsigned mode = extra | DOS_RDWR | DOS_DENYALL | DOS_BINARY;
  int h = dos_open(path, mode, DOS_PERM_READ | DOS_PERM_WRITE);
  // DOS retried at once and a busy network drive made each try slow; here a
  // try takes microseconds, so each one waits a moment for the other line's
  // write to finish instead of giving up within a millisecond.
  for (int tries = 0; h < 0 && errno == EACCES && tries < kExclRetries; ++tries) {
    delay_seconds(kExclRetryPause);
    h = dos_open(path, mode, DOS_PERM_READ | DOS_PERM_WRITE);
  }
  return h;
}

int close_guard(int handle) {
  if (handle != -1) dos_close(handle);
  return -1;
}

int read_guard(int handle, void* buffer, unsigned count) {
  if (handle == -1) {
    network_log_write(
        "\r\n\x03"
        "6Attempted to read from closed file.\r\n");
    return -1;
  }
  return static_cast<int>(dos_read(handle, buffer, count));
}
