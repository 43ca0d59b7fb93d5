// The lab's proof under faults. The soak runs many whole calls, several at
// once, each between a fresh pair of systems in a folder of its own, with the
// line, the packets and the transfer method drawn from the call's own seed;
// in crash runs one side is killed (SIGKILL) at a random moment and both are
// started again for a second call. After each call the files both systems
// hold are checked against the promise that no packet is lost or corrupted.
// Used by `relayer-lab soak` and the crash tests; the crash runs put the kill
// wrapper (kill_after.h) before a relayer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// The seeded generator (splitmix64) every draw of a call comes from; the
/// block experiment draws its blocks from it too.
struct Draw {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool chance(double p) { return unit() < p; }
};

enum SoakMethod { SOAK_YMODEM, SOAK_FDSZ, SOAK_FHSLINK, SOAK_METHODS };

/// What one call's seed draws.
struct SoakCall {
  uint64_t seed = 0;
  SoakMethod method = SOAK_YMODEM;
  uint32_t bit_rate = 0;
  double delay = 0;  // one way, seconds
  double error_rate = 0;
  uint64_t cut_after_bytes = 0;  // 0: the line holds
  size_t caller_size = 0, answer_size = 0;
  bool caller_has = false, answer_has = false;    // a packet waits for the partner
  char caller_letter = 'S', answer_letter = 'S';  // Z<node>.net or S<node>.net
  bool pickup = false;
  bool password = false;                         // the link has a password already
  int caller_instance = 0, answer_instance = 0;  // 0: QUOR_INSTANCE unset
  // Crash runs.
  int kill_side = 0;        // 0 none, 1 the caller, 2 the answering side
  double kill_after = 0;    // seconds after the relayer started
  bool kill_group = false;  // with the transfer program it started
  // Not drawn: both relayers run under valgrind's memory checker.
  bool valgrind = false;
};

/// What a soak may hold fixed instead of drawing it; the rest of the call is
/// drawn as always, and with nothing fixed the draw is the usual one.
struct SoakFixed {
  int method = -1;                    // a SoakMethod; -1: drawn
  uint32_t bit_rate = 0;              // 0: drawn
  double error_rate = -1;             // < 0: drawn
  size_t min_size = 0, max_size = 0;  // both 0: drawn; else packets log-uniform between them
};

/// The call that `seed` stands for; `crash` adds a kill.
SoakCall soak_draw(uint64_t seed, bool crash, const SoakFixed& fixed = {});
/// One line saying what was drawn.
std::string soak_describe(const SoakCall& c);

/// What one call (and, in a crash run, the call after it) left.
struct SoakOutcome {
  int packets = 0;    // outbound packets that existed
  int delivered = 0;  // filed on the partner, byte-identical
  int queued = 0;     // still waiting under the outbound name
  int lost = 0;
  int corrupt = 0;              // filed packets that are not a partner's packet
  int duplicated = 0;           // delivered more than once, or delivered and still waiting
  bool cut = false;             // the line was cut
  bool killed = false;          // the kill came before the relayer ended
  int recovered = 0;            // things the restarted side put right
  bool password_split = false;  // the two systems ended with different passwords
  double seconds = 0;
  std::string problem;  // the first broken promise; empty when none
};

/// Runs the call in a new folder under `root` (removed afterwards unless it
/// broke a promise or `keep`); `report` (may be null) gets the details.
SoakOutcome soak_run(const SoakCall& c, const std::string& root, bool keep, std::string* report);

int soak_command(int argc, char** argv);
