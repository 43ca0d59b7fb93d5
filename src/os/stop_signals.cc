#include "os/stop_signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "os/console.h"

StopLine stop_line;

namespace {

const char* signal_word(int sig) { return sig == SIGINT ? "Interrupted" : "Stopped by SIGTERM"; }

// Only write() from here on: these run in the handler.
void write_text(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(console_out_fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a console that is gone loses the line
    p += w;
    n -= static_cast<size_t>(w);
  }
}

size_t text_length(const char* p, size_t most) {
  size_t n = 0;
  while (n < most && p[n] != '\0') ++n;
  return n;
}

void on_stop_signal(int sig) {
  const int saved_errno = errno;
  console_restore();
  const int i = stop_line.ready;
  if (i >= 0 && !console_capture) {
    // A progress line left open ("Waiting for data... ") is ended first.
    if (console_cursor.column != 0) write_text("\n", 1);
    const char* word = signal_word(sig);
    write_text(word, text_length(word, 32));
    write_text(stop_line.text[i], text_length(stop_line.text[i], kStopLineMax));
    write_text("\n", 1);
  }
  errno = saved_errno;
  raise(sig);  // the handler was reset to the default on entry
}

void take(int sig) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) != 0) return;
  if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void set_stop_line(const std::string& rest) {
  if (rest.empty()) {
    stop_line.ready = -1;
    return;
  }
  const int next = stop_line.ready == 0 ? 1 : 0;
  const size_t n = rest.size() < kStopLineMax - 1 ? rest.size() : kStopLineMax - 1;
  memcpy(stop_line.text[next], rest.data(), n);
  stop_line.text[next][n] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the words are whole before a handler can see them
  stop_line.ready = next;
}

std::string stop_line_text(int sig, const std::string& rest) {
  return std::string(signal_word(sig)) + rest.substr(0, kStopLineMax - 1) + "\n";
}

void take_stop_signals() {
  take(SIGINT);
  take(SIGTERM);
}
