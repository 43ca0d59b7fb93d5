// fhslink's command line, as the caller builds it: -P<port> [-HC -HR]
// -u<folder> [-e<speed>] [-!] [<file>], split at every blank, so empty
// arguments are normal; and the limits the caller hands over in the
// environment. Used by fhslink's entry.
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
  int64_t receive_limit = -1;     // RELAYER_RECEIVE_LIMIT: most bytes the received file may have; -1 none
  uint32_t time_limit = 0;        // RELAYER_TIME_LIMIT: seconds the whole run may last; 0 none
  std::string error;              // set when the command line is wrong
};

Options parse_options(const std::vector<std::string>& args);
/// Takes the values of RELAYER_RECEIVE_LIMIT and RELAYER_TIME_LIMIT (nullptr:
/// unset) into `o`; anything but decimal digits sets `o.error`.
void read_limits(Options& o, const char* receive_limit, const char* time_limit);
