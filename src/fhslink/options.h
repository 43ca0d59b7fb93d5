// fhslink's command line, as the caller builds it: -P<port> [-HC -HR]
// -u<folder> [-e<speed>] [-!] [<file>], split at every blank, so empty
// arguments are normal. Used by fhslink's entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Options {
  unsigned port = 0;              // COM port number: the line is stdin/stdout here
  bool no_hardware_flow = false;  // -HC / -HR
  std::string receive_dir;        // -u
  uint32_t speed = 0;             // -e, bit/s; 0 when not given
  bool calling = false;           // -!
  std::string send_path;          // empty: nothing to send
  std::string error;              // set when the command line is wrong
};

Options parse_options(const std::vector<std::string>& args);
