// For fhslink's tests: the names in a folder, to check what a run left there.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

/// The names in `dir` (without "." and ".."), sorted; empty when it cannot be read.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}
