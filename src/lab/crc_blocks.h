// The block experiment: `relayer-lab blocks` sends blocks of 1024 bytes with
// their CRC-16 through a lab line with byte errors into the program's block
// layer and counts the damaged blocks the CRC lets through, beside what CRC-16
// theory predicts.
#pragma once

/// Reads: calling_out, hardware_flow, carrier_lost, carrier_lost_time, block_checks, os_clock_offset, phase_deadline,
/// port, the console, the keyboard, the line, the idle loop, the status file.
/// Sets: call, block_checks, port, the console, the keyboard, the line, the idle loop, the status file.
int blocks_command(int argc, char** argv);
