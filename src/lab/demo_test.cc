// The demo's sample systems go under TMPDIR; one it cannot use there is
// named with the reason, and the demo ends with exit code 1 at once. (The
// whole demo runs as the README's example, scripts/check-readme.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/netfiles/system_tree.h"
#include "support/os/process.h"
#include "support/os/test_support.h"

namespace {

TEST(LabDemo, NamesATmpdirItCannotUse) {
  TempDir tmp;
  const std::string file = tmp.path + "a-file";
  write_file(file, std::string("x"));
  for (const std::string& bad : {tmp.path + "missing", file}) {
    SCOPED_TRACE(bad);
    ChildLaunch launch;
    launch.argv = {LAB_BIN, "demo"};
    launch.env = {{"TMPDIR", bad}};
    const ChildResult r = run_child(launch, 60);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("demo: cannot make the sample systems in TMPDIR=" + bad + ": "), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("; set TMPDIR to a folder you can write in\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("terminate"), std::string::npos) << r.output;
  }
}

}  // namespace
