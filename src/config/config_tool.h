// relayer-config: the sysop's tool for a system folder. init makes a new
// system a relayer can run in, add-partner lists a partner, show prints what
// the relayer reads there, check says what is wrong (config_check.h). The
// records are read and written by the relayer's own code.
#pragma once

#include <cstdint>
#include <string>

#include "netfiles/network_table.h"

/// The command line: relayer-config COMMAND DIR [options]. Returns the exit
/// code: 0 done, 1 refused or something wrong, 2 a usage error.
int config_main(int argc, char** argv);

struct InitRequest {
  std::string dir;
  uint16_t node = 0;
  std::string phone;  // own number, AAA-PPP-NNNN
  std::string network = kDefaultNetworkName;
  uint32_t speed = 38400;  // of COM1
};
/// Makes the system; prints what it made, or why it made nothing.
int init_system(const InitRequest& request);

struct PartnerRequest {
  std::string dir;
  uint16_t node = 0;
  std::string flags;     // CALLOUT.NET flag markers
  std::string password;  // empty: none
  std::string network;   // empty: the first network
};
/// Lists the partner in the network's CALLOUT.NET and gives it a CONTACT.NET
/// record, both under the relayer's locks.
int add_partner(const PartnerRequest& request);

/// Prints what the relayer reads in `dir`.
int show_system(const std::string& dir);
