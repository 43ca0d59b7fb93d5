// The bounds a transfer is held to whatever the partner sends: how many bytes
// a receive may take for the size the partner announced in its header, and
// how long a transfer may last on this call's line. Used by the Y-modem
// sender and receiver, the external programs and the bidirectional path; an
// external program gets them through the environment.
#pragma once

#include <cstdint>

/// The environment variables that hand the limits to an external transfer
/// program: most bytes it may receive, and seconds it may run. Unset means
/// no limit (a program started by hand).
constexpr char kReceiveLimitVariable[] = "RELAYER_RECEIVE_LIMIT";
/// The size the partner announced for the packet a program receives: a
/// file of that size is whole even when the program's closing exchange
/// fails on a line that drops at the very end.
constexpr char kReceiveSizeVariable[] = "RELAYER_RECEIVE_SIZE";
constexpr char kTimeLimitVariable[] = "RELAYER_TIME_LIMIT";

/// Most bytes a receive of a packet announced as `announced` bytes may
/// take: the size plus one 1024-byte block, since a sender's last block may
/// run past the size.
int64_t receive_byte_limit(int32_t announced);

/// Seconds a transfer of `bytes` may last on this call's line, with a
/// generous margin for noise and retries (see the .cc for the formula).
double transfer_time_limit(int64_t bytes);

/// Test hook: every time limit is multiplied by it, so that a test can hold
/// a transfer to seconds. 1 in the program; nothing outside a test sets it.
extern double transfer_limit_scale;

/// The bit rate the limits assume: the connect speed, else the configured
/// speed of the port, else 300 bit/s.
unsigned limit_bit_rate();
