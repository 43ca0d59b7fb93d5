#include "line/line_fd.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "line/descriptor_line.h"
#include "os/console.h"

namespace {

void* fd_open(const char* rest, bool adopt, std::string& error) {
  int r, w;
  if (!parse_fd_pair(rest, r, w)) {
    error = "not a descriptor number (fd:N or fd:R,W)";
    return nullptr;
  }
  std::unique_ptr<DescriptorLine> d(new DescriptorLine);
  d->saved_in_flags = fcntl(r, F_GETFL);
  d->saved_out_flags = fcntl(w, F_GETFL);
  if (d->saved_in_flags < 0 || d->saved_out_flags < 0) {
    error = strerror(errno);
    return nullptr;
  }
  d->in_fd = r;
  d->out_fd = w;
  descriptor_line_classify(*d);
  // A TCP connection handed in is left sending at once also when it is lent
  // to an external program or given back, which want the same.
  descriptor_line_no_delay(r);
  if (w != r) descriptor_line_no_delay(w);
  descriptor_line_take_own_modes(*d);
  if (d->is_tty) descriptor_line_set_up_terminal(*d, adopt);
  // Operator text must never reach the partner, whatever the console was
  // pointed at before the line was known.
  if (console_out_fd != 2 && (console_out_fd == w || console_out_fd == r)) console_out_fd = 2;
  return d.release();
}

constexpr LineKindOps fd_kind() {
  LineKindOps k = kDescriptorLineOps;
  k.prefix = "fd:";
  k.open = fd_open;
  return k;
}

}  // namespace

constexpr LineKindOps fd_line_kind = fd_kind();
