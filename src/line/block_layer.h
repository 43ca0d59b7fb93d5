// The block layer of the program's own Y-modem: frames and sends one block,
// receives and checks one, keeps the CRC-16 and the 8-bit checksum, and waits
// for one character while the operator may press ESC. Used by the header
// exchange and by the Y-modem sender and receiver.
#pragma once

#include <cstddef>
#include <cstdint>

/// Control bytes on the wire.
enum : uint8_t {
  CH_SOH = 0x01,      // block with 128 data bytes
  CH_STX = 0x02,      // block with 1024 data bytes
  CH_EOT = 0x04,      // end of the file
  CH_ACK = 0x06,      // block accepted
  CH_NAK = 0x15,      // block refused; start request for checksum mode
  CH_CAN = 0x18,      // cancel
  CH_CRC = 0x43,      // "C": start request for CRC mode
  CH_CONTROL = 0x81,  // first byte of a three-byte control frame
  CH_ESC = 0x1B,      // the operator's abort key
};

/// Kinds accepted by send_block.
enum : uint16_t {
  BLOCK_DATA_128 = 0,
  BLOCK_DATA_1K = 1,
  BLOCK_EOT = 2,
  BLOCK_CAN = 3,
  BLOCK_CONTROL = 4,
  BLOCK_HEADER = 5,  // framed like BLOCK_DATA_128: block 0, the exchange header
};

/// Results of receive_block, in their fixed numbering.
enum : uint16_t {
  RX_GOOD_128 = 0,
  RX_GOOD_1K = 1,
  RX_BAD_CHECK = 2,
  RX_BAD_NUMBER = 3,
  RX_CANCEL = 4,
  RX_EOT = 5,
  RX_LOCAL_ABORT = 6,
  RX_TIMEOUT = 7,
  RX_CONTROL = 8,
  RX_NOISE = 9,
};

/// The check accumulators, one pair for the process; every block clears both
/// just before its first data byte.
struct BlockChecks {
  uint16_t block_crc = 0;
  uint8_t block_checksum = 0;
};
extern BlockChecks block_checks;

/// Data bytes of the two block sizes.
constexpr size_t kBlockSmall = 128;
constexpr size_t kBlockLarge = 1024;

/// Advances block_crc (CRC-16/XMODEM: polynomial 1021h, start 0, no
/// reflection, no final XOR) and block_checksum by one byte.
/// Reads: block_checks.
/// Sets: block_checks.
void crc_update(uint8_t byte);
/// crc_update over `n` bytes.
/// Reads: block_checks.
/// Sets: block_checks.
void crc_update_bytes(const uint8_t* data, size_t n);
/// The CRC-16/XMODEM of `n` bytes, started from `crc`.
uint16_t crc16_xmodem(const uint8_t* data, size_t n, uint16_t crc = 0);

/// The moment (os_monotonic() seconds) at which the current phase must end,
/// whatever the partner sends; 0 = none. Past it no wait of this layer
/// blocks: wait_for_char and block_read_byte only take what is already
/// there. A phase (header exchange, transfer) sets it once at its start, so
/// that a trickle of bytes never pushes its end back, and clears it after.
extern double phase_deadline;
/// Sets phase_deadline `seconds` from now.
/// Reads: nothing.
/// Sets: phase_deadline.
void set_phase_deadline(double seconds);
/// True when a deadline is set and has passed.
/// Reads: phase_deadline.
/// Sets: nothing.
bool phase_deadline_passed();
/// Seconds left before the deadline (a large figure when none is set).
/// Reads: phase_deadline.
/// Sets: nothing.
double phase_seconds_left();

/// Waits at most `seconds` for a received byte; ESC at the keyboard sets
/// `local_abort` and ends the wait. 0 when nothing came (or a NUL came). A
/// time of 0 or less only looks whether a byte is already there.
/// Reads: carrier_lost, carrier_lost_time, os_clock_offset, phase_deadline, port.com_port_index, the console,
/// the keyboard, the line, the idle loop, the status file.
/// Sets: carrier_lost, carrier_lost_time, the console, the keyboard, the line, the idle loop, the status file.
uint8_t wait_for_char(double seconds, uint16_t& local_abort);
/// One byte inside a block: waits up to 5 seconds, but once `timed_out` is
/// set only takes bytes already there. Feeds the byte to crc_update.
/// Reads: carrier_lost, carrier_lost_time, block_checks, os_clock_offset, phase_deadline, port.com_port_index,
/// the console, the keyboard, the line, the idle loop, the status file.
/// Sets: carrier_lost, carrier_lost_time, block_checks, the console, the line, the idle loop, the status file.
uint8_t block_read_byte(uint16_t& timed_out);

/// Drops everything received until the line has been quiet for `quiet`
/// seconds, so that an answer goes out only once the rest of a damaged block
/// (or other noise) is over. Ends early at ESC (which sets `local_abort`), a
/// lost carrier or the phase deadline.
/// Reads: carrier_lost, carrier_lost_time, os_clock_offset, phase_deadline, port.com_port_index, the console,
/// the keyboard, the line, the idle loop, the status file.
/// Sets: carrier_lost, carrier_lost_time, the console, the keyboard, the line, the idle loop, the status file.
void purge_until_quiet(double quiet, uint16_t& local_abort);

/// Sends one block of `kind` (data from `data`, 128 or 1024 bytes), or the
/// single EOT or CAN, or the control frame carrying `number`. The receive
/// buffer is purged just before a data block goes out.
/// Reads: carrier_lost, carrier_lost_time, block_checks, os_clock_offset, port.com_port_index, the console, the line.
/// Sets: carrier_lost, carrier_lost_time, block_checks, the console, the line, the idle loop.
void send_block(const uint8_t* data, uint16_t kind, uint16_t use_crc, uint8_t number);
/// Receives one block into `buffer` (1024 bytes) and checks it. `number`
/// receives the block number, or a control frame's value.
/// Reads: carrier_lost, carrier_lost_time, block_checks, os_clock_offset, phase_deadline, port.com_port_index,
/// the console, the keyboard, the line, the idle loop, the status file.
/// Sets: carrier_lost, carrier_lost_time, block_checks, the console, the keyboard, the line, the idle loop,
/// the status file.
uint16_t receive_block(uint8_t* buffer, uint8_t& number, uint16_t use_crc);
