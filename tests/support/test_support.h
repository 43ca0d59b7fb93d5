// Helpers shared by the tests: a temporary folder that cleans up after
// itself, and running the built binaries.
#pragma once

#include <string>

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
