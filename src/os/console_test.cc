/*
 * These tests check console output, keyboard decoding and the return of the terminal to its first
 * state. Output tests collect the text in a string through console_capture or send it to a pipe or
 * a pseudo-terminal, then compare the exact bytes and the shadow cursor. Keyboard tests push bytes
 * straight into the key buffer or type them on the master side of a pseudo-terminal. What happens
 * at exit, on signals and on a stop is tried in forked children, while the parent keeps the slave
 * side open to ask for its mode afterwards. The last test covers the cleaning of host text.
 */
#include "os/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/exit.h"
#include "os/idle.h"
#include "os/os_clock.h"
#include "os/terminal.h"

namespace {

// A pseudo-terminal standing for the operator's terminal.
struct Pty {
  int master = -1;
  int slave = -1;
  // A failure leaves slave at -1, which the tests check before they use it. O_NOCTTY keeps the
  // pair from becoming the test's controlling terminal.
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  void type(const std::string& keys) const { ASSERT_EQ(write(master, keys.data(), keys.size()), (ssize_t)keys.size()); }
};

bool raw_mode(int fd) {
  struct termios t;
  // Raw here means that line editing and echo are both off; one of them still on gives false.
  return tcgetattr(fd, &t) == 0 && !(t.c_lflag & (ICANON | ECHO));
}

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  // The loop ends only at end of file or an error, so on a pipe the write end has to be closed
  // first or this would block.
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// What the terminal shows, read until `needle` has come (the pty passes
// output on a moment later) or five seconds have passed.
std::string read_terminal_until(int master, const std::string& needle) {
  std::string out;
  double end = os_monotonic() + 5;
  while (out.find(needle) == std::string::npos && os_monotonic() < end) {
    struct pollfd p = {master, POLLIN, 0};
    // The short poll brings the loop back to the deadline even when the terminal sends nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Waits (blocking, not spinning) until a keystroke has arrived.
bool wait_for_key(double seconds) {
  double end = os_monotonic() + seconds;
  while (!key_waiting()) {
    if (os_monotonic() > end) return false;
    os_idle(0.05);
  }
  return true;
}

std::vector<int> read_keys(size_t count) {
  std::vector<int> keys;
  // An extended key takes two reads, 0 and then its scan code, so count is the number of codes and
  // not of keys pressed.
  for (size_t i = 0; i < count; ++i) keys.push_back(read_key());
  return keys;
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_capture = &out;
    // With a capture string set, the console would not count as a terminal by itself, and no
    // escape sequences would appear to compare.
    console_terminal = 1;
    console_utf8 = false;
    console_cursor = {};
  }
  // The string is a member of the fixture, so the pointer must be dropped before the fixture is
  // destroyed.
  void TearDown() override { console_capture = nullptr; }
  std::string out;
};

TEST_F(ConsoleTest, SetCursorClampsToTheScreen) {
  struct Case {
    int16_t column, row;
    int16_t want_column, want_row;
    const char* sequence;
  } cases[] = {
      {90, 30, 79, 25, "\x1b[26;80H"}, {-5, -1, 0, 0, "\x1b[1;1H"},     {10, 5, 10, 5, "\x1b[6;11H"},
      {79, 25, 79, 25, "\x1b[26;80H"}, {80, 26, 79, 25, "\x1b[26;80H"}, {INT16_MIN, INT16_MAX, 0, 25, "\x1b[26;1H"},
  };
  for (const Case& c : cases) {
    // Captured text is appended, so the string is emptied to compare each case's sequence alone.
    out.clear();
    set_cursor(c.column, c.row);
    EXPECT_EQ(cursor_column(), c.want_column) << c.column;
    EXPECT_EQ(cursor_row(), c.want_row) << c.row;
    EXPECT_EQ(out, c.sequence) << c.column << "," << c.row;
  }
}

TEST_F(ConsoleTest, CursorFollowsTheTextWritten) {
  // The tab case: "a" leaves column 1, the tab goes to 8 and "b" to 9. After 80 characters the
  // column is held as 80 but reported as 79; the 81st wraps and gives column 1, row 1.
  struct Case {
    std::string text;
    int16_t column, row;
  } cases[] = {
      {"abc", 3, 0},
      {"ab\ncd", 2, 1},
      {"abc\rX", 1, 0},
      {"ab\b", 1, 0},
      {"a\tb", 9, 0},
      {"\xb3\xc4\xc4", 3, 0},  // one column per code page 437 byte, also as UTF-8
      {std::string(80, 'x'), 79, 0},
      {std::string(81, 'x'), 1, 1},
      {std::string(30, '\n'), 0, 24},  // the bottom row scrolls
  };
  for (bool utf8 : {false, true}) {
    console_utf8 = utf8;
    for (const Case& c : cases) {
      console_cursor = {};
      console_write(c.text.c_str());
      EXPECT_EQ(cursor_column(), c.column) << c.text << " utf8 " << utf8;
      EXPECT_EQ(cursor_row(), c.row) << c.text << " utf8 " << utf8;
    }
  }
}

TEST_F(ConsoleTest, WriteAndItsCompanions) {
  console_utf8 = true;
  console_write("a\xb3");
  console_write_line("b");
  console_new_line();
  // The literal is split because a "b" right after \x82 would be read as one more hex digit.
  EXPECT_EQ(out,
            "a\xe2\x94\x82"
            "b\n\n");
}

TEST_F(ConsoleTest, SavedCursorComesBack) {
  set_cursor(5, 20);
  console_save_cursor();
  set_cursor(52, 0);
  console_write("abc");
  console_restore_cursor();
  EXPECT_EQ(cursor_column(), 5);
  EXPECT_EQ(cursor_row(), 20);
  // The two moves send 21;6 and 1;53, each row first and counted from 1. Between them stands the
  // save, ESC 7, and the restore, ESC 8, comes after the text.
  EXPECT_EQ(out,
            "\x1b[21;6H\x1b"
            "7\x1b[1;53Habc\x1b"
            "8");
}

// Whether the console positions the cursor is the descriptor's own answer:
// a terminal does, a pipe does not, and there only the text arrives.
TEST(ConsoleOutput, EscapeSequencesOnlyOnATerminal) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct Case {
    int fd;
    bool terminal;
  } cases[] = {{p[1], false}, {pty.slave, true}};
  for (const Case& c : cases) {
    console_out_fd = c.fd;
    console_cursor = {};
    EXPECT_EQ(console_is_terminal(), c.terminal);
    set_cursor(3, 4);
    console_save_cursor();
    console_write("x");
    console_restore_cursor();
    console_write_line("y");
    // The shadow cursor ends the same on both descriptors: "x" goes from column 3 to 4, the
    // restore returns to column 3, row 4, and the line feed after "y" gives column 0, row 5.
    EXPECT_EQ(cursor_column(), 0);
    EXPECT_EQ(cursor_row(), 5);
  }
  // The write end is closed so that read_all reaches the end of the pipe.
  close(p[1]);
  EXPECT_EQ(read_all(p[0]), "xy\n");
  close(p[0]);
  // The expected bytes stop at "y", since the terminal's output processing may put a carriage
  // return before the line feed.
  const std::string sequence =
      "\x1b[5;4H\x1b"
      "7x\x1b"
      "8y";
  std::string on_terminal = read_terminal_until(pty.master, sequence);
  EXPECT_NE(on_terminal.find(sequence), std::string::npos) << testing::PrintToString(on_terminal);
}

TEST(Keyboard, KeysFromTheBuffer) {
  // Extended keys are expected as 0 and a scan code. An unknown sequence such as ESC [ 99 ~ and
  // one that breaks off after ESC [ both give 0, 0, while ESC before an ordinary character stays a
  // key of its own.
  struct Case {
    std::string typed;
    std::vector<int> keys;
  } cases[] = {
      {"a", {'a'}},
      {"\x1b", {0x1B}},
      {"\x1bx", {0x1B, 'x'}},
      {"\x1b\x1b", {0x1B, 0x1B}},
      {"\x1b[A", {0, 0x48}},
      {"\x1b[B", {0, 0x50}},
      {"\x1bOD", {0, 0x4B}},
      {"\x1bOP", {0, 0x3B}},
      {"\x1b[[A", {0, 0x3B}},
      {"\x1b[15~", {0, 0x3F}},
      {"\x1b[21~", {0, 0x44}},
      {"\x1b[24~", {0, 0x86}},
      {"\x1b[1;5C", {0, 0x4D}},
      {"\x1b[3~z", {0, 0x53, 'z'}},
      {"\x1b[Ax", {0, 0x48, 'x'}},
      {"\x1b[99~", {0, 0}},
      {"\x1b[", {0, 0}},
      {std::string(1, '\0'), {0, 0x03}},
  };
  for (const Case& c : cases) {
    for (char ch : c.typed) keyboard_push(static_cast<unsigned char>(ch));
    EXPECT_EQ(read_keys(c.keys.size()), c.keys) << testing::PrintToString(c.typed);
    // Nothing may be left over, or the next case would begin with the remains of this one.
    EXPECT_EQ(key_waiting(), 0) << testing::PrintToString(c.typed);
  }
}

TEST(Keyboard, KeyStaysWaitingUntilRead) {
  keyboard_push('h');
  EXPECT_EQ(key_waiting(), 1);
  EXPECT_EQ(key_waiting(), 1);
  EXPECT_EQ(read_key(), 'h');
  EXPECT_EQ(key_waiting(), 0);
  for (char ch : std::string("\x1b[A")) keyboard_push(static_cast<unsigned char>(ch));
  EXPECT_EQ(read_key(), 0);
  EXPECT_EQ(key_waiting(), 1);  // the scan code of the extended key
  EXPECT_EQ(read_key(), 0x48);
  EXPECT_EQ(key_waiting(), 0);
}

// Nothing is pushed here and no terminal is opened, so the call has to return 0 at once; a
// blocking read would hang the test.
TEST(Keyboard, ReadWithoutAKeyboardDoesNotWait) { EXPECT_EQ(read_key(), 0); }

TEST(Keyboard, TerminalIsRawWithoutEchoUntilRestored) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  // The pseudo-terminal must start out of raw mode, or the last check could not show that the mode
  // was put back.
  ASSERT_FALSE(raw_mode(pty.slave));
  keyboard_init(pty.slave);
  EXPECT_TRUE(raw_mode(pty.slave));
  console_restore();
  EXPECT_FALSE(raw_mode(pty.slave));
}

