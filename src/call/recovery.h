// Putting right what a run of this instance left behind when it was killed in
// the middle of a call: the call driver notes in a small journal which packet
// names are in flight, and the next start reads it before it reserves its own
// names. Used by call preparation (the recovery) and the call driver (the
// journal).
//
// Why a journal: the outbound packet travels under send_temp_path and the
// partner's packet arrives under receive_path, and both are names of the same
// series (P1-0-<n>.<instance_ext>); with the extension "net" they even look
// like filed packets. From the names alone a later start cannot tell an
// outbound packet from a received one, nor a partial file from a whole one.
//
// The journal, "recovery.<instance_ext>" in the system's folder, holds:
//   reserved the two inbound names this run holds (receive_path and
//            send_temp_path, made empty with O_EXCL so that no other run
//            can hold them) while they are not in use;
//   send     send_temp_path and send_path: the outbound packet may be under
//            the first name and belongs under the second;
//   receive  receive_path, the size the partner announced, whether the
//            transfer reported the file whole, and whether the accounting
//            is filing it (an empty file there is then the call's own);
//   staging  the bidirectional transfer's staging folder, in use.
// It is rewritten whole (a new file, made afresh without following a link at
// its name, synced, renamed over the old one, and its folder synced, so that
// a kill or a power cut leaves either the old or the new journal, never a
// torn one) before the driver lets a name come into use: no journal, no
// act. A journal that cannot be written stops the act it was to record (the
// names are let go, the packet is not sent, the partner's is refused) and
// the network log says why. Before the journal stops naming a name, what
// was done to the name is synced (its folder), so that nothing the journal
// has let go of comes back after a power cut. It is removed when the call's
// files are settled. Values keep every byte: those below 20h, 7Fh and '%'
// are written as "%XX", and the size is signed. It carries a check sum, and
// every name in it must be one this instance makes in one of today's
// network folders; a journal that fails either test, or a link at its name,
// is set aside under ".bad" and nothing is touched.
//
// What the next start does, for each record (a kill can land anywhere; each
// rule holds wherever it landed, and doing a step twice does no harm, so a
// kill during the recovery itself is put right by the start after it):
//   send:    send_temp_path gone: nothing (delivered and deleted, put back,
//            or never renamed). Empty: the reserved name, never the packet
//            (an empty packet is never sent): removed. The bidirectional
//            program's log, written after the journal, says it was sent:
//            delivered, so deleted. Otherwise back to send_path, or, when a
//            new packet has taken that name meanwhile, under the next free
//            Z<node>.<nnn> (S...) of its letter and node, which the packet
//            finder reads after the new one (never among the inbound
//            packets: it would be imported here and never reach the
//            partner).
//   staging: a file the program finished (it writes under a temporary
//            "*.part" name and renames only a whole, checked file) is whole:
//            the journal is marked first, then it moves to receive_path;
//            "*.part" files are removed, then the folder. All of it through
//            the folder's own handle: a link at the folder's name is not
//            followed (the folder is left as it is), a link in it is removed
//            itself, and a link at the program's log is not believed; each
//            is named in a failure line.
//   receive: receive_path gone: nothing. Empty: the reserved name, removed,
//            unless the accounting was filing it (the empty packet of a call
//            that received nothing), which is filed. Reported whole, or at
//            least the announced size: filed among the inbound packets.
//            Otherwise it is a partial file: removed, so that the host's
//            packet processor is never handed it.
//   reserved: a name still empty is removed; one that holds anything is
//            left and named in a failure line (no record says what it is).
// A file that reached the announced size is kept although the partner may
// not have heard that it arrived: it then sends the packet again, and a
// packet twice is better than a packet lost. The same holds for an outbound
// packet whose transfer ended just before the kill.
// Limits: the next start must come after a transfer program the killed run
// started has ended (it may still be writing): the instance's lock (see
// run_locks.h) keeps a second run out while the first one lives, not while
// a program it started lives on (the programs get no descriptor of ours). A
// power cut is covered as far as the disk keeps what was synced: the journal
// is synced before the act it records, and what an act did (a rename, a
// removal, a filing) is synced before the journal lets go of its names; a
// received file is whole only as far as its receiver synced it before the
// acknowledgement on which its sender deletes it. What is left is a packet
// twice, never one lost: an outbound packet whose transfer ended just
// before the stop, a received one whose sender never heard that it came.
// One more after a power cut: a received file cut between its last write
// and its sync may show its announced size with zeros at the end, when the
// kernel had written its last block back on its own while it was partly
// filled, and is filed as whole (its sender, never answered, sends the
// packet again). The power-cut tests (tests/powercut,
// tests/e2e/powercut_test.cc and powercut_books_test.cc) replay every prefix
// of recorded calls, and the latter start this recovery on each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// What is in flight: the journal's records. Empty texts are absent records.
struct RecoveryJournal {
  std::string send_temp;         // the outbound packet may be under this name ...
  std::string send_path;         // ... and belongs under this one
  std::string receive_path;      // a received file may lie here
  int32_t receive_size = 0;      // the size the partner announced
  bool receive_done = false;     // the transfer reported it whole
  std::string staging;           // the bidirectional transfer's folder, in use
  bool receive_filing = false;   // the accounting files what lies at receive_path
  std::string reserved_receive;  // inbound names held empty, not in use yet
  std::string reserved_send;
  bool operator==(const RecoveryJournal&) const = default;
};

