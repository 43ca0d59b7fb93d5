#include "os/idle.h"

#include <poll.h>

#include <cerrno>

#include "os/os_clock.h"
#include "os/terminal.h"

int idle_line_fd = -1;
bool idle_line_buffered = false;

void os_idle(double max_seconds) {
  if (!(max_seconds > 0)) return;
  if (idle_line_buffered || keyboard_buffered()) {
    // Input is waiting that the caller has not taken yet: do not block on it,
    // but do not let a caller that ignores it spin either.
    os_sleep(max_seconds < 0.001 ? max_seconds : 0.001);
    return;
  }
  struct pollfd fds[2];
  int n = 0;
  if (idle_line_fd >= 0) fds[n++] = {idle_line_fd, POLLIN, 0};
  if (keyboard_fd >= 0) fds[n++] = {keyboard_fd, POLLIN, 0};
  int ms = static_cast<int>(max_seconds * 1000.0);
  if (ms < 1) ms = 1;
  if (n == 0) {
    os_sleep(max_seconds);
    return;
  }
  int r = poll(fds, n, ms);
  // A descriptor at end of file or hung up stays "readable" for ever; sleep
  // out the slice instead of returning at once, so callers never spin on it.
  if (r > 0) {
    bool data = false;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & POLLIN) || (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))) continue;
      data = true;
      // Keys are taken into the keyboard buffer at once, so that a key
      // nobody asks for does not keep every later wait from blocking.
      if (fds[i].fd == keyboard_fd) keyboard_drain();
    }
    if (!data) os_sleep(max_seconds);
  } else if (r < 0 && errno != EINTR) {
    os_sleep(max_seconds);
  }
}
