// `relayer-lab demo` (the README's `make demo`): a whole call between two
// sample systems on the lab line, with a packet waiting on each side, and a
// plain account of what happened. Exit code 0 only when both packets arrived
// byte-identical and both sides kept their books.
#pragma once

/// Reads: the console.
/// Sets: the console.
int lab_demo();
