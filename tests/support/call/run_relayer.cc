#include "support/call/run_relayer.h"

ChildResult run_relayer(const std::string& cwd, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env, double timeout) {
  ChildLaunch launch;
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
