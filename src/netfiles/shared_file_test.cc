/*
 * Checks how the shared-file openers behave when a file is free, busy or missing. A forked child
 * holds a real lock for the waiting tests, while the sharing test uses several handles in this
 * process. Differences in the global dos_open_calls show how many attempts an opener made. The
 * guards and the DOS-style name handling of the layer below are checked at the end.
 */
#include "netfiles/shared_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netfiles/network_log.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/os/test_support.h"

namespace {

// A second process that holds `path` with a deny-all lock for `seconds`.
// Returns once the lock is held.
pid_t hold_lock(const std::string& path, double seconds) {
  // The child sends one byte through this pipe after flock succeeds, so the caller cannot try its
  // open before the file is really locked.
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    int fd = open(path.c_str(), O_RDWR);
    flock(fd, LOCK_EX);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    os_sleep(seconds);
    // _exit skips the test program's exit handlers in the child; the end of the process also drops
    // the lock.
    _exit(0);
  }
  // With the parent's write end closed, the read below returns 0 instead of blocking if the child
  // dies before it reports.
  close(ready[1]);
  char c;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  return pid;
}

void reap(pid_t pid) {
  int st;
  waitpid(pid, &st, 0);
}

TEST(SharedFile, ShOpenWaitsForAShortDenyAllHold) {
  TempDir dir;
  write_file(dir / "CALLOUT.NET", std::string("@1\r\n"));
  // 0.2 s is shorter than sh_open's waiting, whose 10 ms pauses alone add up to about half a
  // second.
  pid_t holder = hold_lock(dir / "CALLOUT.NET", 0.2);
  int h = sh_open(dir / "CALLOUT.NET", DOS_RDONLY | DOS_BINARY);
  EXPECT_GE(h, 0);
  close_guard(h);
  reap(holder);
}

TEST(SharedFile, ShOpenGivesUpOnAFileThatStaysLocked) {
  TempDir dir;
  write_file(dir / "CALLOUT.NET", std::string("@1\r\n"));
  pid_t holder = hold_lock(dir / "CALLOUT.NET", 5.0);
  long before = dos_open_calls;
  EXPECT_LT(sh_open(dir / "CALLOUT.NET", DOS_RDONLY | DOS_BINARY), 0);
  // One open before the loop, then one for each counter value from 1 to 100.
  EXPECT_EQ(dos_open_calls - before, 101);
  kill(holder, SIGKILL);
  reap(holder);
}

TEST(SharedFile, ShOpenOfAMissingFileTriesOnce) {
  TempDir dir;
  long before = dos_open_calls;
  EXPECT_LT(sh_open(dir / "MISSING.NET", DOS_RDONLY | DOS_BINARY), 0);
  // After the first failure sh_open finds no such file and returns without entering its retry
  // loop.
  EXPECT_EQ(dos_open_calls - before, 1);
}

TEST(SharedFile, ReadersShareWritersExclude) {
  TempDir dir;
  write_file(dir / "F", std::string("x"));
  int r1 = sh_open(dir / "F", DOS_RDONLY | DOS_BINARY);
  int r2 = plain_open(dir / "F");
  EXPECT_GE(r1, 0);
  EXPECT_GE(r2, 0);  // deny-write readers let each other in
  long before = dos_open_calls;
  EXPECT_LT(excl_open(dir / "F", 0), 0);  // but keep a writer out
  // The first try plus every retry, since r1 and r2 stay open throughout.
  EXPECT_EQ(dos_open_calls - before, 1 + kExclRetries);
  close_guard(r1);
  close_guard(r2);
  int w = excl_open(dir / "F", 0);
  EXPECT_GE(w, 0);
  EXPECT_LT(plain_open(dir / "F"), 0);  // and a writer keeps readers out
  close_guard(w);
}

TEST(SharedFile, ExclOpenAgainstAHeldLock) {
  TempDir dir;
  write_file(dir / "CONTACT.NET", std::string(34, '\0'));
  // The hold must outlast all 500 retries of at least 1 ms each; the child is killed afterwards,
  // so the test never waits the full 30 s.
  pid_t holder = hold_lock(dir / "CONTACT.NET", 30.0);
  EXPECT_LT(excl_open(dir / "CONTACT.NET", 0), 0);
  kill(holder, SIGKILL);
  reap(holder);
  // A hold that ends within the retries is waited out.
  holder = hold_lock(dir / "CONTACT.NET", 0.1);
  int h = excl_open(dir / "CONTACT.NET", 0);
  EXPECT_GE(h, 0);
  close_guard(h);
  reap(holder);
}

TEST(SharedFile, ExclOpenCreateAndTruncate) {
  TempDir dir;
  int h = excl_open(dir / "NEW.LOG", 0);
  EXPECT_LT(h, 0);  // no create bit: a missing file stays missing
  h = excl_open(dir / "NEW.LOG", DOS_CREAT);
  ASSERT_GE(h, 0);
  dos_write(h, "hello", 5);
  close_guard(h);
  h = excl_open(dir / "NEW.LOG", DOS_CREAT);
  EXPECT_EQ(dos_length(h), 5);  // create alone keeps the contents
  close_guard(h);
  h = excl_open(dir / "NEW.LOG", DOS_CREAT | DOS_TRUNC);
  EXPECT_EQ(dos_length(h), 0);
  close_guard(h);
}

TEST(SharedFile, GuardsOnAClosedHandleLogALine) {
  TempDir dir;
  call = {};
  call.network_log_path = dir / "NETL001.LOG";
  char buf[4];
  EXPECT_EQ(read_guard(-1, buf, sizeof buf), -1);
  EXPECT_EQ(close_guard(-1), -1);
  network_log_write(nullptr);
  // The literal is split after \x03 because a hex escape takes every hex digit that follows, and
  // "6A" would be read as part of it.
  EXPECT_EQ(file_text(dir / "NETL001.LOG"),
            "\r\n\x03"
            "6Attempted to read from closed file.\r\n");
}

TEST(SharedFile, GuardsOnAnOpenHandleDoTheWork) {
  TempDir dir;
  call = {};
  call.network_log_path = dir / "NETL001.LOG";
  write_file(dir / "F", std::string("abcdef"));
  int h = plain_open(dir / "F");
  // Zeroed so that the 3 bytes read are followed by a terminator for the string comparison.
  char buf[8] = {};
  EXPECT_EQ(read_guard(h, buf, 3), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(close_guard(h), -1);
  // No log file appears, as read_guard writes its line only for handle -1.
  EXPECT_FALSE(dos_file_exists(dir / "NETL001.LOG"));
}

TEST(SharedFile, DosNamesAndCase) {
  TempDir dir;
  make_dirs(dir / "Net");
  write_file(dir / "Net/Z12.NET", std::string("packet"));
  // A DOS-style path with backslashes and other letter case finds the file.
  std::string dos = dir.path + "NET\\z12.net";
  EXPECT_TRUE(dos_file_exists(dos));
  int h = plain_open(dos);
  EXPECT_EQ(dos_length(h), 6);
  close_guard(h);
  // Rename never replaces an existing file, whatever its letter case.
  write_file(dir / "Net/S12.net", std::string("other"));
  // The target differs from the existing Z12.NET only in letter case, yet it counts as taken and
  // the packet keeps its contents.
  EXPECT_NE(dos_rename(dir / "Net/S12.net", dir / "Net/z12.NET"), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(file_text(dir / "Net/Z12.NET"), "packet");
}

}  // namespace
