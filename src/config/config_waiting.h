// What waits in a system folder, for relayer-config's show, check and
// recover: the outbound packets of each network (Z<node>.net, S<node>.net, as
// the relayer's packet finder picks them), the messages for the sysop in
// LOCAL.NET, and the journals of interrupted calls (recovery.<ext>) with what
// they hold in words. recover runs the relayer's own recovery of an
// interrupted call without making a call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "call/system_files.h"

/// "Z40.net, 8192 bytes, 3 h old" and, for a second one, "; then S40.net,
/// ...". Empty when none of `packets` is for `node`.
std::string packets_text(const std::vector<WaitingPacket>& packets, uint16_t node);

/// One message in a line, its texts shown for a terminal.
std::string local_message_text(const LocalMessage& m);

/// "a call of instance 1", or "a call run without QUOR_INSTANCE".
std::string journal_call_text(const JournalFile& j);
/// "the next start of instance 1", or "the next start without QUOR_INSTANCE".
std::string journal_next_start(const JournalFile& j);
/// How relayer-config recover is run for the journal's instance.
std::string recover_command(const std::string& root, const JournalFile& j);
/// What the journal holds and what its recovery does, one line each.
std::vector<std::string> journal_words(const JournalFile& j);

/// relayer-config recover: the recovery of an interrupted call of instance
/// `instance` (0: the one QUOR_INSTANCE names) in `dir`. Returns the exit
/// code: 0 done or nothing to do, 1 something left as it was.
/// Reads: instance_number, instance_ext, config_path, connected_node, network_log_path, start_dir, config,
/// dos_open_calls, networks, os_clock_offset, recovery, stop_line.ready, the console, the keyboard, the line.
/// Sets: instance_number, instance_ext, network_log_path, config, dos_open_calls, instance_override, networks,
/// recovery, stop_line, the console, the line, the idle loop.
int recover_system(const std::string& dir, int instance);