// Keys as a terminal sends them; a lone ESC must not sit waiting for the rest
// of a sequence that never comes (the transfers abort on it).
TEST(Keyboard, KeysFromATerminal) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  keyboard_init(pty.slave);
  struct Case {
    std::string typed;
    std::vector<int> keys;
  } cases[] = {
      {"\x1b", {0x1B}}, {"\x1b[A", {0, 0x48}}, {"\x1bOP", {0, 0x3B}}, {"\x1b[6~", {0, 0x51}}, {"H", {'H'}},
  };
  for (const Case& c : cases) {
    pty.type(c.typed);
    ASSERT_TRUE(wait_for_key(5)) << testing::PrintToString(c.typed);
    // The clock starts only when a key is waiting, so the half second limits the decoding and not
    // the delay of the pseudo-terminal.
    double start = os_monotonic();
    EXPECT_EQ(read_keys(c.keys.size()), c.keys) << testing::PrintToString(c.typed);
    EXPECT_LT(os_monotonic() - start, 0.5) << testing::PrintToString(c.typed);
    EXPECT_EQ(key_waiting(), 0);
  }
}

// The terminal mode, and the cursor the status window saved, come back however
// the program ends.
TEST(Keyboard, TerminalRestoredAtEveryExit) {
  struct Case {
    const char* how;
    int signal;     // raised by the child, 0: it exits
    bool ignored;   // the signal was ignored by whoever started the program
    int exit_code;  // when it exits
  } cases[] = {
      {"exit", 0, false, 4},
      {"program_exit", 0, false, 5},
      {"SIGTERM", SIGTERM, false, 0},
      {"SIGINT", SIGINT, false, 0},
      {"SIGHUP", SIGHUP, false, 0},
      {"SIGSEGV", SIGSEGV, false, 0},
      {"ignored SIGHUP", SIGHUP, true, 6},
  };
  for (const Case& c : cases) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct rlimit no_core = {0, 0};
      // The SIGSEGV case would otherwise be able to leave a core file behind.
      setrlimit(RLIMIT_CORE, &no_core);
      close(p[0]);
      // The disposition is set before keyboard_init, as it would be for a program started by a
      // shell or by nohup.
      if (c.signal) signal(c.signal, c.ignored ? SIG_IGN : SIG_DFL);
      console_out_fd = p[1];
      // A pipe is not a terminal, so the cursor sequences have to be forced on for the parent to
      // read them there.
      console_terminal = 1;
      keyboard_init(pty.slave);
      console_save_cursor();
      // A signal that is not ignored ends the child here. The ignored SIGHUP has no effect, and
      // the child goes on to exit with 6.
      if (c.signal) raise(c.signal);
      if (std::string(c.how) == "program_exit") program_exit(c.exit_code);
      // Plain exit runs the atexit handlers, which _exit would skip.
      exit(c.exit_code);
    }
    // The parent's copy of the write end must go, or read_all below would never see the end of the
    // pipe.
    close(p[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.signal && !c.ignored) {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.how;
      // The child has to die of the signal itself, so that whoever started the program sees the
      // true cause and not an exit code.
      EXPECT_EQ(WTERMSIG(status), c.signal) << c.how;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << c.how;
      EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.how;
    }
    EXPECT_FALSE(raw_mode(pty.slave)) << c.how;
    // Exactly one save and one restore: a second ESC 8 from another exit path would fail here.
    EXPECT_EQ(read_all(p[0]),
              "\x1b"
              "7\x1b"
              "8")
        << c.how;
    close(p[0]);
  }
}

