// CALLOUT.NET, the per-network list of partners this system calls or takes
// calls from: node, option flags, small numbers and the link password.
// Read to find a call's partner and its password; rewritten when a new
// password was agreed. Used by the driver, preparation, dialer, link and
// accounting. A call moves to another network here too (switch_network),
// since the list is what it needs there first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// Option flags of an entry (marker characters in CALLOUT.NET).
enum : uint16_t {
  CALLOUT_AMP = 0x1,            // '&'
  CALLOUT_DASH = 0x2,           // '-'
  CALLOUT_UNDERSCORE = 0x4,     // '_'
  CALLOUT_PLUS = 0x8,           // '+'
  CALLOUT_TILDE = 0x10,         // '~'
  CALLOUT_BANG = 0x20,          // '!'
  CALLOUT_SEMICOLON = 0x40,     // ';'
  CALLOUT_HSLINK = 0x80,        // '^': the bidirectional transfer may be used
  CALLOUT_INVERT_LD = 0x100,    // '$': inverts the long-distance decision
  CALLOUT_FULL_NUMBER = 0x200,  // '*': a local call dials the area code too
  CALLOUT_EQUALS = 0x400,       // '='
};

/// The longest link password an entry keeps.
constexpr size_t kCalloutPasswordMax = 19;

/// One partner entry, fields in the order of the in-memory record.
struct CalloutEntry {
  uint16_t node = 0;
  uint8_t percent_value = 0;
  uint16_t flags = 0;
  uint8_t slash_value = 0;
  int8_t open_value = -1;
  int8_t close_value = -1;
  std::string password;  // at most 19 characters
  uint8_t bang_value = 0;
  uint8_t hash_value = 0;
  uint16_t bar_value = 0;
  bool operator==(const CalloutEntry&) const = default;
};

/// Parses CALLOUT.NET text into entries (markers before the first '@'
/// ignored). A quote without a closing quote ends at its line end.
std::vector<CalloutEntry> parse_callouts(const char* text, size_t length);
/// One line of the rewritten CALLOUT.NET, CR LF included.
std::string format_callout_line(const CalloutEntry& entry);

/// Forgets the current network's list (it is loaded again when needed).
/// Reads: networks.entries, networks.current.
/// Sets: networks.entries.
void free_callouts();
/// (Re)loads the current network's CALLOUT.NET; a file that does not open
/// leaves the list empty and not loaded.
/// Reads: network_log_path, dos_open_calls, networks, os_clock_offset, the console, the keyboard, the line.
/// Sets: dos_open_calls, networks.entries, the console, the line, the idle loop.
void load_callouts();
/// Makes network `index` current (an index out of range changes nothing)
/// with its CALLOUT.NET loaded, read again when `reload` and otherwise only
/// when it is not loaded yet, and reserves its inbound names
/// (reserve_inbound_names): what a call needs of the network it is with.
/// Reads: instance_ext, network_log_path, dos_open_calls, networks, os_clock_offset, the console, the keyboard,
/// the line.
/// Sets: send_temp_path, receive_path, dos_open_calls, networks, the console, the line, the idle loop.
void switch_network(int index, bool reload);
/// Makes the network of that name current (letter case ignored), with
/// its callout list read again (switch_network); copies the name for the logs.
/// Reads: instance_ext, network_log_path, dos_open_calls, networks, os_clock_offset, the console, the keyboard,
/// the line.
/// Sets: send_temp_path, receive_path, partner_net_name, dos_open_calls, networks, the console, the line,
/// the idle loop.
void select_network_by_name(const char* name);
/// Looks the partner up (by node, and by password unless `password` is null),
/// first in the current network, then through all networks whose node is not
/// 0; takes its password into call.link_password and its flags into
/// call.partner_flags. A match in another network makes that network current;
/// without a match the network current before stays current.
/// Reads: instance_ext (for the inbound names), network_log_path, dos_open_calls, networks, os_clock_offset,
/// the console, the keyboard, the line.
/// Sets: link_password, send_temp_path, receive_path, partner_flags, dos_open_calls, networks, the console, the line,
/// the idle loop.
void find_partner(uint16_t node, const char* password);
/// Rewrites the current network's CALLOUT.NET from its list, keeping the
/// file's date and time. Writes nothing when the list was never read from
/// the file, so that a list that could not be read is never replaced by an
/// empty one; a rewrite that finds no room leaves the old file whole.
/// Reads: network_log_path, dos_open_calls, networks, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, the console, the line.
void save_callouts();
/// Gives every entry of `node` in the current network the new link
/// password: CALLOUT.NET is read again and rewritten under one exclusive
/// lock, so what other lines or the operator wrote since start-up stays.
/// 1 when the file holds the password afterwards; 0 when it could not be
/// stored (the file busy, no room on the disk, no entry for `node`), and
/// the file then keeps its old contents whole.
/// Reads: network_log_path, dos_open_calls, networks, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, networks.entries, the console, the line.
int store_callout_password(uint16_t node, const std::string& password);
