/*
 * Turns a time of day into a password: its scaled fraction seeds a small generator, and each draw
 * picks a letter.
 */
#include "call/random_password.h"

#include <cmath>
#include <cstdint>

namespace {
// The classic linear congruential generator of the DOS C libraries.
struct LibraryRandom {
  uint32_t state;
  int next() {
    state = state * 0x015A4E35u + 1u;
    return static_cast<int>((state >> 16) & 0x7FFF);
  }
};
}  // namespace

std::string make_password(double time_of_day, double divisor) {
  double x = time_of_day / divisor;
  // floor() keeps f from 0 up to 1; x = 3.25 gives 0.25 and the seed 2500.
  double f = x - std::floor(x);
  LibraryRandom r{static_cast<uint32_t>(static_cast<int32_t>(10000.0 * f)) & 0xFFFFu};
  std::string p;
  for (int i = 0; i < 15; ++i) p.push_back(static_cast<char>('A' + r.next() % 26));
  return p;
}
