// Keyboard mode of the operator's terminal: raw and without echo while the
// program runs, restored at every exit (normal, program_exit, or a signal),
// and the translation of what the terminal sends into PC keystrokes.
#include "os/terminal.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "os/console.h"

int keyboard_fd = -1;

namespace {
// Bytes, not keys: a terminal sends some keys as escape sequences of up to
// seven bytes, so the buffer holds a few of those; further bytes are dropped.
constexpr int kKeyBufferSize = 64;
unsigned char key_buffer[kKeyBufferSize];
int key_head = 0, key_tail = 0;
// The scan code of an extended key whose 00h has been read.
int pending_scan = -1;
struct termios saved_mode, raw_mode;
volatile sig_atomic_t mode_saved = 0;

// Signals whose default ends the process; each one first puts the terminal back.
constexpr int kExitSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,
                                SIGUSR2, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL};

void restore_on_signal(int sig) {
  console_restore();
  raise(sig);  // the handler was reset to the default on entry
}

// Ctrl-Z: the shell gets its terminal back as it was; raw mode returns when
// the program is continued.
void stop_on_signal(int) {
  int saved_errno = errno;
  if (mode_saved) tcsetattr(keyboard_fd, TCSANOW, &saved_mode);
  raise(SIGSTOP);
  if (mode_saved) tcsetattr(keyboard_fd, TCSANOW, &raw_mode);
  errno = saved_errno;
}

// Installs `handler` unless the signal was already ignored or handled by
// whoever started the program (nohup, a host that ignores SIGPIPE).
void take_signal(int sig, void (*handler)(int), int flags) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) != 0) return;
  if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(sig, &sa, nullptr);
}

// Waits until the keyboard has input or `ms` have passed (-1: no limit) and
// drains it. False when nothing came or the terminal is gone.
bool wait_keyboard(int ms) {
  if (keyboard_fd < 0) return false;
  for (;;) {
    struct pollfd p = {keyboard_fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    keyboard_drain();
    return keyboard_buffered();
  }
}

// Waits up to `seconds` for the terminal to send the next byte of a key; true
// when the key buffer then holds one.
bool await_key_byte(double seconds) {
  if (!keyboard_buffered()) keyboard_drain();
  return keyboard_buffered() || wait_keyboard(static_cast<int>(seconds * 1000.0));
}

int next_key_byte(double seconds) {
  await_key_byte(seconds);
  return keyboard_take();
}

// PC scan codes of the keys that end in a letter: ESC [ A, ESC O P, ESC [ 1;5C.
int letter_scan(int final_byte) {
  switch (final_byte) {
    case 'A':
      return 0x48;  // up
    case 'B':
      return 0x50;  // down
    case 'C':
      return 0x4D;  // right
    case 'D':
      return 0x4B;  // left
    case 'E':
      return 0x4C;  // keypad centre
    case 'F':
      return 0x4F;  // end
    case 'H':
      return 0x47;  // home
    case 'P':
      return 0x3B;  // F1
    case 'Q':
      return 0x3C;  // F2
    case 'R':
      return 0x3D;  // F3
    case 'S':
      return 0x3E;  // F4
    case 'Z':
      return 0x0F;  // shift-tab
    default:
      return 0;
  }
}

// PC scan codes of the keys sent as ESC [ n ~.
int tilde_scan(int n) {
  switch (n) {
    case 1:
    case 7:
      return 0x47;  // home
    case 2:
      return 0x52;  // insert
    case 3:
      return 0x53;  // delete
    case 4:
    case 8:
      return 0x4F;  // end
    case 5:
      return 0x49;  // page up
    case 6:
      return 0x51;  // page down
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return 0x3B + (n - 11);  // F1-F5
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return 0x40 + (n - 17);  // F6-F10
    case 23:
      return 0x85;  // F11
    case 24:
      return 0x86;  // F12
    default:
      return 0;
  }
}

// The rest of a control sequence after ESC [: parameters, intermediates and a
// final byte. An unknown or cut-off sequence is still one key, with code 0.
int control_sequence_scan() {
  int c = next_key_byte(kEscapeSequenceWait);
  if (c == '[') {  // the Linux console's F1-F5: ESC [ [ A .. E
    c = next_key_byte(kEscapeSequenceWait);
    return c >= 'A' && c <= 'E' ? 0x3B + (c - 'A') : 0;
  }
  int first_number = 0;
  bool in_first = true;
  for (int length = 0; c >= 0 && length < 16; ++length) {
    if (c >= 0x40 && c <= 0x7E) return c == '~' ? tilde_scan(first_number) : letter_scan(c);
    if (c < 0x20 || c > 0x3F) return 0;  // not part of a sequence: give up on it
    if (in_first && c >= '0' && c <= '9') {
      if (first_number < 1000) first_number = first_number * 10 + (c - '0');
    } else {
      in_first = false;
    }
    c = next_key_byte(kEscapeSequenceWait);
  }
  return 0;
}
}  // namespace

