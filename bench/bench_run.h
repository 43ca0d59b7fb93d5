// What idle_bench and call_end_bench share: their command line (flags and
// options with a value; --help; anything else refused by name) and their
// temporary folder, removed at the end or when SIGINT or SIGTERM stops the
// run, every program the bench started (and theirs) ended first.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/netfiles/system_tree.h"

namespace bench {

struct Option {
  const char* name;        // "--full"
  const char* value_name;  // "PATH"; nullptr for a flag
  std::string* value;      // set from the next argument
  bool* flag;              // set to true
  const char* help;
};

// `plain`: what a run without options does.
inline void print_usage(FILE* to, const char* program, const char* plain, const std::vector<Option>& options) {
  fprintf(to, "usage: %s [options]\n", program);
  fprintf(to, "  %-16s %s\n", "(none)", plain);
  for (const Option& o : options) {
    std::string left = std::string(o.name) + (o.value_name ? std::string(" ") + o.value_name : "");
    fprintf(to, "  %-16s %s\n", left.c_str(), o.help);
  }
  fprintf(to, "  %-16s %s\n", "--help", "this text");
}

// Reads the command line against `options`. -1: go on; otherwise the exit
// code for main: 0 after --help (the text on stdout), 2 when an argument is
// unknown or lacks its value (named on stderr, the text after it).
inline int parse_args(int argc, char** argv, const char* program, const char* plain,
                      const std::vector<Option>& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      print_usage(stdout, program, plain, options);
      return 0;
    }
    const Option* found = nullptr;
    for (const Option& o : options)
      if (a == o.name) found = &o;
    if (!found) {
      fprintf(stderr, "%s: unknown option: %s\n", program, a.c_str());
    } else if (found->value_name && i + 1 >= argc) {
      fprintf(stderr, "%s: %s needs a value (%s)\n", program, a.c_str(), found->value_name);
      found = nullptr;
    }
    if (!found) {
      print_usage(stderr, program, plain, options);
      return 2;
    }
    if (found->value_name)
      *found->value = argv[++i];
    else
      *found->flag = true;
  }
  return -1;
}

// A whole number of at least `least` from `text`; -1 when it is not one.
inline long whole_number(const std::string& text, long least) {
  char* end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  return text.empty() || *end != '\0' || v < least ? -1 : v;
}

// Every process below this one: children, theirs, and so on, as /proc shows
// them at this moment.
inline std::set<pid_t> descendants() {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = atoi(e->d_name);
      if (pid <= 0) continue;
      char path[64], text[512];
      snprintf(path, sizeof path, "/proc/%d/stat", pid);
      FILE* f = fopen(path, "r");
      if (!f) continue;
      size_t n = fread(text, 1, sizeof text - 1, f);
      fclose(f);
      text[n] = '\0';
      // "pid (name) state ppid ...": the name may hold anything, even ')'.
      const char* close = strrchr(text, ')');
      char state = 0;
      int ppid = 0;
      if (close && sscanf(close + 1, " %c %d", &state, &ppid) == 2) children[ppid].push_back(pid);
    }
    closedir(d);
  }
  std::set<pid_t> found;
  std::vector<pid_t> todo = {getpid()};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p])
      if (found.insert(c).second) todo.push_back(c);
  }
  return found;
}

// Kills every descendant (again while new ones turn up: a parent may fork
// while it is being looked at) and reaps this process's own children.
inline void end_descendants() {
  for (int round = 0; round < 5; ++round) {
    std::set<pid_t> pids = descendants();
    if (pids.empty()) break;
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, WNOHANG);
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

inline std::string& root_folder() {
  static std::string root;
  return root;
}

inline int& stop_pipe_write_end() {
  static int fd = -1;
  return fd;
}

inline volatile sig_atomic_t& stop_signal() {
  static volatile sig_atomic_t sig = 0;
  return sig;
}

// Set before the watcher wakes, so that a program's end seen after it may be
// the watcher's doing: the bench calls this where it sees one end (and before
// it shows a figure), and then waits here for the watcher to leave.
inline void hold_if_stopping() {
  if (!stop_signal()) return;
  for (;;) pause();
}

inline void on_stop_signal(int sig) {
  stop_signal() = sig;
  unsigned char byte = static_cast<unsigned char>(sig);
  if (write(stop_pipe_write_end(), &byte, 1) < 0) {
    // Nothing to do in a signal handler; the watcher is then already at work.
  }
}

// Makes the bench's folder under TMPDIR (or /tmp), named after `prefix`, and
// sets a watcher on SIGINT and SIGTERM: the handler only wakes a thread of its
// own, which ends the programs, removes the folder and leaves at once (the
// bench's other threads may be anywhere, so nothing is unwound). The signals
// stay unblocked everywhere, so the programs started later get them as
// usual. Standard output is made unbuffered, so that each row shows when it
// is done, in a pipe or a file too. Returns the folder, ending in '/'.
inline std::string start(const std::string& prefix) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  root_folder() = make_temp_dir(prefix);
  int p[2];
  if (pipe2(p, O_CLOEXEC) == 0) {
    stop_pipe_write_end() = p[1];
    std::thread([fd = p[0]] {
      unsigned char sig = 0;
      while (read(fd, &sig, 1) != 1) {
      }
      end_descendants();
      remove_tree(root_folder());
      end_descendants();
      printf("stopped by signal %d; programs ended, folders removed\n", int(sig));
      _exit(128 + sig);
    }).detach();
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  return root_folder();
}

inline void finish() {
  hold_if_stopping();
  remove_tree(root_folder());
}

// False, said on stderr, when `path` is not a program to run.
inline bool runnable(const char* program, const std::string& path) {
  if (access(path.c_str(), X_OK) == 0) return true;
  fprintf(stderr, "%s: no program at %s\n", program, path.c_str());
  return false;
}

}  // namespace bench
