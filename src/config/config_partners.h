// relayer-config's partner commands: add-partner lists a partner in a
// network's CALLOUT.NET (and gives it a CONTACT.NET record), set-partner
// changes the flags or the link password of a listed one, remove-partner
// takes one off the list. CALLOUT.NET is written under the relayer's lock and
// rewritten by the relayer's own rewrite, so a running relayer is not
// disturbed and the file keeps the form the relayer gives it.
#pragma once

#include <cstdint>
#include <string>

struct PartnerRequest {
  std::string dir;
  uint16_t node = 0;
  std::string flags;  // CALLOUT.NET flag markers
  bool has_flags = false;
  std::string password;  // empty: none
  bool has_password = false;
  std::string network;  // empty: the first network
};

/// Lists the partner in the network's CALLOUT.NET and gives it a CONTACT.NET
/// record, both under the relayer's locks. A listed partner is refused.
/// Reads: instance_number, config_path, network_log_path, config, contact_lock, dos_open_calls, networks,
/// os_clock_offset, the console, the keyboard, the line.
/// Sets: instance_number, instance_ext, config, contact_lock, dos_open_calls, instance_override, networks, the console,
/// the line, the idle loop.
int add_partner(const PartnerRequest& request);
/// Gives a listed partner (every entry of its node) the flags and/or the
/// password of the request; the numbers of its entry stay.
/// Reads: instance_number, config_path, network_log_path, config, dos_open_calls, networks, os_clock_offset,
/// the console, the keyboard, the line.
/// Sets: instance_number, instance_ext, config, dos_open_calls, instance_override, networks, the console, the line,
/// the idle loop.
int set_partner(const PartnerRequest& request);
/// Removes every entry of the partner's node from CALLOUT.NET; its
/// statistics record and any packet waiting for it stay.
/// Reads: instance_number, config_path, network_log_path, config, dos_open_calls, networks, os_clock_offset,
/// the console, the keyboard, the line.
/// Sets: instance_number, instance_ext, config, dos_open_calls, instance_override, networks, the console, the line,
/// the idle loop.
int remove_partner(const PartnerRequest& request);