/// The journal of the running call, as it is to be written (`journal`) and
/// as it is on disk (`saved`); `lines` are what the start-up recovery did,
/// for the network log.
struct RecoveryState {
  RecoveryJournal journal;
  RecoveryJournal saved;
  std::vector<std::string> lines;
  bool write_failed = false;  // told once per run
};
extern RecoveryState recovery;

/// "recovery.<instance_ext>" in the current folder.
/// Reads: instance_ext.
/// Sets: nothing.
std::string journal_file_name();
/// The journal's text, check sum included.
std::string encode_journal(const RecoveryJournal& j);
/// Reads a journal's text; false when it is damaged in any way (then `j` is
/// unchanged).
bool decode_journal(const std::string& text, RecoveryJournal& j);

/// Start-up, before the inbound names are reserved: acts on a journal left
/// by an earlier run of this instance, prints what it did and removes it.
/// Reads: instance_number, instance_ext, connected_node, network_log_path, start_dir, dos_open_calls, networks,
/// os_clock_offset, recovery, stop_line.ready, the console, the line.
/// Sets: dos_open_calls, networks, recovery, stop_line, the console, the line.
void recover_interrupted_call();
/// Start-up, before the books are read: a rewrite of CALLOUT.NET,
/// CONTACT.NET or LOCAL.NET (of every network), STATUS.DAT or NET.LOG that a
/// stopped run left half done is finished (book_file.h), and the zero bytes
/// a power cut left in this instance's network logs are removed; each said
/// so.
/// Reads: instance_number, network_log_path, log_dir, config, dos_open_calls, networks.entries, os_clock_offset,
/// the console, the line.
/// Sets: dos_open_calls, recovery.lines, the console, the line.
void finish_interrupted_rewrites();
/// Holds the inbound names reserve_inbound_names chose (receive_path and
/// send_temp_path of the current network), the journal naming them first;
/// names held before and no longer chosen (another network's) are let go.
/// A name another run took meanwhile makes it choose again. False when the
/// journal cannot be written: then no name is held and both are empty.
/// The names still held when the program ends are let go then.
/// Reads: instance_number, instance_ext, send_temp_path, receive_path, network_log_path, start_dir, dos_open_calls,
/// networks.entries, networks.current_net_dir, os_clock_offset, recovery, stop_line.ready, the console, the line.
/// Sets: send_temp_path, receive_path (both emptied when they cannot be held), dos_open_calls, recovery, stop_line,
/// the console, the line.
bool claim_inbound_names();
/// Writes the recovery's lines to the network log (once its name is known).
/// Reads: network_log_path, dos_open_calls, os_clock_offset, recovery.lines, the console, the line.
/// Sets: dos_open_calls, recovery.lines, the console, the line.
void recovery_write_network_log();

