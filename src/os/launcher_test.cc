#include "os/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/os_clock.h"
#include "support/os/test_support.h"

// This test program doubles as the child the launcher starts: with
// SPAWN_TEST_HELPER set it does what its first argument says and ends before
// the tests begin.
//   exit N      ends with exit code N
//   signal N    ends by signal N
//   args ...    prints each argument as [arg]
//   stdio       copies standard input to standard output, writes "E" to
//               standard error and then how many descriptors above 2 it has
//   sleep       waits for ever; "sleep ignore" ignores SIGTERM, "sleep exit0"
//               exits 0 on it
//   env NAME    prints the variable's value, or "unset"
//   modes       prints for descriptors 0 and 1 "blocking" or "non-blocking"
//   write N F   writes N bytes to the file F in pieces of 1000, then exits 0
// Before every other initialiser of the program, so that nothing of the test
// framework runs in the child.
__attribute__((constructor(101))) static void spawn_test_helper(int argc, char** argv) {
  if (!getenv("SPAWN_TEST_HELPER") || argc < 2) return;
  const std::string mode = argv[1];
  if (mode == "exit" && argc > 2) _exit(atoi(argv[2]));
  if (mode == "signal" && argc > 2) {
    signal(atoi(argv[2]), SIG_DFL);
    raise(atoi(argv[2]));
    _exit(99);
  }
  if (mode == "args") {
    std::string out;
    for (int i = 1; i < argc; ++i) out += '[' + std::string(argv[i]) + ']';
    (void)!write(1, out.data(), out.size());
    _exit(0);
  }
  if (mode == "stdio") {
    char buf[256];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) (void)!write(1, buf, static_cast<size_t>(n));
    (void)!write(2, "E", 1);
    int open_fds = 0;
    for (int fd = 3; fd < 256; ++fd)
      if (fcntl(fd, F_GETFD) >= 0) ++open_fds;
    const std::string count = " fds above 2: " + std::to_string(open_fds);
    (void)!write(1, count.data(), count.size());
    _exit(0);
  }
  if (mode == "sleep") {
    const std::string how = argc > 2 ? argv[2] : "";
    if (how == "ignore") signal(SIGTERM, SIG_IGN);
    if (how == "exit0") signal(SIGTERM, [](int) { _exit(0); });
    for (;;) pause();
  }
  if (mode == "modes") {
    std::string out;
    for (int fd = 0; fd < 2; ++fd) out += (fcntl(fd, F_GETFL) & O_NONBLOCK) ? "non-blocking " : "blocking ";
    (void)!write(2, out.data(), out.size());
    _exit(0);
  }
  if (mode == "env" && argc > 2) {
    const char* v = getenv(argv[2]);
    const std::string out = v ? v : "unset";
    (void)!write(1, out.data(), out.size());
    _exit(0);
  }
  if (mode == "write" && argc > 3) {
    const int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string piece(1000, 'x');
    for (long left = atol(argv[2]); left > 0; left -= 1000)
      if (write(fd, piece.data(), static_cast<size_t>(std::min(left, 1000L))) < 0) _exit(3);
    _exit(0);
  }
  _exit(98);
}

namespace {

std::string self_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

class Launcher : public ::testing::Test {
 protected:
  TempDir dir;
  std::string helper = self_path();
  SpawnLaunch launch;  // how run_helper launches
  void SetUp() override { setenv("SPAWN_TEST_HELPER", "1", 1); }
  void TearDown() override { unsetenv("SPAWN_TEST_HELPER"); }

  // Runs the helper with `args` after its program word; its standard output.
  int16_t run_helper(const std::vector<std::string>& args, std::string* out = nullptr) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    SpawnStdio stdio;
    stdio.out = p[1];
    std::vector<std::string> words = {"helper"};
    words.insert(words.end(), args.begin(), args.end());
    const int16_t word = spawn_wait(helper, words, stdio, launch);
    close(p[1]);
    const std::string got = read_all(p[0]);
    close(p[0]);
    if (out) *out = got;
    return word;
  }
};

