// The lab's command line: `relayer-lab <command> ...` with the commands demo
// (a whole call between two sample systems), line (the simulated line between
// two endpoints), modem (a Hayes modem on a program's line), call (a calling
// relayer against an answering one), soak (many calls with faults and crash
// points), blocks (the CRC-16 experiment) and kill-after (a program killed
// after a time). Called by src/lab/main.cc.
#pragma once

#include <cstdint>

/// Reads: calling_out, hardware_flow, carrier_lost, carrier_lost_time, block_checks, os_clock_offset, phase_deadline,
/// port, the console, the keyboard, the line, the idle loop, the status file.
/// Sets: call, block_checks, port, the console, the keyboard, the line, the idle loop, the status file.
int lab_main(int argc, char** argv);
/// A count given to an option: decimal digits, no sign, nothing after them.
/// False when the text is none.
bool parse_count(const char* text, uint64_t* out);
