// Call preparation: everything between reading the configuration and the
// first stage of the call, in its fixed order (network table and current
// network, inbound names, status record, dial prefix, port, partner lists,
// start-up password, modem files, transfer programs, network log name).
#pragma once

#include <cstdint>

void prepare_call();

/// Lists the usable external transfer programs and sets `protocol_flags`,
/// `external_program` and `external_program_min_k`.
void list_transfer_programs(int16_t free_memory_k);
/// The memory figure compared with each program's need, in kilobytes.
int16_t platform_free_memory_k();
/// Loads MODEM.nnn / MODEM.DAT, else RESULTS.DAT.
void load_modem_files();