/// After the headers: a new link password they agreed (PASSWORD_AGREED) goes
/// into the callout list now, not only with the books at the end of the
/// call, so that a run killed in between does not leave the partner holding
/// a password this system does not know (the link would refuse every later
/// call). The books store the same password again.
/// Reads: partner_node, link_password, new_password_state, network_log_path, dos_open_calls, networks, os_clock_offset,
/// the console, the line.
/// Sets: dos_open_calls, networks.entries, the console, the line.
void commit_agreed_password();

// The journal steps of the call driver keep `recovery.journal` and its file
// (journal_file_name) up to date; none of them sets the call state, and
// each reads instance_ext (the journal's name) besides what it names. Each
// is true when the journal on disk says what it should; a step that begins
// an act that is false means the act must not be done.

/// Before the outbound packet moves to send_temp_path (the internal and
/// external transfers): the name is no longer a reserved one.
/// Reads: instance_number, instance_ext, send_path, send_temp_path, network_log_path, start_dir, dos_open_calls,
/// os_clock_offset, recovery, stop_line.ready, the console, the line.
/// Sets: dos_open_calls, recovery, stop_line, the console, the line.
bool journal_send_begins();
/// The outbound packet is deleted, back, or held under another name.
/// Reads: instance_number, instance_ext, network_log_path, start_dir, dos_open_calls, os_clock_offset, recovery,
/// stop_line.ready, the console, the line.
/// Sets: dos_open_calls, recovery, stop_line, the console, the line.
bool journal_send_settled();
/// Before the partner's packet is received at receive_path.
/// Reads: instance_number, instance_ext, receive_size, receive_path, network_log_path, start_dir, dos_open_calls,
/// os_clock_offset, recovery, stop_line.ready, the console, the line.
/// Sets: dos_open_calls, recovery, stop_line, the console, the line.
bool journal_receive_begins();
/// After the receive: packet_received says whether it is whole.
/// Reads: instance_number, instance_ext, packet_received, network_log_path, start_dir, dos_open_calls, os_clock_offset,
/// recovery, stop_line.ready, the console, the line.
/// Sets: dos_open_calls, recovery, stop_line, the console, the line.
bool journal_receive_settled();
/// Before the bidirectional transfer: the outbound packet, the receive and
/// the staging folder at once.
/// Reads: instance_number, instance_ext, send_size, send_path, send_temp_path, receive_size, receive_path,
/// network_log_path, start_dir, dos_open_calls, networks.current_net_dir, os_clock_offset, recovery, stop_line.ready,
/// the console, the line.
/// Sets: dos_open_calls, recovery, stop_line, the console, the line.
bool journal_hslink_begins();
/// Reads: instance_number, instance_ext, packet_received, network_log_path, start_dir, dos_open_calls, os_clock_offset,
/// recovery, stop_line.ready, the console, the line.
/// Sets: dos_open_calls, recovery, stop_line, the console, the line.
bool journal_hslink_settled();
/// Before the accounting makes and files receive_path (after a call whose
/// login began): the outbound packet's reserved name is gone, and what lies
/// at receive_path is the call's.
/// Reads: instance_number, instance_ext, link_stage, receive_size, receive_path, packet_received, network_log_path,
/// start_dir, dos_open_calls, os_clock_offset, recovery, stop_line.ready, the console, the line.
/// Sets: dos_open_calls, recovery, stop_line, the console, the line.
bool journal_filing_begins();
/// The call's files are settled: the journal goes.
/// Reads: instance_number, instance_ext, network_log_path, start_dir, dos_open_calls, os_clock_offset, recovery,
/// stop_line.ready, the console, the line.
/// Sets: dos_open_calls, recovery, stop_line, the console, the line.
bool journal_call_settled();
