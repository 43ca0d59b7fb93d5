// The program's own Y-modem sender: one file per call, block 0 with name,
// size and time, 1024-byte blocks down to a remainder of 128 (128-byte ones
// while they carry more: on a line that damages many bytes, by less the
// longer its round trip), EOT at the end. Used by send_file when no
// external transfer program is in force.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

/// Sends the file at `path`; `sent_ok` becomes 1 when every data block was
/// acknowledged within the transfer's time limit (transfer_time_limit of
/// the file's size, and transfer_progress_credit of what was acknowledged),
/// after which the send is cancelled. A `control_value` other than 0 first goes out as a control
/// frame. `use_crc` is the mode until the receiver's start request sets it;
/// `ymodem` 1 sends block 0 and 1024-byte blocks, 0 only 128-byte blocks.
/// Reads: connect_speed, carrier_lost, carrier_lost_time, block_checks, config, dos_open_calls, instance_override,
/// os_clock_offset, phase_deadline, port.com_port_index, the console, the keyboard, the line, the idle loop,
/// the status file, the status window, the waits.
/// Sets: carrier_lost, carrier_lost_time, block_checks, dos_open_calls, phase_deadline, the console, the keyboard,
/// the line, the idle loop, the status file, the status window.
void ymodem_send_file(const std::string& path, uint16_t& sent_ok, uint8_t control_value, uint16_t use_crc,
                      uint16_t ymodem);

/// Waits up to 90 seconds (and not past the phase deadline) for "C" (CRC
/// mode) or NAK (checksum mode); 1 when the receiver started, 0 on CAN,
/// silence, ESC or a lost carrier.
/// Reads: carrier_lost, carrier_lost_time, os_clock_offset, phase_deadline, port.com_port_index, the console,
/// the keyboard, the line, the idle loop, the status file.
/// Sets: carrier_lost, carrier_lost_time, the console, the keyboard, the line, the idle loop, the status file.
int wait_receiver_start(uint16_t& use_crc, uint16_t& abort);

/// What send_file_block is told and measures of one block's sends.
struct BlockTiming {
  double line_seconds = 0;     // in: how long the block's bytes may take on the line, added to the answer wait
  double answered_after = -1;  // out: seconds from the last send to its answer (ACK or CAN)
  bool first_try = false;      // out: the first send was acknowledged
};

/// Builds one block (data from `file` at `offset`; for BLOCK_HEADER `offset`
/// is the file size) and sends it until it is answered, at most 9 times and
/// not again once the phase deadline has passed; each send waits 10 s for
/// its answer, and `timing`'s line_seconds more.
/// Returns ACK, CAN, or NAK for a block that failed. A data block that cannot
/// be read whole from the first `file_size` bytes of the file fails at once,
/// unsent, so that a damaged read never reaches the partner as data.
/// Reads: carrier_lost, carrier_lost_time, block_checks, os_clock_offset, phase_deadline, port.com_port_index,
/// the console, the keyboard, the line, the idle loop, the status file, the status window.
/// Sets: carrier_lost, carrier_lost_time, block_checks, the console, the keyboard, the line, the idle loop,
/// the status file, the status window.
uint8_t send_file_block(int file, int32_t offset, uint16_t kind, uint8_t number, uint16_t& use_crc,
                        const std::string& path, uint16_t& total_errors, uint16_t& abort, int32_t file_size,
                        BlockTiming* timing = nullptr);

/// Block 0 for a file: base name, NUL, size in decimal, a space, the time in
/// octal, NUL; the 128-byte block count in bytes 126-127, low byte first.
void build_block_zero(uint8_t* block, const std::string& path, int32_t size, int32_t time);
/// The time block 0 carries for a file modified at `mtime`: seconds since
/// 1970 plus the local zone's standard offset east of UTC.
int32_t block_zero_time(time_t mtime);

/// Seconds one byte takes on the line, for the time-left estimate: 12.656
/// divided by the connect speed, or by this port's configured speed when no
/// connect speed is known; 0 when neither is.
/// Reads: connect_speed, config, instance_override.
/// Sets: nothing.
double transfer_seconds_per_byte();
