// Moving one packet file each way: by an external DSZ-type program when both
// sides offer one, otherwise by the program's own Y-modem; the free-space
// check before anything is received.
#pragma once

#include <cstdint>
#include <string>

/// Sends `path`; `ok` becomes 1 when the file reached the partner.
void send_file(const std::string& path, uint16_t& ok);
/// Receives the partner's packet into `path`; `ok` 1 when a whole file arrived.
void receive_file(const std::string& path, uint16_t& ok);
/// The command line for the chosen external program.
std::string external_command(int sending, const std::string& path);