TEST_F(Launcher, LookupOrder) {
  struct {
    const char* what;
    std::vector<std::string> cwd_files;
    std::vector<std::string> path_files;  // in the second PATH folder
    const char* name;
    std::string expected;  // relative to the current folder, or "path/..."; "" none
  } cases[] = {
      {".com first", {"prog.com", "prog.exe", "prog"}, {}, "prog", "prog.com"},
      {".exe next", {"prog.exe", "prog"}, {}, "prog", "prog.exe"},
      {"then as written", {"prog"}, {}, "prog", "prog"},
      {"an extension must exist as written", {"prog"}, {}, "prog.exe", ""},
      {"DOS letter case", {"fdsz.exe"}, {}, "FDSZ.EXE", "fdsz.exe"},
      {"current folder before PATH", {"tool"}, {"tool.com"}, "tool", "tool"},
      {"PATH in order of its folders", {}, {"tool.exe"}, "tool", "path/tool.exe"},
      {"a directory part is not looked up on PATH", {}, {"sub/tool"}, "sub/tool", ""},
      {"not anywhere", {}, {}, "nothing", ""},
  };
  char start_dir[PATH_MAX];
  ASSERT_NE(getcwd(start_dir, sizeof start_dir), nullptr);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string here = dir / ("case" + std::to_string(n) + "/");
    const std::string empty = dir / ("empty" + std::to_string(n) + "/");
    const std::string path_dir = dir / ("path" + std::to_string(n++) + "/");
    make_dirs(here);
    make_dirs(empty);
    make_dirs(path_dir + "sub/");
    for (const std::string& f : c.cwd_files) write_file(here + f, "x");
    for (const std::string& f : c.path_files) write_file(path_dir + f, "x");
    ASSERT_EQ(chdir(here.c_str()), 0);
    // Both separators that PATH has had.
    setenv("PATH", (empty + ";" + path_dir).c_str(), 1);
    std::string expected = c.expected;
    if (expected.rfind("path/", 0) == 0) expected = path_dir + expected.substr(5);
    EXPECT_EQ(find_program(c.name), expected);
  }
  ASSERT_EQ(chdir(start_dir), 0);
}

