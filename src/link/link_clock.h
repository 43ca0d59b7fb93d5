// Elapsed time for the link's waits: differences of time_now() that stay
// right when a wait runs over midnight, where the clock starts again at 0.
// Used by the login handshakes and the header exchange.
#pragma once

#include <cmath>

/// Seconds from `start` to `now` (both time_now() values). A difference below
/// minus half a day is a wait that crossed midnight and gets the day added; a
/// small step back of the clock counts as its absolute value.
inline double link_elapsed(double start, double now) {
  double d = now - start;
  if (d < -43200.0) d += 86400.0;
  return std::fabs(d);
}
