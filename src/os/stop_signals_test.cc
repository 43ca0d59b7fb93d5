#include "os/stop_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "os/console.h"
#include "os/terminal.h"

namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool raw_mode(int fd) {
  struct termios t;
  return tcgetattr(fd, &t) == 0 && !(t.c_lflag & (ICANON | ECHO));
}

// A run stopped by SIGINT or SIGTERM: the terminal comes back, the console
// gets the words that were ready last (after the progress line it ends),
// and the process ends by the signal as before; a signal whoever started it
// ignores stays ignored, and no words say nothing.
TEST(StopSignals, TheLineThenTheSignalsOwnEnd) {
  struct Case {
    const char* name;
    int signal;
    bool ignored;          // ignored before the program takes its signals
    const char* progress;  // console text before the signal
    const char* words;     // the last words set (nullptr: none)
    const char* console;   // what the console got
  } cases[] = {
      {"SIGINT", SIGINT, false, "Waiting for data... ", ": the packet is put back",
       "Waiting for data... \nInterrupted: the packet is put back\n"},
      {"SIGTERM", SIGTERM, false, "Sent.\n", " while sending: x", "Sent.\nStopped by SIGTERM while sending: x\n"},
      {"NoWords", SIGINT, false, "Sent.\n", nullptr, "Sent.\n"},
      {"WordsTakenBack", SIGINT, false, "Sent.\n", "", "Sent.\n"},
      {"Ignored", SIGINT, true, "Sent.\n", ": x", "Sent.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      close(p[0]);
      signal(c.signal, c.ignored ? SIG_IGN : SIG_DFL);
      console_out_fd = p[1];
      take_stop_signals();
      keyboard_init(slave);
      if (c.words) {
        set_stop_line(": words of an earlier stage");
        set_stop_line(c.words);
      }
      con_puts(c.progress);
      raise(c.signal);
      _exit(7);
    }
    close(p[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.ignored) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 7);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.signal);
      EXPECT_FALSE(raw_mode(slave));
    }
    EXPECT_EQ(read_all(p[0]), c.console);
    close(p[0]);
    close(slave);
    close(master);
  }
}

TEST(StopSignals, LineTextAndItsBound) {
  EXPECT_EQ(stop_line_text(SIGINT, ": nothing to put right."), "Interrupted: nothing to put right.\n");
  EXPECT_EQ(stop_line_text(SIGTERM, ": x."), "Stopped by SIGTERM: x.\n");
  const std::string long_words(3 * kStopLineMax, 'w');
  set_stop_line(long_words);
  ASSERT_GE(stop_line.ready, 0);
  EXPECT_EQ(std::string(stop_line.text[stop_line.ready]), long_words.substr(0, kStopLineMax - 1));
  set_stop_line("");
  EXPECT_EQ(stop_line.ready, -1);
}

}  // namespace
