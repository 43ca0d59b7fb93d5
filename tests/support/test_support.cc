#include "support/test_support.h"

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
