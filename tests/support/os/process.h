// Child processes for the lab and the tests: start a program with its own
// folder, environment additions and standard descriptors, and wait for it.
#pragma once

#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ChildLaunch {
  std::vector<std::string> argv;  // argv[0] is the program path
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;  // added or replaced
  std::vector<std::string> unset_env;                    // removed before `env` is applied
  int stdin_fd = -1;                                     // -1: /dev/null
  int stdout_fd = -1;                                    // -1: captured
  int stderr_fd = -1;                                    // -1: captured together with stdout
};

struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;
  std::string output;  // captured standard output and error
  bool timed_out = false;
};

/// Starts the child; returns its pid, and the read end of the capture pipe
/// through `capture_fd` (-1 when nothing is captured).
int start_child(const ChildLaunch& launch, int* capture_fd);
/// Waits for `pid`, reading `capture_fd` meanwhile; kills it after `timeout`.
ChildResult wait_child(int pid, int capture_fd, double timeout);
/// start_child + wait_child.
ChildResult run_child(const ChildLaunch& launch, double timeout);
/// Ends a lab worker thread that waits on the read end of `stop_pipe`: wakes
/// it through the pipe, joins it and closes the pipe. Safe to call again.
void stop_worker(std::thread& worker, int stop_pipe[2]);
/// The path of a system program such as lrzsz's sz; empty when not installed.
std::string system_program(const char* name);
