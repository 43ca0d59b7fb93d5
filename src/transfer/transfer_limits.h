// The bounds a transfer is held to whatever the partner sends: how many bytes
// a receive may take for the size the partner announced in its header, and
// how long a transfer may last on this call's line; and the line timing the
// program's own Y-modem sender and receiver share (a byte's time, the
// receiver's quiet wait). Used by the Y-modem sender and receiver, the
// external programs and the bidirectional path; an external program gets the
// limits through the environment.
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
/// generous margin for noise and retries (see the .cc for the formula). Our
/// own Y-modem holds a transfer that moves nothing to it; what it has moved
/// earns more (transfer_progress_credit).
/// Reads: connect_speed, config, instance_override, the waits.
/// Sets: nothing.
double transfer_time_limit(int64_t bytes);

/// Seconds that `bytes` moved (acknowledged by the receiver, or taken by us)
/// add to a Y-modem transfer's time limit: four times their time at the
/// slowest line the program serves, 300 bit/s, and 2 s a 1024-byte block.
/// A transfer that keeps moving at 300 bit/s or faster is never cut,
/// whatever speed the limit assumed; one that moves less than a quarter of
/// that ends at the limit plus this credit, and no partner can earn more
/// than receive_byte_limit's bytes' worth.
/// Reads: the waits.
/// Sets: nothing.
double transfer_progress_credit(int64_t bytes);

/// Test hook: every time limit is multiplied by it, so that a test can hold
/// a transfer to seconds. 1 in the program; nothing outside a test sets it.
extern double transfer_limit_scale;

/// The bit rate the limits assume: the connect speed, else the configured
/// speed of the port, else 300 bit/s (as held in 16 bits: 115200 is 49664).
/// Reads: connect_speed, config, instance_override.
/// Sets: nothing.
unsigned limit_bit_rate();

/// Seconds a byte (10 bits) takes at limit_bit_rate (115200 for 49664).
/// Reads: connect_speed, config, instance_override.
/// Sets: nothing.
double assumed_byte_seconds();

/// How long our Y-modem receiver lets the line stay quiet after noise or a
/// damaged block before it answers, on a line whose byte takes
/// `byte_seconds`; `measured` says whether that time was measured on this
/// line (see the .cc). Also what the sender expects a damaged block to cost.
double ymodem_quiet_seconds(double byte_seconds, bool measured);
