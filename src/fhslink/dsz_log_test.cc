#include "fhslink/dsz_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/os/test_support.h"

namespace {

LogEntry entry(char code) {
  LogEntry e;
  e.code = code;
  e.bytes = 10;
  e.path = "/in/x";
  return e;
}

// The log is appended to while it is a regular file; whatever else is found
// at its name (a link to a file, a dangling link, a FIFO) is replaced by a
// new file, and what it led to is left untouched.
TEST(FhslinkLog, WritesOnlyARegularFileOfItsOwn) {
  TempDir dir;
  const std::string log = dir / "hslinklg.001", victim = dir / "victim";
  const std::string line = log_line(entry('R'));
  struct Case {
    const char* what;
    int plant;  // 0 nothing, 1 an old log, 2 a link to the victim, 3 a dangling link, 4 a FIFO
    std::string expected;
  } cases[] = {
      {"new", 0, line},
      {"appended to an old log", 1, "old\r\n" + line},
      {"link to another file", 2, line},
      {"dangling link", 3, line},
      {"FIFO", 4, line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(log.c_str());
    write_file(victim, "victim's own");
    if (c.plant == 1) write_file(log, "old\r\n");
    int planted = 0;
    if (c.plant == 2) planted = symlink(victim.c_str(), log.c_str());
    if (c.plant == 3) planted = symlink((dir / "nowhere").c_str(), log.c_str());
    if (c.plant == 4) planted = mkfifo(log.c_str(), 0600);
    ASSERT_EQ(planted, 0);
    EXPECT_TRUE(log_append(log, entry('R')));
    struct stat st;
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(file_text(log), c.expected);
    EXPECT_EQ(file_text(victim), "victim's own");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"hslinklg.001", "victim"}));
  }
}

}  // namespace
