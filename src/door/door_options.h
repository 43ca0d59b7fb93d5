// The command line of relayer-door, the answering service that listens for
// calls, plays the BBS's logon front door and hands each identified caller to
// the relayer. Parsed into plain settings; main and the tests share them.
#pragma once

#include <string>

struct DoorOptions {
  std::string listen;  // HOST:PORT; empty with --inetd
  bool inetd = false;  // one connection on descriptor 0
  std::string system_dir;
  bool telnet = false;
  int first_instance = 1, last_instance = 8;
  double login_timeout = 30;  // seconds from the connection to the identification
  double grace = 60;          // seconds running calls get to finish after SIGTERM
  double call_limit = 3600;   // seconds a call may last before the door ends it
  std::string log_file;
  std::string relayer;                                // empty: the relayer beside the door's own program
  std::string path = "/usr/local/bin:/usr/bin:/bin";  // PATH of the relayer
  int max_connections = 256;                          // open at once, calls included
};

/// Reads argv into `o`; false with one line in `error` when it is wrong.
bool parse_door_options(int argc, char** argv, DoorOptions& o, std::string& error);
/// The usage text.
const char* door_usage();
/// Splits "HOST:PORT" ("[v6]:PORT" for an IPv6 address); false when malformed.
bool split_host_port(const std::string& text, std::string& host, std::string& port);
