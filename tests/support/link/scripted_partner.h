// A scripted partner for the whole-call tests: it holds the far end of a lab
// line and speaks the program's wire protocol from its definition alone (the
// login of either side, the exchange header block, Y-modem blocks with a
// bitwise CRC), so that a test can play a partner that lies, floods, trickles
// or stops where a real copy of the program never would.
//
//   ChildLaunch launch;  launch.argv = {RELAYER_BIN};  launch.cwd = system.root;
//   PartnerCall r = run_against_partner(launch, line, [&](PartnerWire& w) {
//     partner_log_in_as_caller(w);
//     partner_send_header(w, exchange_header_text({.size = 1000}));
//     ...
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/os/line_pump.h"
#include "support/os/process.h"

/// The partner's end of the line. Bytes are taken one at a time, as the
/// program's own block layer takes them, so that a purge drops exactly what
/// has arrived so far.
struct PartnerWire {
  int fd = -1;
  std::string waiting;  // arrived, not yet taken
  bool ended = false;   // the other side hung up
  std::string taken;    // everything taken so far (bounded to the last 64 KB)

  /// One byte within `seconds`; -1 when none came (or the line ended).
  int byte(double seconds);
  /// Exactly `n` bytes, each within `seconds` of the one before; false when
  /// they did not all come (what came is in `out`).
  bool bytes(size_t n, std::string& out, double seconds);
  /// Takes bytes until `text` has come; false when it did not within `seconds`.
  bool wait_for(const std::string& text, double seconds);
  /// Drops every byte that has arrived by now.
  void purge();
  /// The same, saying whether `wanted` was among the bytes dropped.
  bool purge_seeing(uint8_t wanted);
  /// Puts `bytes` on the line; false when the line is gone.
  bool send(const std::string& bytes);
  /// Waits up to `seconds` for the other side to hang up, dropping what it
  /// sends meanwhile; true when it did.
  bool wait_end(double seconds);
  /// Ends the partner's side of the call.
  void hang_up();
};

/// What a call against a scripted partner gave.
struct PartnerCall {
  ChildResult relayer;  // exit code and console of the program under test
  double seconds = 0;   // from its start until it ended
  bool started = false;
};

/// Starts the program of `launch` (argv[0]) with the near end of a lab line
/// as its COM1 (inherited, as the host BBS hands a call over), the line
/// shaped by `line`, and runs `script` on the far end in a thread of its own.
/// Waits for both; the program is killed after `timeout` seconds.
PartnerCall run_against_partner(ChildLaunch launch, const PumpSettings& line,
                                const std::function<void(PartnerWire&)>& script, double timeout);

// ---- Blocks --------------------------------------------------------------

/// The CRC-16 of the X-modem family (polynomial 1021h, start 0), bit by bit.
uint16_t partner_crc16(const std::string& data);
/// One data block as it goes on the wire: SOH for up to 128 bytes, STX for
/// more (up to 1024); the data is filled up with zeros to the block's size.
std::string partner_block(uint8_t number, const std::string& data);
/// The 128 data bytes of Y-modem block 0: the name, a NUL, then `size_field`
/// exactly as given ("" for a block 0 that names no size).
std::string ymodem_block0(const std::string& name, const std::string& size_field);

// ---- Login and exchange header -------------------------------------------

/// The fields of an exchange header, in their order on the wire.
struct PartnerHeader {
  int node = 1;
  int pickup = 0;
  int figure = 0;
  long flags = 2;  // 1 external program, 2 free space and version follow, 4 bidirectional
  long long size = 0;
  std::string password = "NONE";
  long free_k = 100000;  // a third of the free kilobytes
  int version = 37;
  std::string net = "labnet";
};
/// The header text, fields separated by single spaces.
std::string exchange_header_text(const PartnerHeader& h);

/// The calling side's login after the BBS handed the call to the program:
/// waits for its announcement, answers it, and waits for the start byte.
/// `exact` takes that one byte and returns at once, as the protocol has it,
/// so that the other two start bytes may still be on their way; otherwise
/// they are let go by first. False when the program did not get that far.
bool partner_log_in_as_caller(PartnerWire& w, bool exact = false, double seconds = 30);
/// The BBS and the answering program's login, for a calling program: the
/// logon prompt when nudged, the announcement once identified, the start
/// bytes once answered.
bool partner_log_in_as_answer(PartnerWire& w, double seconds = 30);

/// Sends the header block as the protocol has it: send, drop what arrived
/// meanwhile, wait 10 s for one byte; ACK ends it, anything else is an error
/// and the block goes again, at most 6 times. The number of sends in `*sends`.
bool partner_send_header(PartnerWire& w, const std::string& text, int* sends = nullptr);
/// Receives the partner's header block as the protocol has it: a good
/// 128-byte block is acknowledged; anything else gets NAK and counts, and
/// the sixth error or a CAN gives up. The header text in `*text`;
/// `before_ack` (if set) runs once the block is in, before it is acknowledged.
bool partner_receive_header(PartnerWire& w, std::string* text = nullptr,
                            const std::function<void()>& before_ack = nullptr);

// ---- Y-modem --------------------------------------------------------------

/// What a scripted Y-modem sender sends.
struct PartnerSend {
  std::string block0;        // the 128 bytes of block 0 (ymodem_block0); empty: no block 0
  std::string data;          // the file, in 1024-byte blocks
  size_t repeat_blocks = 0;  // more than 0: that many 1024-byte blocks of fresh bytes instead of `data`
  double stop_at = 0;        // os_monotonic() after which no new block goes out; 0: none
};

/// What the sender saw.
struct PartnerSendReport {
  int start = -1;  // the receiver's start request ('C', NAK, CAN), -1 none
  bool block0_acked = false;
  int data_acked = 0;     // data blocks acknowledged
  bool canceled = false;  // the receiver sent CAN
  int eot_answer = -1;    // the last answer to EOT, -1 none
  bool line_ended = false;
};

/// The sender's side of one file: waits up to `start_seconds` for the start
/// request, then block 0, the data blocks and EOT, each repeated on NAK or
/// silence (10 s) at most 10 times; a CAN ends it.
PartnerSendReport partner_ymodem_send(PartnerWire& w, const PartnerSend& s, double start_seconds = 20);

/// What a scripted Y-modem receiver got.
struct PartnerReceiveReport {
  bool block0 = false;
  std::string data;  // the data blocks' bytes, zero fill included
  int data_blocks = 0;
  bool eot = false;
  bool canceled = false;
};
/// The receiver's side: asks with "C" until a block comes (at most
/// `start_seconds`), acknowledges good blocks, ends at EOT, CAN or silence.
PartnerReceiveReport partner_ymodem_receive(PartnerWire& w, double start_seconds = 20);
