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
//   send     send_temp_path and send_path: the outbound packet may be under
//            the first name and belongs under the second;
//   receive  receive_path, the size the partner announced, and whether the
//            transfer reported the file whole;
//   staging  the bidirectional transfer's staging folder, in use.
// It is rewritten whole (a new file, made afresh without following a link at
// its name, renamed over the old one, so a kill leaves either the old or the
// new journal, never a torn one) before the driver lets a name come into
// use, and removed when the call's files are settled. Values keep every
// byte: those below 20h, 7Fh and '%' are written as "%XX", and the size is
// signed. It carries a check sum, and every name in it must be one this
// instance makes in one of today's network folders; a journal that fails
// either test, or a link at its name, is set aside under ".bad" and nothing
// is touched.
//
// What the next start does, for each record (a kill can land anywhere; each
// rule holds wherever it landed, and doing a step twice does no harm, so a
// kill during the recovery itself is put right by the start after it):
//   send:    send_temp_path gone: nothing (delivered and deleted, put back,
//            or never renamed). The bidirectional program's log, written after
//            the journal, says it was sent: delivered, so deleted. Otherwise
//            back to send_path, or, when a new packet has taken that name
//            meanwhile, filed among the inbound packets as the driver does.
//   staging: a file the program finished (it writes under a temporary
//            "*.part" name and renames only a whole, checked file) is whole:
//            the journal is marked first, then it moves to receive_path;
//            "*.part" files are removed, then the folder. All of it through
//            the folder's own handle: a link at the folder's name is not
//            followed (the folder is left as it is), a link in it is removed
//            itself, and a link at the program's log is not believed; each
//            is named in a failure line.
//   receive: receive_path gone: nothing. Reported whole, or at least the
//            announced size, or empty: filed among the inbound packets (an
//            empty one is what the accounting files after a call that
//            received nothing). Otherwise it is a partial file: removed, so
//            that the host's packet processor is never handed it.
// A file that reached the announced size is kept although the partner may
// not have heard that it arrived: it then sends the packet again, and a
// packet twice is better than a packet lost. The same holds for an outbound
// packet whose transfer ended just before the kill.
// Limits: the next start must come after a transfer program the killed run
// started has ended (it may still be writing); nothing is synced to disk, so
// a killed process is covered and a power cut is left to the file system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// What is in flight: the journal's records. Empty texts are absent records.
struct RecoveryJournal {
  std::string send_temp;      // the outbound packet may be under this name ...
  std::string send_path;      // ... and belongs under this one
  std::string receive_path;   // a received file may lie here
  int32_t receive_size = 0;   // the size the partner announced
  bool receive_done = false;  // the transfer reported it whole
  std::string staging;        // the bidirectional transfer's folder, in use
  bool operator==(const RecoveryJournal&) const = default;
};

/// The journal of the running call, as last written; `lines` are what the
/// start-up recovery did, for the network log.
struct RecoveryState {
  RecoveryJournal journal;
  std::vector<std::string> lines;
  bool write_failed = false;  // told once per run
};
extern RecoveryState recovery;

/// "recovery.<instance_ext>" in the current folder.
std::string journal_file_name();
/// The journal's text, check sum included.
std::string encode_journal(const RecoveryJournal& j);
/// Reads a journal's text; false when it is damaged in any way (then `j` is
/// unchanged).
bool decode_journal(const std::string& text, RecoveryJournal& j);

/// Start-up, before the inbound names are reserved: acts on a journal left
/// by an earlier run of this instance, prints what it did and removes it.
void recover_interrupted_call();
/// Writes the recovery's lines to the network log (once its name is known).
void recovery_write_network_log();

/// After the headers: a new link password they agreed (PASSWORD_AGREED) goes
/// into the callout list now, not only with the books at the end of the
/// call, so that a run killed in between does not leave the partner holding
/// a password this system does not know (the link would refuse every later
/// call). The books store the same password again.
/// Reads: new_password_state, partner_node, link_password.
/// Sets: nothing of the call state.
void commit_agreed_password();

// The journal steps of the call driver keep `recovery.journal` and its file
// (journal_file_name) up to date; none of them sets the call state, and
// each reads instance_ext (the journal's name) besides what it names.

/// Before the outbound packet moves to send_temp_path (the internal and
/// external transfers).
/// Reads: send_path, send_temp_path.
void journal_send_begins();
/// The outbound packet is deleted, back, or filed.
void journal_send_settled();
/// Before the partner's packet is received at receive_path.
/// Reads: receive_path, receive_size.
void journal_receive_begins();
/// After the receive: packet_received says whether it is whole.
/// Reads: packet_received.
void journal_receive_settled();
/// Before the bidirectional transfer: the outbound packet, the receive and
/// the staging folder at once.
/// Reads: send_size, send_path, send_temp_path, receive_path, receive_size.
void journal_hslink_begins();
/// Reads: packet_received.
void journal_hslink_settled();
/// Before the accounting makes and files receive_path.
/// Reads: receive_path, receive_size, packet_received.
void journal_filing_begins();
/// The call's files are settled: the journal goes.
void journal_call_settled();
