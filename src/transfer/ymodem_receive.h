// The program's own Y-modem receiver: creates the file afresh, asks for CRC
// or checksum mode, takes size and time from block 0, writes the data blocks
// in order cut to the announced size, and stops at an EOT once that size is
// in. Noise or a damaged block is answered with one NAK once the line has
// gone quiet (for a time scaled to the line). It takes no more than the
// partner's header announced and one block, and ends at the transfer's time
// limit, which what it takes moves on; a failed transfer leaves no file. The
// block that completes the size is on the disk (the file synced, and its
// name in its folder) before its ACK: that ACK is the sender's commit point,
// after which it deletes its packet. Used by receive_file when no external
// program is in force.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// Receives one file into `path`; `received_ok` becomes 1 when it arrived
/// whole, else 0 and no file is left at `path`. A control frame's value is
/// stored in `control_value`. `use_crc` 1 asks for CRC mode, 0 for checksum.
/// call.receive_size, the size the partner's header announced, bounds the
/// bytes taken (receive_byte_limit) and the time (transfer_time_limit, and
/// transfer_progress_credit of what was taken), and
/// is the size an EOT must wait for when block 0 gives none; past either
/// bound the sender gets a CAN and the transfer fails.
/// Reads: connect_speed, carrier_lost, carrier_lost_time, receive_size, block_checks, config, dos_open_calls,
/// instance_override, os_clock_offset, phase_deadline, port.com_port_index, the console, the keyboard, the line,
/// the idle loop, the status file, the status window, the waits.
/// Sets: carrier_lost, carrier_lost_time, block_checks, dos_open_calls, phase_deadline, the console, the keyboard,
/// the line, the idle loop, the status file, the status window.
void ymodem_receive_file(const std::string& path, uint8_t& control_value, uint16_t& received_ok, uint16_t use_crc);

/// Reads block 0 (`n` bytes): after the name's NUL at most 15 decimal digits
/// give `size` (0 without digits, and 0 for a number that does not fit a
/// signed 32-bit count); after the first space from there, before
/// byte 64, octal digits give `time`, which is left alone when there is no
/// such space.
void parse_block_zero(const uint8_t* block, size_t n, int32_t& size, int32_t& time);

/// Sets the file's date and time from a block 0 time (seconds since 1970):
/// only from 1980 on, seconds rounded down to an even number, as a file
/// date of the old file system kept them. Returns 0 when set or not needed.
int set_block_zero_time(const std::string& path, int32_t time);
