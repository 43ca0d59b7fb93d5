#include "line/line_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include "line/serial_port.h"
#include "netfiles/config_records.h"
#include "os/console.h"
#include "os/line_driver.h"
#include "os/terminal.h"

namespace {

// A descriptor of /dev/null for a child that must not get the line.
int open_null() { return open("/dev/null", O_RDWR | O_CLOEXEC); }

// The child runs with the program's console: the program's own standard
// descriptors, or, when those are the line, the console's descriptor and no
// input. The keyboard goes back to the mode the child expects meanwhile.
int run_on_console(const std::vector<std::string>& words, const SpawnLaunch& launch) {
  line_flush();
  SpawnStdio stdio;
  int null_fd = -1;
  if (console_out_fd != 1) {
    null_fd = open_null();
    stdio.in = null_fd;
    stdio.out = console_out_fd;
  }
  const bool keyboard = keyboard_fd >= 0;
  if (keyboard) keyboard_restore_mode();
  const int16_t result = spawn_wait(words[0], words, stdio, launch);
  if (keyboard) keyboard_init(keyboard_fd);
  if (null_fd >= 0) close(null_fd);
  return result;
}

// The child gets the line as standard input and output (pending output goes
// out first; received bytes not yet taken are the child's loss, since it
// reads the line itself) and the console as standard error.
int run_on_line(const std::vector<std::string>& words, const SpawnLaunch& launch) {
  const LineChildFds fds = line_hand_to_child(port.com_port_index);
  int null_fd = -1;
  if (fds.in_fd < 0 || fds.out_fd < 0) null_fd = open_null();
  SpawnStdio stdio;
  stdio.in = fds.in_fd >= 0 ? fds.in_fd : null_fd;
  stdio.out = fds.out_fd >= 0 ? fds.out_fd : null_fd;
  stdio.err = console_out_fd;
  const int16_t result = spawn_wait(words[0], words, stdio, launch);
  if (null_fd >= 0) close(null_fd);
  return result;
}

int run_command(const char* command_line, bool on_line, const SpawnLaunch& launch) {
  const std::vector<std::string> words = command_words(command_line ? command_line : "");
  int result = 255;
  if (words.size() > kCommandWordsMax)
    con_printf("%s: more than %zu words, not run.\n", words[0].c_str(), kCommandWordsMax);
  else
    result = (on_line ? run_on_line(words, launch) : run_on_console(words, launch)) & 0xFF;
  // The command may have used or released the line.
  com_open(instance_port());
  return result;
}

}  // namespace

std::vector<std::string> command_words(const std::string& command_line) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    const size_t space = command_line.find(' ', start);
    words.push_back(command_line.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) return words;
    start = space + 1;
  }
}

int exec_command(const char* command_line, const SpawnLaunch& launch) {
  return run_command(command_line, false, launch);
}

int exec_line_command(const char* command_line, const SpawnLaunch& launch) {
  return run_command(command_line, true, launch);
}
