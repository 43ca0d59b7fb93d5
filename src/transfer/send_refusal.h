// Saying in the network log that our packet is not sent, the same way for
// every transfer (the call driver's send step and the bidirectional path):
// the names in those lines come from the folders and the partner's network,
// so their control bytes are shown as '?'.
#pragma once

#include <string>

/// The longest text repeated in a note of the network log.
constexpr size_t kShownMax = 160;

/// `text` made fit for a line of the network log: at most kShownMax bytes,
/// control bytes (which could drive a terminal that shows the log) as '?'.
std::string shown(const std::string& text);

/// Our packet cannot take its temporary name: it stays where it is, unsent
/// (call.send_failed), and the network log says why. `unwritten_journal`
/// names the journal that could not be written, which is the reason when no
/// temporary name is held; empty: the journal is not the reason. Otherwise
/// no temporary name means none was free, and one held means the rename to
/// it failed.
/// Reads: send_path, send_temp_path, network_log_path, dos_open_calls, os_clock_offset, the console, the line.
/// Sets: send_failed, dos_open_calls, the console, the line.
void refuse_send(const std::string& unwritten_journal);
