// Carries an fhslink session over its line (standard input and output): the
// descriptors made non-blocking, and raw when they are a terminal, for the
// run and put back after; one poll() wait for input, room for output and the
// session's next timer, so nothing spins. Used by fhslink's entry and tests.
#pragma once

#include "fhslink/session.h"

/// Seconds on a clock that never jumps.
double line_clock();
/// Set from a signal handler: the run ends as if the line had been lost.
extern volatile int line_interrupted;
/// Runs the session until it is over or the line is lost, then ends it.
/// Returns session_end's exit code.
int run_on_line(Session& s, int in_fd, int out_fd);
