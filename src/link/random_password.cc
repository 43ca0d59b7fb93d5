#include "link/random_password.h"

#include <sys/random.h>

#include <cerrno>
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

// A byte below this is taken; the rest are drawn again, so that each of the
// 26 letters is equally likely.
constexpr unsigned kFairByteLimit = 256 - 256 % 26;

// Letters from the kernel's random source; false when it cannot be read.
bool kernel_password(std::string& out) {
  out.clear();
  while (out.size() < kPasswordLetters) {
    unsigned char bytes[32];
    ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got && out.size() < kPasswordLetters; ++i)
      if (bytes[i] < kFairByteLimit) out.push_back(static_cast<char>('A' + bytes[i] % 26));
  }
  return true;
}

}  // namespace

std::string seeded_password(double time_of_day, double divisor) {
  double x = time_of_day / divisor;
  double f = x - std::floor(x);
  LibraryRandom r{static_cast<uint32_t>(static_cast<int32_t>(10000.0 * f)) & 0xFFFFu};
  std::string p;
  for (size_t i = 0; i < kPasswordLetters; ++i) p.push_back(static_cast<char>('A' + r.next() % 26));
  return p;
}

std::string make_password(double time_of_day, double divisor) {
  // A password seeded from the clock has at most 10000 values, and anyone who
  // knows roughly when the program started can try them: the letters come
  // from the kernel instead, in the same form.
  std::string p;
  if (kernel_password(p)) return p;
  return seeded_password(time_of_day, divisor);
}
