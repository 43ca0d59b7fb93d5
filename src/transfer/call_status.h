// The status file of a running call, "status.<instance_ext>" in the system's
// folder beside the journal: who the partner is, which side and stage the
// call is in, and for each direction of the transfer the file, its size, the
// bytes so far, the rate and the time left. A sysop's page, a monitor or
// relayer-config reads it; the call driver sets the stage, the transfers
// report their bytes, and the status window shows the same figures.
//
// Written whole: a new file beside it ("status.<ext>.new", made afresh
// without following a link at its name) renamed over the old one, so that a
// reader sees the old text or the new one, never part of one. Not synced: it
// says how a call goes now and need not outlive a power cut. Rewritten when
// the stage changes and while bytes move, but never twice within a second:
// a change that comes sooner is held back and written from inside the next
// wait once the second is over (os/idle.h), so that nothing wakes the
// program when nothing changes. Removed when the call ends; one left by a
// killed run names a process that is no longer there (call_status_live) and
// is replaced by the instance's next call.
//
// What is known of the bytes: the program's own Y-modem counts them; of a
// file an external program (DSZ-type or the bidirectional one) receives, the
// size the file has grown to, watched with inotify on its folder (the
// program's output is never read); of a file an external program sends,
// nothing but the time since it started.
#pragma once

#include <cstdint>
#include <string>

/// Where the call is. The words are those of the file.
enum CallStage {
  STAGE_NONE,
  STAGE_DIALING,    // "dialing": the dial attempts (or the line connected as it is)
  STAGE_LOGIN,      // "login": the logon handshake
  STAGE_HEADER,     // "header": the exchange headers
  STAGE_SENDING,    // "sending": the outbound packet
  STAGE_RECEIVING,  // "receiving": the partner's packet
  STAGE_BOTH_WAYS,  // "both-ways": the bidirectional program, both packets at once
  STAGE_BOOKS,      // "books": hang-up and the books after the call
};
/// "dialing", ...; "" for STAGE_NONE.
const char* call_stage_word(CallStage stage);
/// The stage of a word; STAGE_NONE for any other text.
CallStage call_stage_of(const std::string& word);

/// How the bytes of a direction are known.
enum ProgressSource {
  PROGRESS_COUNTED,    // "counted": the program's own transfer counts them
  PROGRESS_FILE_SIZE,  // "file-size": the size of the file being received
  PROGRESS_ELAPSED,    // "elapsed": not known; only the time since `since`
};
const char* progress_source_word(ProgressSource source);

/// One direction of the transfer; `file` empty: the direction does not run.
struct TransferStatus {
  std::string file;    // the packet's name, "Z12.net"
  int64_t size = -1;   // bytes; -1 not known
  int64_t bytes = -1;  // so far; -1 not known
  int64_t rate = -1;   // bytes a second, measured; -1 not yet
  int64_t left = -1;   // seconds, at that rate; -1 not known
  int64_t since = 0;   // seconds since 1970 when it began
  ProgressSource progress = PROGRESS_COUNTED;
  bool operator==(const TransferStatus&) const = default;
};

/// The whole file.
struct CallStatus {
  int64_t pid = 0;
  uint64_t process_start = 0;  // the process's start in clock ticks since boot (/proc)
  std::string boot;            // the boot's id, so that a pid of an earlier boot is not taken for a live one
  int instance = 0;
  std::string ext;         // "001", or "net"
  bool calling = false;    // the calling side; else the answering one
  uint16_t node = 0;       // the partner; 0 not yet known
  std::string network;     // the network's name (the partner's, once its header came)
  std::string phone;       // the number dialed (calling side)
  std::string line;        // what the line is: the QUOR_COM<n> value or the default device
  std::string peer;        // the far end's address when the line is a socket
  std::string connection;  // the connection as the call names it, "19200/EC"
  int64_t started = 0;     // seconds since 1970
  CallStage stage = STAGE_NONE;
  int64_t stage_since = 0;
  std::string method;   // "ymodem", "dsz" or "fhslink" once a transfer runs
  std::string program;  // the external program's name
  TransferStatus send, receive;
  int64_t updated = 0;  // when this text was written
  bool operator==(const CallStatus&) const = default;
};

/// The most bytes of a status file a reader takes.
constexpr size_t kCallStatusMax = 8192;
/// "status." and the extension.
constexpr const char kCallStatusPrefix[] = "status.";

/// The file's text. Values keep every byte: those below 20h, 7Fh and '%' are
/// written as "%XX".
std::string encode_call_status(const CallStatus& s);
/// Reads a text; false when it is not a whole status file (`s` unchanged).
bool decode_call_status(const std::string& text, CallStatus& s);
/// Whether the process that wrote `s` still runs: a process of that id,
/// started at that time in this boot.
bool call_status_live(const CallStatus& s);
/// "status.<instance_ext>".
/// Reads: instance_ext.
/// Sets: nothing.
std::string call_status_file_name();

// The call driver's hooks. Each reads the call state; none sets it.

/// The call enters `stage`: the file is made (at the first stage) or
/// rewritten. The transfer stages take their files from the call state.
/// Reads: instance_number, instance_ext, calling_out, partner_node, phone_number, pickup_requested, call_time,
/// connect_description, send_size, send_path, receive_size, receive_path, partner_capacity, protocol_flags,
/// external_program, partner_net_name, networks.current_net_dir, os_clock_offset, port.com_port_index, the console,
/// the idle loop, the status file.
/// Sets: the console, the idle loop, the status file.
void status_stage(CallStage stage);
/// The transfer of the current direction has moved `bytes` of `size` (the
/// program's own Y-modem, for each block): the file at most once a second,
/// and the status window's percent, rate and time left.
/// Reads: os_clock_offset, the console, the idle loop, the status file, the status window.
/// Sets: the console, the idle loop, the status file, the status window.
void transfer_progress(int64_t bytes, int64_t size);
/// The call is over: the file goes.
/// Reads: os_clock_offset, the console, the idle loop, the status file.
/// Sets: the console, the idle loop, the status file.
void status_call_ends();

/// The state of the status file of this run (tests reset it with `= {}`).
struct CallStatusWriter {
  bool active = false;  // a file is kept
  CallStatus status;
  std::string path;  // absolute, for the removal at exit
  double last_write = -1e9;
  bool pending = false;  // a change not yet written
  bool told = false;     // a failure was said once
  // The measurement of the direction that moves.
  double meter_start = 0;
  int64_t meter_bytes = -1;
  double samples_time[12] = {};
  int64_t samples_bytes[12] = {};
  int samples = 0;
  // The watch of a file an external program receives.
  int watch_fd = -1;
  double watch_quiet_until = 0;
  std::string watch_file;    // the file itself
  std::string watch_folder;  // where it or the program's folder appears
  std::string watch_prefix;  // the name of the program's folder begins so ("" none)
  std::string watch_inner;   // that folder, once seen
};
extern CallStatusWriter call_status;

/// "1.7k/s": a rate in at most six characters.
std::string rate_text(int64_t bytes_per_second);
