// The lab's BBS logon front door for the answering system: it holds the
// answering end of the line, shows the "NN:" logon prompt when nudged (after
// an optional UNIX "login:" prompt), recognises the network identification
// string (the reading of link/logon_door.h, which relayer-door shares), and
// then hands the line to relayer in the answering system's folder the way a
// host BBS does, and waits for it. Used by lab_call and the whole-call tests.
//
// The hand-over: relayer gets the line as an inherited descriptor named by
// QUOR_COM1=fd:N, with BBS unset, so that its own ending hangs the line up
// and closes it; nothing else of the lab is inherited.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/os/process.h"

struct FrontDoorSettings {
  std::string relayer;                                   // the program to hand the call to
  std::string system_dir;                                // the answering system's folder (holds CONFIG.DAT)
  std::vector<std::string> args;                         // its command line
  std::vector<std::pair<std::string, std::string>> env;  // added to its environment
  bool unix_login = false;                               // ask "login:" first, until the caller answers it
  double prompt_after = 0;                               // seconds before nudges get their first "NN:"
  double ident_timeout = 60;                             // hang up when no identification came by then
  double relayer_timeout = 300;
};

struct FrontDoorReport {
  int prompts = 0;  // "NN:" prompts shown
  bool unix_answered = false;
  bool identified = false;  // the identification string came
  bool started = false;     // relayer was started
  std::string typed;        // what the caller sent before the hand-over
  ChildResult answer;       // relayer's exit code and console
};

/// Runs the front door on `line_fd` until the call is over, the caller went
/// away, the identification timed out, or `stop_fd` (-1: none) became
/// readable. Closes `line_fd` before returning.
FrontDoorReport front_door_run(int line_fd, const FrontDoorSettings& s, int stop_fd);

/// The logon alone: answers what the caller types on `line_fd` until the
/// identification string arrives (true) or the caller left, the
/// identification timed out, or `stop_fd` became readable (false).
bool front_door_logon(int line_fd, const FrontDoorSettings& s, int stop_fd, FrontDoorReport& r);

/// Starts relayer (launch.argv[0]) with `line_fd` handed down as its COM1
/// ("fd:N") and nothing else of ours inherited; the caller's capture pipe in
/// `*capture_fd`. The pid, or -1.
int start_on_line(ChildLaunch launch, int line_fd, int* capture_fd);
/// The environment a host BBS leaves for relayer: QUOR_*, BBS, OS and
/// DSZLOG unset.
std::vector<std::string> relayer_unset_env();