void keyboard_restore_mode() {
  if (mode_saved) {
    tcsetattr(keyboard_fd, TCSANOW, &saved_mode);
    mode_saved = 0;
  }
}

void keyboard_reset() {
  keyboard_restore_mode();
  keyboard_fd = -1;
  key_head = key_tail = 0;
  pending_scan = -1;
}

void keyboard_init(int fd) {
  if (fd < 0 || !isatty(fd) || mode_saved) return;
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return;
  saved_mode = t;
  keyboard_fd = fd;
  t.c_lflag &= ~(ICANON | ECHO);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  raw_mode = t;
  mode_saved = 1;
  // An EXEC in a macro gives the terminal back and takes it again; the exit
  // hook is registered once.
  static bool exit_hook = false;
  if (!exit_hook) atexit(console_restore);
  exit_hook = true;
  for (int sig : kExitSignals) take_signal(sig, restore_on_signal, SA_RESETHAND | SA_NODEFER);
  take_signal(SIGTSTP, stop_on_signal, SA_RESTART);
  tcsetattr(fd, TCSANOW, &raw_mode);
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
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) keyboard_push(buf[i]);
    if (n < static_cast<ssize_t>(sizeof buf)) return;
  }
}

bool keyboard_buffered() { return key_head != key_tail; }

int keyboard_peek() { return key_head == key_tail ? -1 : key_buffer[key_head]; }

uint64_t keyboard_taken = 0;

int keyboard_take() {
  if (key_head == key_tail) return -1;
  ++keyboard_taken;
  int c = key_buffer[key_head];
  key_head = (key_head + 1) % kKeyBufferSize;
  return c;
}

int key_waiting() {
  if (pending_scan >= 0) return 1;
  if (!keyboard_buffered()) keyboard_drain();
  return keyboard_buffered() ? 1 : 0;
}

uint8_t read_key() {
  if (pending_scan >= 0) {
    int scan = pending_scan;
    pending_scan = -1;
    return static_cast<uint8_t>(scan);
  }
  if (!keyboard_buffered()) keyboard_drain();
  while (!keyboard_buffered())
    if (!wait_keyboard(-1)) return 0;  // no keyboard, or it hung up
  int c = keyboard_take();
  if (c == 0x00) {  // Ctrl-@ is the extended key 00h 03h on the PC as well
    pending_scan = 0x03;
    return 0;
  }
  if (c != 0x1B) return static_cast<uint8_t>(c);
  await_key_byte(kEscapeSequenceWait);
  int next = keyboard_peek();
  if (next != '[' && next != 'O') return 0x1B;  // ESC alone, or ESC then an ordinary key
  keyboard_take();
  pending_scan = next == '[' ? control_sequence_scan() : letter_scan(next_key_byte(kEscapeSequenceWait));
  return 0;
}
