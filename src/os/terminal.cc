// Keyboard mode of the operator's terminal: raw and without echo while the
// program runs, restored at every exit (normal, program_exit, or a signal).
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "os/console.h"
#include "os/terminal.h"

int keyboard_fd = -1;

namespace {
// 15 keys, as the BIOS buffer held; further keys are dropped.
constexpr int kKeyBufferSize = 16;
unsigned char key_buffer[kKeyBufferSize];
int key_head = 0, key_tail = 0;
struct termios saved_mode;
volatile sig_atomic_t mode_saved = 0;

void restore_on_signal(int sig) {
  console_restore();
  signal(sig, SIG_DFL);
  raise(sig);
}
}  // namespace

void console_restore() {
  if (mode_saved) {
    tcsetattr(keyboard_fd, TCSANOW, &saved_mode);
    mode_saved = 0;
  }
}

void keyboard_init(int fd) {
  if (fd < 0 || !isatty(fd) || mode_saved) return;
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return;
  saved_mode = t;
  keyboard_fd = fd;
  mode_saved = 1;
  atexit(console_restore);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    signal(sig, restore_on_signal);
  t.c_lflag &= ~(ICANON | ECHO);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

void keyboard_push(unsigned char c) {
  int next = (key_tail + 1) % kKeyBufferSize;
  if (next == key_head) return;
  key_buffer[key_tail] = c;
  key_tail = next;
}

void keyboard_drain() {
  if (keyboard_fd < 0) return;
  unsigned char buf[64];
  for (;;) {
    ssize_t n = read(keyboard_fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) keyboard_push(buf[i]);
    if (n < static_cast<ssize_t>(sizeof buf)) return;
  }
}

bool keyboard_buffered() { return key_head != key_tail; }

int keyboard_take() {
  if (key_head == key_tail) return -1;
  int c = key_buffer[key_head];
  key_head = (key_head + 1) % kKeyBufferSize;
  return c;
}
