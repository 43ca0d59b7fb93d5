// Helpers shared by the tests: a temporary folder that cleans up after
// itself, the bytes of test packets, the names in a folder, loopback sockets.
// (Running the built relayer is support/call/run_relayer.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/os/files.h"
#include "support/os/process.h"

/// A fresh folder for one test; removed when the test ends.
struct TempDir {
  std::string path;  // ends in '/'
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + name; }
};

/// Bytes of a file as text.
std::string file_text(const std::string& path);

/// `n` bytes of a repeatable pseudo-random pattern (a linear congruential
/// generator seeded with `seed`): packets that differ from seed to seed and
/// from block to block, and are the same at every run.
std::vector<uint8_t> pattern_bytes(size_t n, unsigned seed = 1);
/// pattern_bytes as text.
std::string pattern_text(size_t n, unsigned seed = 1);

/// The names in `dir` (without "." and ".."), sorted; empty when it cannot
/// be read.
std::vector<std::string> names_in(const std::string& dir);

/// A listening socket on 127.0.0.1 with a free port (put in `*port`) and the
/// given backlog (0 keeps further callers waiting at connect); -1 when none.
int listen_loopback(int* port, int backlog = 4);
/// A port of 127.0.0.1 where nothing listens now; 0 when none was found.
int closed_loopback_port();
