// What lies in a system folder, read as the relayer reads it: the outbound
// packets waiting in the current network's folder, the messages for the
// sysop in LOCAL.NET, the journals of interrupted calls and the status files
// of the calls under way. Used by relayer-config (show, check, recover, the
// JSON of show) and by the system's status (system_status.h), which a page
// of the door serves too. Every reader runs in the system's folder as the
// relayer does (the current folder, the current network selected).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "call/recovery.h"
#include "netfiles/packet_files.h"
#include "transfer/call_status.h"

/// An outbound packet in the current network's folder.
struct WaitingPacket {
  std::string name;  // as it is in the folder, "Z40.net"
  uint16_t node = 0;
  long long size = 0;
  long long age = 0;  // seconds since it was written
  bool next = false;  // the one the relayer sends in the next call to `node`
};
/// Every Z<node>.net and S<node>.net of the current network's folder, by
/// node, the one the relayer sends first before the other.
/// Reads: send_size, send_path, dos_open_calls, networks.current_net_dir.
/// Sets: send_size, send_path, dos_open_calls.
std::vector<WaitingPacket> waiting_packets();

/// One message of LOCAL.NET, the file of messages for the local sysop.
struct LocalMessage {
  NetMessageHeader header;
  std::vector<uint16_t> list;
  std::string title;  // before a NUL in the data, when there is one
  std::string text;
};
struct LocalMessages {
  bool exists = false;
  long long size = 0;
  std::vector<LocalMessage> messages;
  long long damaged_at = -1;  // where the bytes stop being whole messages
  bool cut = false;           // only the first kLocalReadMax bytes were read
};
/// The most of LOCAL.NET that is read.
constexpr size_t kLocalReadMax = 1 << 20;
/// Reads the current network's LOCAL.NET (at most kLocalReadMax bytes).
/// Reads: networks.current_net_dir.
/// Sets: nothing.
LocalMessages read_local_messages();

/// A journal an interrupted call left in the current folder.
struct JournalFile {
  std::string name;  // "recovery.001"
  std::string ext;   // "001", or "net" for a run without QUOR_INSTANCE
  enum State { READ, DAMAGED, LINK, SET_ASIDE } state = READ;
  RecoveryJournal journal;
};
/// Every recovery.<ext> (and recovery.<ext>.bad, set aside by an earlier
/// recovery) of the current folder.
std::vector<JournalFile> find_journals();

/// A status file of a call, "status.<ext>" in the current folder.
struct StatusFile {
  std::string name;  // "status.001"
  std::string ext;   // "001", or "net"
  enum State { READ, DAMAGED, LINK } state = READ;
  bool live = false;  // the process that writes it still runs
  CallStatus status;
};
/// Every status.<ext> of the current folder (not the ".new" one being
/// written), each read whole.
std::vector<StatusFile> find_status_files();

/// The names in `dir` (a DOS folder field, found in any letter case), sorted,
/// without "." and "..".
std::vector<std::string> folder_entries(const std::string& dir);
/// The node of an outbound packet's name, as the relayer makes the name
/// ("Z%u.net", found in any letter case); 0 when it is no such name.
uint16_t outbound_packet_node(const std::string& name);
/// The size of the regular file at exactly `path` (its folder found in any
/// letter case, its own name as written, as the recovery looks at it); -1
/// when there is none.
long long exact_file_size(const std::string& path);
/// Whether `ext` is one an instance gives its files: three digits (not
/// "000"), or "net" for a run without QUOR_INSTANCE.
bool instance_extension(const std::string& ext);

/// The CALLOUT.NET markers of `flags`, in the order a rewritten line shows
/// them (found by asking the relayer's own writer, so that it never differs).
std::string callout_flag_text(uint16_t flags);
