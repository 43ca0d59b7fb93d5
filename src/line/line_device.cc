/*
 * Opens a path as a line: the descriptor goes into a DescriptorLine, whose shared operations serve
 * it from then on, and a failed open is turned into a message.
 */
#include "line/line_device.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "line/descriptor_line.h"

namespace {

void* device_open(const char* rest, bool adopt, std::string& error) {
  const std::string path = rest;
  // O_NONBLOCK also keeps the open of a serial port from waiting for carrier.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = line_device_error(path, errno);
    return nullptr;
  }
  std::unique_ptr<DescriptorLine> d(new DescriptorLine);
  d->in_fd = d->out_fd = fd;
  d->own = true;
  descriptor_line_classify(*d);
  if (d->is_tty) descriptor_line_set_up_terminal(*d, adopt);
  return d.release();
}

constexpr LineKindOps device_kind() {
  LineKindOps k = kDescriptorLineOps;
  k.prefix = "";
  k.open = device_open;
  return k;
}

}  // namespace

constexpr LineKindOps device_line_kind = device_kind();

std::string line_device_error(const std::string& path, int err) {
  // "word:..." that names no file is most likely a line kind mistyped.
  const size_t colon = path.find(':');
  // "abc:x" has no slash, so it names the kind "abc:"; "/dev/x:1" has one before the colon and
  // gets the system's text.
  if (err == ENOENT && colon != std::string::npos && colon > 0 && path.find('/') > colon)
    return "no such line kind \"" + path.substr(0, colon + 1) + "\" and no such file";
  return strerror(err);
}
