#include "support/test_support.h"

#include <dirent.h>

#include <algorithm>

TempDir::TempDir() : path(make_temp_dir("relayer-test")) {}
TempDir::~TempDir() { remove_tree(path); }

ChildResult run_relayer(const std::string& cwd, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env, double timeout) {
  ChildSpec launch;
  launch.argv.push_back(RELAYER_BIN_PATH);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.cwd = cwd;
  launch.unset_env = {"QUOR_INSTANCE", "QUOR_NET", "BBS", "OS", "DSZLOG"};
  for (int i = 1; i <= 8; ++i) launch.unset_env.push_back("QUOR_COM" + std::to_string(i));
  // This machine may have a real /dev/ttyS0 (the default line of COM1);
  // a test names its line, or gets none.
  launch.env = {{"QUOR_COM1", "/dev/null"}};
  for (const auto& kv : env) launch.env.push_back(kv);
  return run_child(launch, timeout);
}

std::string file_text(const std::string& path) {
  std::vector<uint8_t> b = read_file(path);
  return std::string(b.begin(), b.end());
}

std::vector<uint8_t> pattern_bytes(size_t n, unsigned seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

std::string pattern_text(size_t n, unsigned seed) {
  std::vector<uint8_t> b = pattern_bytes(n, seed);
  return std::string(b.begin(), b.end());
}

std::vector<std::string> names_in(const std::string& dir) {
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
