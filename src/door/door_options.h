// The command line of relayer-door, the answering service that listens for
// calls, plays the BBS's logon front door and hands each identified caller to
// the relayer. Parsed into plain settings; main and the tests share them.
#pragma once

#include <string>

struct DoorOptions {
  std::string listen;  // HOST:PORT; empty with --inetd or sockets from systemd
  bool inetd = false;  // one connection on descriptor 0
  std::string system_dir;
  bool telnet = false;
  int first_instance = 1, last_instance = 8;
  double login_timeout = 30;  // seconds from the connection to the identification
  double grace = 60;          // seconds running calls get to finish after SIGTERM
  double call_limit = 3600;   // seconds a call may last before the door ends it
  std::string log_file;
  std::string console_dir;     // keeps each relayer's console there; empty: dropped
  std::string relayer;         // empty: the relayer beside the door's own program
  std::string path;            // PATH of the relayer; empty: door_default_path()
  int max_connections = 256;   // open at once, calls included
  int per_address = 4;         // open at once from one address, calls included
  int address_failures = 5;    // failed identifications in a row that pause an address; 0: never
  double address_pause = 600;  // seconds such an address is paused
  bool new_links = false;      // a caller whose CALLOUT.NET entry has no password may agree one
  std::string status;          // HOST:PORT of the status page; empty: none
  bool status_public = false;  // the page may be served on an address that is not a loopback one
  bool help = false, version = false;
};

/// Reads argv into `o`; false with one line in `error` when it is wrong.
/// `sockets_passed`: systemd handed the door its sockets, which stand in for
/// --listen and --inetd. --help and --version end the reading at once.
bool parse_door_options(int argc, char** argv, DoorOptions& o, std::string& error, bool sockets_passed = false);
/// The usage lines (for a wrong command line), and the whole help text.
const char* door_usage();
const char* door_help();
/// Splits "HOST:PORT" ("[v6]:PORT" for an IPv6 address); false when malformed.
bool split_host_port(const std::string& text, std::string& host, std::string& port);
/// The PATH the relayer gets unless --path says otherwise: the folder of the
/// transfer programs (in the build tree its tools/, once installed the
/// package's libexec folder, found from the door's own folder), then
/// /usr/local/bin:/usr/bin:/bin.
std::string door_default_path();