TEST_F(Launcher, ExitWords) {
  struct {
    std::vector<std::string> args;
    int16_t word;
  } cases[] = {
      {{"exit", "0"}, 0},
      {{"exit", "3"}, 3},
      {{"exit", "127"}, 127},  // the exit code a failed exec has in a shell: not -1 here
      {{"exit", "255"}, 255},
      {{"signal", "15"}, 0x0200 | (128 + 15)},
      {{"signal", "2"}, 0x0100 | (128 + 2)},  // Ctrl-C
      {{"signal", "9"}, 0x0200 | (128 + 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const int16_t word = run_helper(c.args);
    EXPECT_EQ(word, c.word);
    EXPECT_NE(word & 0xFF, c.word == 0 ? 1 : 0);  // only a clean exit 0 reads as success
  }
}

TEST_F(Launcher, CannotStart) {
  const std::string not_executable = dir / "data.exe";
  write_file(not_executable, "not a program");
  chmod(not_executable.c_str(), 0644);
  const std::string no_format = dir / "empty.exe";
  write_file(no_format, "");
  chmod(no_format.c_str(), 0755);
  struct {
    std::string program;
    int error;
  } cases[] = {
      {dir / "missing.exe", ENOENT},
      {"", ENOENT},
      {not_executable, EACCES},
      {no_format, ENOEXEC},  // never handed to a shell
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    errno = 0;
    EXPECT_EQ(spawn_wait(c.program, {c.program}), -1);
    EXPECT_EQ(errno, c.error);
  }
}

TEST_F(Launcher, ArgumentsKeepEmptyWords) {
  std::string out;
  EXPECT_EQ(run_helper({"args", "a", "", "b", ""}, &out), 0);
  EXPECT_EQ(out, "[args][a][][b][]");
}

TEST_F(Launcher, StandardDescriptorsAndNothingElse) {
  int in[2], out[2], err[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  // A descriptor of the program without close-on-exec, as an inherited line has.
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ASSERT_EQ(write(in[1], "line bytes", 10), 10);
  close(in[1]);
  SpawnStdio stdio;
  stdio.in = in[0];
  stdio.out = out[1];
  stdio.err = err[1];
  EXPECT_EQ(spawn_wait(helper, {"helper", "stdio"}, stdio), 0);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(stray);
  EXPECT_EQ(read_all(out[0]), "line bytes fds above 2: 0");
  EXPECT_EQ(read_all(err[0]), "E");
  close(out[0]);
  close(err[0]);
}

TEST_F(Launcher, DescriptorsGivenInEachOthersPlaces) {
  // The child's input is the program's descriptor 1 and its output the
  // program's descriptor 0: placing one must not overwrite the other.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const int saved0 = dup(0), saved1 = dup(1);
  ASSERT_EQ(dup2(in[0], 1), 1);
  ASSERT_EQ(dup2(out[1], 0), 0);
  close(in[0]);
  close(out[1]);
  ASSERT_EQ(write(in[1], "swap", 4), 4);
  close(in[1]);
  SpawnStdio stdio;
  stdio.in = 1;
  stdio.out = 0;
  const int16_t word = spawn_wait(helper, {"helper", "stdio"}, stdio);
  dup2(saved0, 0);
  dup2(saved1, 1);
  close(saved0);
  close(saved1);
  EXPECT_EQ(word, 0);
  EXPECT_EQ(read_all(out[0]).substr(0, 4), "swap");
  close(out[0]);
}

// A line handed down non-blocking (a door's connection) is blocking for the
// child, which would otherwise read EAGAIN at once and give up.
TEST_F(Launcher, ChildGetsItsLineBlocking) {
  int line[2], err[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, line), 0);
  ASSERT_EQ(pipe(err), 0);
  SpawnStdio stdio;
  stdio.in = stdio.out = line[0];
  stdio.err = err[1];
  EXPECT_EQ(spawn_wait(helper, {"helper", "modes"}, stdio), 0);
  close(err[1]);
  EXPECT_EQ(read_all(err[0]), "blocking blocking ");
  close(err[0]);
  close(line[0]);
  close(line[1]);
}

// A child that outlives its time is ended, SIGTERM first and SIGKILL when it
// ignores that, and never reads as a success; one that ends in time keeps
// its own exit word. The macros' EXEC sets no limit and waits as long as it takes.
TEST_F(Launcher, ChildThatOutlivesItsTimeIsEnded) {
  struct {
    std::vector<std::string> args;
    int16_t word;
    double at_least, at_most;  // seconds the call takes
  } cases[] = {
      {{"sleep"}, 0x0200 | (128 + SIGTERM), 0.5, 2.5},
      {{"sleep", "exit0"}, 0x0200 | (128 + SIGTERM), 0.5, 2.5},
      {{"sleep", "ignore"}, 0x0200 | (128 + SIGKILL), 0.5 + kSpawnTermSeconds, 2.5 + kSpawnTermSeconds},
      {{"exit", "4"}, 4, 0, 0.4},
  };
  launch.time_limit = 0.5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const double start = os_monotonic();
    EXPECT_EQ(run_helper(c.args), c.word);
    const double took = os_monotonic() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
  }
  // Started and ended by hand, as the DSZ-type wrapper does with lrzsz.
  std::vector<std::string> words = {"helper", "sleep"};
  const pid_t pid = spawn_start(helper, words);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(spawn_finish(pid, 0.2), 0x0200 | (128 + SIGTERM));
  EXPECT_EQ(kill(pid, 0), -1) << "the child is gone and reaped";
}

TEST_F(Launcher, EnvironmentSettingsReachOnlyTheChild) {
  setenv("RELAYER_TEST_KEPT", "mine", 1);
  launch.environment = {"RELAYER_TEST_ADDED=7", "RELAYER_TEST_KEPT=child's"};
  struct {
    const char* name;
    const char* child_sees;
  } cases[] = {{"RELAYER_TEST_ADDED", "7"}, {"RELAYER_TEST_KEPT", "child's"}, {"SPAWN_TEST_HELPER", "1"}};
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(run_helper({"env", c.name}, &out), 0);
    EXPECT_EQ(out, c.child_sees) << c.name;
  }
  EXPECT_EQ(getenv("RELAYER_TEST_ADDED"), nullptr);
  EXPECT_STREQ(getenv("RELAYER_TEST_KEPT"), "mine");
  unsetenv("RELAYER_TEST_KEPT");
}

// A write past the file size limit ends the child at once: the file holds
// exactly the limit, and no core file is left in its folder.
TEST_F(Launcher, FileSizeLimitEndsTheChildAtTheLimit) {
  const std::string file = dir / "out";
  char start_dir[PATH_MAX];
  ASSERT_NE(getcwd(start_dir, sizeof start_dir), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  struct {
    long bytes;
    int16_t word;
    long size;
  } cases[] = {{5000, 0, 5000}, {5001, 0x0200 | (128 + SIGXFSZ), 5000}, {100000, 0x0200 | (128 + SIGXFSZ), 5000}};
  launch.file_size_limit = 5000;
  for (const auto& c : cases) {
    EXPECT_EQ(run_helper({"write", std::to_string(c.bytes), file}), c.word) << c.bytes;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size) << c.bytes;
  }
  // Started and finished apart, as the DSZ-type wrapper runs lrzsz.
  const pid_t pid = spawn_start(helper, {"helper", "write", "5001", file}, {}, launch);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(spawn_finish(pid, 0), 0x0200 | (128 + SIGXFSZ));
  ASSERT_EQ(chdir(start_dir), 0);
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out"});
}

}  // namespace
