// The modem's compiled description (MODEM.DAT / MODEM.nnn) and the older
// RESULTS.DAT table: what the modem's answer lines mean (connection, speed,
// error correction, failure) and how a matched entry changes the call state.
#pragma once

#include <cstdint>
#include <string>

/// One 82-byte result entry of the profile (also its reset entry).
struct ModemResult {
  std::string text;         // at most 40 characters
  std::string description;  // at most 30 characters
  uint16_t kind = 0;
  uint16_t flags_and = 0;
  uint16_t flags_or = 0;
  uint16_t port_speed = 0;
  uint16_t connect_speed = 0;
};

/// The profile's reset entry; an empty entry when no profile is loaded.
ModemResult profile_reset_result();
void apply_modem_result(const ModemResult& entry);
/// Applies every entry the (upper-case, writable) line names.
void match_modem_result(char* line);