// Ctrl-Z gives the shell its terminal back; continuing takes raw mode again.
TEST(Keyboard, StopAndContinue) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGTSTP, SIG_DFL);
    keyboard_init(pty.slave);
    // The child stops inside raise and returns from it only after SIGCONT, so the next line
    // reports the mode found after continuing.
    raise(SIGTSTP);
    _exit(raw_mode(pty.slave) ? 0 : 1);
  }
  int status = 0;
  // WUNTRACED makes waitpid report the stop; without it the call would wait for an end that cannot
  // come before SIGCONT.
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_FALSE(raw_mode(pty.slave));
  kill(pid, SIGCONT);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// A host's text comes out well-formed whatever its bytes: whole UTF-8
// characters pass, every other byte above ASCII is one U+FFFD, and ASCII
// goes through the caller's escaping.
TEST(HostText, WholeCharactersPassAndEveryOtherByteIsReplaced) {
  const std::string r = "\xEF\xBF\xBD";
  // The number of replacements shows that bytes are judged one at a time: ED A0 80 gives three,
  // because ED is refused as a lead and A0 and 80 then stand alone.
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"ascii, escaped", "a<b", "a[<]b"},
      {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x93\xA6", "\xF0\x9F\x93\xA6"},
      {"cut at the end", "\xE2\x82", r + r},
      {"lone continuation", "\x80", r},
      {"overlong", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"no lead byte F5-FF", "\xF8\x80\x80\x80", r + r + r + r},
      {"FF before ascii",
       "\xFF"
       "a",
       r + "a"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The escape marks "<" visibly, which shows that ASCII bytes went through the callback; it
    // captures nothing, so it converts to the plain function pointer the call takes.
    append_host_text(out, c.in, [](std::string& o, unsigned char ch) {
      if (ch == '<')
        o += "[<]";
      else
        o += static_cast<char>(ch);
    });
    EXPECT_EQ(out, c.out) << c.name;
  }
}
