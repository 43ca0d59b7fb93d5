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

#include "call/recovery.h"
#include "netfiles/packet_files.h"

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
std::vector<WaitingPacket> waiting_packets();
/// "Z40.net, 8192 bytes, 3 h old" and, for a second one, "; then S40.net,
/// ...". Empty when none of `packets` is for `node`.
std::string packets_text(const std::vector<WaitingPacket>& packets, uint16_t node);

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
LocalMessages read_local_messages();
/// One message in a line, its texts shown for a terminal.
std::string local_message_text(const LocalMessage& m);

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
int recover_system(const std::string& dir, int instance);
