// The built relayer run as a test runs it: in a folder of the test's, with the
// line and the host's variables as the test says and nothing of ours.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/os/process.h"

/// Runs the built relayer in `cwd` with `args`; QUOR_* and BBS are cleared
/// unless given in `env`.
ChildResult run_relayer(const std::string& cwd, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env = {}, double timeout = 60);
