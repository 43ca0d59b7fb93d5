// Carries an fhslink session over its line (standard input and output): the
// descriptors made non-blocking, and raw when they are a terminal, for the
// run and put back after; one poll() wait for input, room for output and the
// session's next timer, so nothing spins. Used by fhslink's entry and tests.
//
// Frames are made only while the line's own queue is short, so that the
// acknowledgement each one carries is fresh when it leaves. On a terminal,
// a pipe or a local socket that queue is what the line has not passed on
// (TIOCOUTQ), kept to a tenth of a second of the line. On a TCP socket
// only the bytes the kernel has not sent yet count (SIOCOUTQNSD; what is
// sent and not yet acknowledged is the kernel's window, not a queue), kept
// between half of and kStreamAheadSeconds of the measured delivery rate
// (at least two largest frames): TCP_NOTSENT_LOWAT is set to that, so the
// socket reports room for output when the unsent bytes fall below half of
// it, and the loop sleeps until then. TCP_NODELAY is set for the run, so a
// STATUS never waits behind an unacknowledged segment. Both options are put
// back as they were found.
#pragma once

#include "fhslink/session.h"

/// Seconds on a clock that never jumps.
double line_clock();
/// Set from a signal handler: the run ends as if the line had been lost.
extern volatile int line_interrupted;
/// Runs the session until it is over or the line is lost, then ends it.
/// Returns session_end's exit code.
/// Reads: line_interrupted.
/// Sets: nothing.
int run_on_line(Session& s, int in_fd, int out_fd);
