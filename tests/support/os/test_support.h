// Helpers shared by the tests: a temporary folder that cleans up after
// itself, running the built binaries, the bytes of test packets and the
// names in a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lab/process.h"
#include "lab/system_tree.h"

/// A fresh folder for one test; removed when the test ends.
struct TempDir {
  std::string path;  // ends in '/'
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + name; }
};

/// Runs the built relayer in `cwd` with `args`; QUOR_* and BBS are cleared
/// unless given in `env`.
ChildResult run_relayer(const std::string& cwd, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env = {}, double timeout = 60);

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
