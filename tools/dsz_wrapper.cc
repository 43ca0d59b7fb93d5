// FDSZ.EXE and CEXYZ.EXE for a Linux system: one program, installed under
// both names, that takes exactly the command lines the relayer gives these
// transfer programs and moves the one file over its standard input and output
// (the line) with lrzsz's sz or rz, ZMODEM. It exits 0 exactly when the file
// went through. The name it was started under says which form to expect:
//
//   FDSZ.EXE <port> [est 0 <speed>] sz [-Z] <path>
//   FDSZ.EXE <port> [est 0 <speed>] pR1 rz <path>
//   CEXYZ.EXE /P<port> </B<speed> | "" /L<speed> | ""> /Sz|/Rz <path>
//
// ("" is the empty word that two spaces in a row give). A received file goes
// to <path> whatever name the sender gave it (a name beginning with '.'
// too): rz runs in a fresh private folder beside <path>, and the one file it
// received is moved to <path>, never over an existing file.
//
// A power cut must not lose a file the sender was told had arrived. lrzsz's
// rz never syncs, and it answers the end of the file (ZRINIT after ZEOF,
// which lets sz finish and the sending relayer delete its packet) right
// after closing it. So rz's standard output is a pipe to this program,
// which passes it on to the line; once rz has closed the file (inotify's
// IN_CLOSE_WRITE on its folder), the next bytes rz writes wait until the
// file is synced, moved to <path> and <path>'s folder synced. A file that
// turns out not to have been received after all (rz fails and it is short
// of the announced size, or a limit stops the transfer) is removed from
// <path> again.
//
// Limits, from the environment the relayer gives this program (unset: none;
// anything but decimal digits is refused as a usage error):
//   RELAYER_RECEIVE_LIMIT  the most bytes a receive may take. rz runs with
//                          that as its file size limit: a file that grows
//                          past it ends rz, and a second file or a folder is
//                          stopped as soon as rz creates it.
//   RELAYER_TIME_LIMIT     the seconds sz or rz may run; then it is ended.
//   RELAYER_RECEIVE_SIZE   the size the partner announced for the file.
//                          When rz gives up by itself (a line lost in its
//                          closing exchange, after the sender may already
//                          have had its confirmation), a received file of at
//                          least that size (and within the limit) is whole:
//                          it goes to <path> and the exit code is 0.
// A transfer stopped by a limit fails: the partner's program gets the CAN
// bytes that cancel ZMODEM, the partial file is removed and the exit code
// is 1.
// After a good send on a terminal line the closing "OO" goes out once more
// (see send: sz's flush at its exit can throw it away on a pty).
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "os/dos_file.h"
#include "os/env_limit.h"
#include "os/launcher.h"
#include "os/os_clock.h"
#include "transfer/transfer_limits.h"

namespace {

enum Exit { EXIT_SENT = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

struct Job {
  bool sending = false;
  std::string path;
};

// The bounds from the environment; below 0 (bytes) or 0 (seconds): none.
struct Limits {
  int64_t receive_bytes = -1;
  int64_t announced = -1;  // the size the partner announced; -1: not known
  double seconds = 0;
};

// What the ZMODEM receiver sends to cancel: ten CANs, then ten backspaces to
// wipe them from a terminal that shows them.
const char kCancel[] = "\x18\x18\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b";

// The sender's last word in ZMODEM, once the receiver has sent its ZFIN.
const char kOverAndOut[] = "OO";

std::string program_name = "dsz_wrapper";

// A decimal number of at most five digits: a port or a bit rate.
bool is_number(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool starts_with_number(const std::string& s, const char* prefix) {
  const size_t n = strlen(prefix);
  return s.compare(0, n, prefix) == 0 && is_number(s.substr(n));
}

// <port> [est 0 <speed>] (sz [-Z] | pR1 rz) <path>
bool read_fdsz(const std::vector<std::string>& a, Job& job) {
  size_t i = 0;
  if (i >= a.size() || !is_number(a[i++])) return false;
  if (i < a.size() && a[i] == "est") {
    if (i + 2 >= a.size() || a[i + 1] != "0" || !is_number(a[i + 2])) return false;
    i += 3;
  }
  if (i < a.size() && a[i] == "sz") {
    job.sending = true;
    ++i;
    if (i < a.size() && a[i] == "-Z") ++i;  // ZMODEM is all this program speaks
  } else if (i + 1 < a.size() && a[i] == "pR1" && a[i + 1] == "rz") {
    i += 2;
  } else {
    return false;
  }
  if (i + 1 != a.size() || a[i].empty()) return false;
  job.path = a[i];
  return true;
}

// /P<port> (/B<speed> | "" /L<speed> | "") (/Sz | /Rz) <path>
bool read_cexyz(const std::vector<std::string>& a, Job& job) {
  size_t i = 0;
  if (i >= a.size() || !starts_with_number(a[i++], "/P")) return false;
  if (i < a.size() && starts_with_number(a[i], "/B")) {
    ++i;
  } else if (i < a.size() && a[i].empty()) {
    ++i;
    if (i < a.size() && starts_with_number(a[i], "/L")) ++i;
  } else {
    return false;
  }
  if (i >= a.size() || (a[i] != "/Sz" && a[i] != "/Rz")) return false;
  job.sending = a[i++] == "/Sz";
  if (i + 1 != a.size() || a[i].empty()) return false;
  job.path = a[i];
  return true;
}

// A limit from the environment variable `name`, as parse_limit reads it.
bool read_limit(const char* name, int64_t& out) { return parse_limit(getenv(name), out); }

bool read_limits(Limits& limits) {
  int64_t seconds = 0;
  if (!read_limit(kReceiveLimitVariable, limits.receive_bytes) || !read_limit(kTimeLimitVariable, seconds) ||
      !read_limit(kReceiveSizeVariable, limits.announced)) {
    fprintf(stderr, "%s: %s, %s and %s take a decimal number\n", program_name.c_str(), kReceiveLimitVariable,
            kTimeLimitVariable, kReceiveSizeVariable);
    return false;
  }
  limits.seconds = static_cast<double>(seconds);
  return true;
}

std::string upper_base_name(const char* argv0) {
  std::string name = argv0;
  const size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

// lrzsz's program on PATH (only there: a file of that name in the BBS's
// folder is not taken for it).
std::string on_path(const char* name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + name;
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return "";
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Copies what the program wrote to its standard error to ours; false at its end.
bool relay(int from) {
  char buf[4096];
  const ssize_t n = read(from, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  write_all(2, buf, static_cast<size_t>(n));
  return true;
}

// The signals that end this program, blocked from the start and taken as
// events of the wait below, so that sz or rz is ended and the private folder
// removed first.
sigset_t end_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// The names in `dir`, without "." and "..".
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// What the watch of rz's folder saw: a new entry beyond the first, or any
// folder, is more than the one file a receive may bring; a file closed
// after writing is what rz does once the file is complete (or given up).
struct FolderEvents {
  int created = 0;
  bool too_many = false;
  bool closed = false;
};

void read_events(int watch, FolderEvents& seen) {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(watch, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (e->mask & (IN_CREATE | IN_MOVED_TO))
        if ((e->mask & IN_ISDIR) || ++seen.created > 1) seen.too_many = true;
      if ((e->mask & IN_CLOSE_WRITE) && !(e->mask & IN_ISDIR)) seen.closed = true;
      at += static_cast<ssize_t>(sizeof *e + e->len);
    }
  }
}

// Makes the file at `from` durable at `to`: its bytes synced, renamed (never
// over a file), and the target's folder synced. False with errno set.
bool move_durably(const std::string& from, const std::string& to) {
  const int fd = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = dos_sync(fd) == 0;
  const int why = errno;
  close(fd);
  if (!synced) {
    errno = why;
    return false;
  }
  return dos_rename(from, to) == 0 && dos_sync_folder_of(to) == 0;
}

// The receive's commit point. rz closes the file once it is complete and
// only then answers, and that answer lets the sender finish and delete its
// packet; rz itself never syncs. So rz's output comes through here, and the
// first of it after the close waits until the file is on the disk at the
// target.
struct Commit {
  std::string folder;  // rz's folder, absolute
  std::string target;  // absolute
  int out = -1;        // the read end of rz's standard output
  bool moved = false;  // the file is at the target, durable
  std::string failure;
};

// rz's one regular file to the target; false with `failure` set when that
// cannot be done (a closed file that is not one regular file stays for the
// checks at the end).
bool commit_file(Commit& c) {
  const std::vector<std::string> names = entries(c.folder);
  struct stat st;
  if (names.size() != 1 || lstat((c.folder + "/" + names[0]).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (move_durably(c.folder + "/" + names[0], c.target)) {
    c.moved = true;
    return true;
  }
  c.failure = "cannot put the file at " + c.target + ": " + strerror(errno);
  return false;
}

// Passes on what rz wrote, after the commit when its file was closed
// meanwhile; false at the end of its output or when the commit failed.
bool pass_output(Commit& c, int watch, FolderEvents& seen) {
  char buf[4096];
  const ssize_t n = read(c.out, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  // The close is queued before rz can write its answer: read now, it is seen.
  read_events(watch, seen);
  if (seen.closed && !c.moved && !seen.too_many && !commit_file(c)) return false;
  write_all(1, buf, static_cast<size_t>(n));
  return true;
}

// How a run of sz or rz ended.
enum LrzszEnd {
  LRZSZ_OK,       // exit code 0
  LRZSZ_FAILED,   // the program gave up by itself (an exit code, or a signal other than the size limit's)
  LRZSZ_STOPPED,  // held to a limit here (time, size, one file), ended with this program, or not run
};

// A run of sz or rz under way: its process, the descriptors the wait
// watches (-1: none) and what the wait found.
struct LrzszRun {
  const char* name = "";
  Commit* commit = nullptr;
  pid_t pid = -1;
  int watch = -1;     // rz's folder: the entries made in it, and with a commit the closes
  int err = -1;       // the read end of the program's standard error
  int out = -1;       // the read end of rz's standard output, with a commit
  int signals = -1;   // the end signals
  int pidfd = -1;     // the process, readable once it has ended; -1 on an old kernel
  double until = -1;  // when the time limit runs out (monotonic); -1: no limit
  FolderEvents seen;
  const char* stopped = nullptr;  // why the program is ended here; nullptr: it was not
};

void close_open(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

// Watches rz's folder for the entries made in it, and with `closes` for the
// files closed after writing; false with a message when it cannot.
bool watch_folder(const std::string& folder, bool closes, int& watch) {
  watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const uint32_t events = IN_CREATE | IN_MOVED_TO | (closes ? IN_CLOSE_WRITE : 0);
  if (watch >= 0 && inotify_add_watch(watch, folder.c_str(), events) >= 0) return true;
  fprintf(stderr, "%s: cannot watch %s: %s\n", program_name.c_str(), folder.c_str(), strerror(errno));
  close_open({watch});
  watch = -1;
  return false;
}

// The pipes for the program's standard error (when one can be made; else it
// inherits ours) and, with a commit, for rz's standard output; their read
// ends do not block. False with a message, and nothing left open, when the
// output's pipe cannot be made.
bool make_pipes(const char* name, bool commit, int err[2], int out[2]) {
  // rz's messages go through a pipe: a standard error that is a file larger
  // than the size limit would end rz at its first message.
  err[0] = err[1] = out[0] = out[1] = -1;
  if (pipe2(err, O_CLOEXEC) != 0)
    err[0] = err[1] = -1;
  else
    fcntl(err[0], F_SETFL, O_NONBLOCK);
  if (commit && pipe2(out, O_CLOEXEC) != 0) {
    fprintf(stderr, "%s: cannot make a pipe for %s: %s\n", program_name.c_str(), name, strerror(errno));
    close_open({err[0], err[1]});
    return false;
  }
  if (out[0] >= 0) fcntl(out[0], F_SETFL, O_NONBLOCK);
  return true;
}

// Starts `program` with the pipes' write ends as its standard error and
// output (which are closed here), and rz (`receiving`) with the size limit
// as its file size limit; the run takes the read ends, the end signals and
// the process. False with a message, and the run's descriptors closed, when
// it does not start.
bool start_program(LrzszRun& run, const std::string& program, const std::vector<std::string>& argv, const int err[2],
                   const int out[2], bool receiving, const Limits& limits) {
  SpawnStdio stdio;
  stdio.err = err[1];
  stdio.out = out[1];
  const sigset_t ending = end_signals();
  run.signals = signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
  SpawnLaunch launch;
  if (receiving) launch.file_size_limit = limits.receive_bytes;
  run.pid = spawn_start(program, argv, stdio, launch);
  close_open({err[1], out[1]});
  run.err = err[0];
  run.out = out[0];
  if (run.commit) run.commit->out = out[0];
  if (run.pid < 0) {
    fprintf(stderr, "%s: cannot start %s: %s\n", program_name.c_str(), program.c_str(), strerror(errno));
    close_open({run.err, run.out, run.watch, run.signals});
    return false;
  }
  run.pidfd = static_cast<int>(syscall(SYS_pidfd_open, run.pid, 0));
  run.until = limits.seconds > 0 ? os_monotonic() + limits.seconds : -1;
  return true;
}

// Blocks until one of the run's descriptors has something, or the time
// limit runs out. Without a process descriptor (an old kernel) the end is
// looked for every tenth of a second.
void wait_for_events(const LrzszRun& run) {
  pollfd fds[5];
  nfds_t count = 0;
  for (int fd : {run.pidfd, run.err, run.watch, run.signals, run.out})
    if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
  double wait = run.pidfd >= 0 ? -1 : 0.1;
  if (run.until > 0) {
    const double left = std::max(0.0, run.until - os_monotonic());
    wait = wait < 0 ? left : std::min(wait, left);
  }
  poll(fds, count, wait < 0 ? -1 : static_cast<int>(std::ceil(wait * 1000)));
}

// The program has ended (it is left to be reaped).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// rz's output to the line, and the commit before it; its pipe is closed
// once the output ended, or the commit failed (which stops rz).
void pass_rz_output(LrzszRun& run) {
  if (run.out < 0) return;
  if (!pass_output(*run.commit, run.watch, run.seen)) {
    close(run.out);
    run.out = run.commit->out = -1;
    if (!run.commit->failure.empty()) run.stopped = "the received file could not be made durable";
  }
}

// Holds the program to this program's end signals, the one file and the
// time limit: sets `stopped` when one of them ends it.
void check_limits(LrzszRun& run) {
  signalfd_siginfo sig;
  if (run.signals >= 0 && read(run.signals, &sig, sizeof sig) == static_cast<ssize_t>(sizeof sig))
    run.stopped = "ended";
  if (run.watch >= 0) read_events(run.watch, run.seen);
  if (run.seen.too_many) run.stopped = "more than the one file arrived";
  if (run.until > 0 && os_monotonic() >= run.until) run.stopped = "the time limit ran out";
}

// Waits until the program ends by itself or is to be ended here, passing on
// its messages and rz's output meanwhile.
void wait_for_end(LrzszRun& run) {
  for (;;) {
    wait_for_events(run);
    if (has_ended(run.pid)) return;
    pass_rz_output(run);
    if (run.err >= 0 && !relay(run.err)) {
      close(run.err);
      run.err = -1;
    }
    check_limits(run);
    if (run.stopped) return;
  }
}

// How long the end of a run waits for the last of the program's output.
constexpr double kDrainSeconds = 5;

// Ends the program when it was stopped, else reaps it; then passes on the
// rest of rz's output (its last answers, still after the commit) and of its
// messages, and closes the run's descriptors. The exit word.
int16_t end_run(LrzszRun& run) {
  const int16_t word = run.stopped ? spawn_end(run.pid) : spawn_finish(run.pid, 0);
  // The pipes are non-blocking: each read waits in poll, and a child that sz
  // or rz left holding a pipe open is waited for a few seconds, not forever.
  const double until = os_monotonic() + kDrainSeconds;
  const auto readable = [until](int fd) { return os_wait_fd(fd, POLLIN, std::max(0.0, until - os_monotonic())) != 0; };
  while (run.out >= 0 && !run.stopped && readable(run.out)) pass_rz_output(run);
  while (run.err >= 0 && readable(run.err) && relay(run.err)) {
  }
  if (run.commit) run.commit->out = -1;
  close_open({run.err, run.out, run.watch, run.signals, run.pidfd});
  return word;
}

// What the ended run comes to, said on standard error. When the program was
// ended or died by a signal, the partner gets the cancel bytes, which the
// program itself had no chance to send.
LrzszEnd judge_end(const LrzszRun& run, int16_t word) {
  if (run.stopped) fprintf(stderr, "%s: %s stopped: %s\n", program_name.c_str(), run.name, run.stopped);
  if (run.commit && !run.commit->failure.empty())
    fprintf(stderr, "%s: %s\n", program_name.c_str(), run.commit->failure.c_str());
  // A high byte in the exit word: ended by a signal (SIGXFSZ at the size limit).
  const bool by_signal = word > 0 && (word & 0xFF00) != 0;
  if (run.stopped || by_signal) write_all(1, kCancel, strlen(kCancel));
  if (word == 0 && !run.stopped) return LRZSZ_OK;
  const bool size_limit = by_signal && (word & 0xFF) == 128 + SIGXFSZ;
  return run.stopped || size_limit ? LRZSZ_STOPPED : LRZSZ_FAILED;
}

// Runs sz or rz on the inherited line within `limits`: the time, and for rz
// (a non-empty `folder`, the folder it receives into) the file size and the
// one file. With `commit` rz's output passes through here (see Commit).
LrzszEnd run_lrzsz(const char* name, const std::vector<std::string>& args, const Limits& limits,
                   const std::string& folder, Commit* commit = nullptr) {
  const std::string program = on_path(name);
  if (program.empty()) {
    fprintf(stderr, "%s: %s not found on PATH (Debian package lrzsz)\n", program_name.c_str(), name);
    return LRZSZ_STOPPED;
  }
  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  LrzszRun run;
  run.name = name;
  run.commit = commit;
  // Watched before rz starts, so that no file it creates goes unseen.
  if (!folder.empty() && !watch_folder(folder, commit != nullptr, run.watch)) return LRZSZ_STOPPED;
  int err[2], out[2];
  if (!make_pipes(name, commit != nullptr, err, out)) {
    close_open({run.watch});
    return LRZSZ_STOPPED;
  }
  if (!start_program(run, program, argv, err, out, !folder.empty(), limits)) return LRZSZ_STOPPED;
  wait_for_end(run);
  const int16_t word = end_run(run);
  return judge_end(run, word);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void remove_tree(const std::string& dir) { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

bool send(const std::string& path, const Limits& limits) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "%s: no file %s to send\n", program_name.c_str(), path.c_str());
    return false;
  }
  // "--": a path that begins with '-' is still a path.
  if (run_lrzsz("sz", {"-b", "--", path}, limits, "") != LRZSZ_OK) return false;
  // sz's last bytes are the "OO" that answers the receiver's ZFIN; leaving,
  // it drains the line and flushes it both ways. A serial port's drain waits
  // until they are out, a pty's does not, and the flush then throws away
  // what the far side has not read yet. A receiver that misses the "OO"
  // sends ZFIN again for each byte it gets next (the first header of our
  // side's next program), and those ZFINs reach that program, our receiver
  // of the partner's packet, which takes them for the end of its session.
  // So on a terminal the "OO" goes once more: a receiver that had it has
  // ended, and the two bytes then only come before the next session's
  // headers, where ZMODEM skips them.
  if (isatty(1)) write_all(1, kOverAndOut, strlen(kOverAndOut));
  return true;
}

// A received file that rz gave up on after it came whole: at least the
// announced size, and short of the size limit (a file that reached it may
// have been cut there).
bool whole_after_all(const std::string& file, const Limits& limits) {
  struct stat st;
  if (limits.announced <= 0 || lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_size >= limits.announced && (limits.receive_bytes < 0 || st.st_size < limits.receive_bytes);
}

// A fresh private folder beside `target` for rz, named after the target so
// that a relayer that finds it left by a run killed meanwhile knows it for
// its own (another line's has another name); "" with a message when it
// cannot be made.
std::string make_rz_folder(const std::string& target) {
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string folder = (dir == "." ? std::string("./") : dir) + ".rz-" + base + "-XXXXXX";
  if (!mkdtemp(folder.data())) {
    fprintf(stderr, "%s: cannot make a folder beside %s: %s\n", program_name.c_str(), target.c_str(), strerror(errno));
    return "";
  }
  return folder;
}

// rz runs inside its folder: the commit's paths must not depend on that.
void commit_paths(Commit& commit, const std::string& folder, const std::string& target) {
  char here[PATH_MAX];
  const std::string cwd = getcwd(here, sizeof here) ? here : ".";
  commit.folder = folder[0] == '/' ? folder : cwd + "/" + folder;
  commit.target = target[0] == '/' ? target : cwd + "/" + target;
}

// rz inside `folder`, and back to the folder this program runs in; stopped
// when it cannot go there or come back.
LrzszEnd run_rz_in(const std::string& folder, const Limits& limits, Commit& commit) {
  const int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  LrzszEnd end = LRZSZ_STOPPED;
  if (back >= 0 && chdir(folder.c_str()) == 0) {
    // rz's restricted mode exactly as "-U -R" sets it whatever its built-in
    // default: no absolute names and no "..", so nothing lands outside this
    // folder. The stricter level would refuse names that begin with '.',
    // which need not be refused here: the name is never used.
    end = run_lrzsz("rz", {"-b", "-U", "-R"}, limits, ".", &commit);
    if (fchdir(back) != 0) end = LRZSZ_STOPPED;
  }
  if (back >= 0) close(back);
  return end;
}

// After rz gave up by itself: the file at `file` is kept when it came whole
// (see whole_after_all), and the receive then counts as good.
bool kept_after_all(const std::string& file, const Limits& limits, LrzszEnd& end) {
  if (!whole_after_all(file, limits)) return false;
  fprintf(stderr, "%s: the whole file arrived before rz gave up; kept\n", program_name.c_str());
  end = LRZSZ_OK;
  return true;
}

// rz's file not put at the target while it ran: the one regular file in its
// folder (`names`) is moved there now, when the run allows it.
bool take_left_file(const std::string& folder, const std::vector<std::string>& names, const std::string& target,
                    const Limits& limits, LrzszEnd& end) {
  bool ok = names.size() == 1;
  if (!ok && (end == LRZSZ_OK || !names.empty()))
    fprintf(stderr, "%s: %zu files received, expected one\n", program_name.c_str(), names.size());
  const std::string received = ok ? folder + "/" + names[0] : "";
  struct stat st;
  ok = ok && lstat(received.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (ok && end == LRZSZ_FAILED) ok = kept_after_all(received, limits, end);
  if (ok && !move_durably(received, target)) {
    fprintf(stderr, "%s: cannot move the file to %s: %s\n", program_name.c_str(), target.c_str(), strerror(errno));
    ok = false;
  }
  return ok;
}

// rz in a fresh folder beside the target; the one regular file it received
// becomes the target, durably, before rz's answer to its end reaches the
// line (see Commit). When rz gave up by itself, a file of the whole
// announced size is taken all the same: the line was lost in rz's closing
// exchange, when the sender may already have had its confirmation and
// deleted its packet. A file that a limit stopped is never kept.
bool receive(const std::string& target, const Limits& limits) {
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) {
    fprintf(stderr, "%s: %s exists already; not replaced\n", program_name.c_str(), target.c_str());
    return false;
  }
  const std::string folder = make_rz_folder(target);
  if (folder.empty()) return false;
  Commit commit;
  commit_paths(commit, folder, target);
  LrzszEnd end = run_rz_in(folder, limits, commit);
  bool ok = end != LRZSZ_STOPPED;
  const std::vector<std::string> names = entries(folder);
  if (ok && !commit.moved) {
    ok = take_left_file(folder, names, target, limits, end);
  } else if (ok) {
    // Put at the target at rz's close: nothing more may have come.
    ok = names.empty();
    if (ok && end == LRZSZ_FAILED) ok = kept_after_all(target, limits, end);
  }
  remove_tree(folder);
  ok = ok && end == LRZSZ_OK;
  // Put there at rz's close, but not received after all: a part goes.
  if (commit.moved && !ok) dos_unlink(target);
  return ok;
}

void usage(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += " [" + a + "]";
  fprintf(stderr,
          "%s: not a command line of this program:%s\n"
          "expected: FDSZ.EXE <port> [est 0 <speed>] sz [-Z] <path>\n"
          "          FDSZ.EXE <port> [est 0 <speed>] pR1 rz <path>\n"
          "          CEXYZ.EXE /P<port> [/B<speed> | \"\" /L<speed> | \"\"] /Sz|/Rz <path>\n",
          program_name.c_str(), line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t ending = end_signals();
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  // rz's answers go to the line from here: a line gone is a failed write,
  // not the end of this program (sz and rz start with no signal blocked).
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_signal, nullptr);
  program_name = upper_base_name(argc > 0 ? argv[0] : "");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Job job;
  bool read_ok = false;
  if (program_name == "FDSZ.EXE" || program_name == "FDSZ")
    read_ok = read_fdsz(args, job);
  else if (program_name == "CEXYZ.EXE" || program_name == "CEXYZ")
    read_ok = read_cexyz(args, job);
  else
    fprintf(stderr, "%s: start this program as FDSZ.EXE or CEXYZ.EXE\n", program_name.c_str());
  if (!read_ok) {
    usage(args);
    return EXIT_USAGE;
  }
  Limits limits;
  if (!read_limits(limits)) return EXIT_USAGE;
  const std::string path = host_path(job.path);
  return (job.sending ? send(path, limits) : receive(path, limits)) ? EXIT_SENT : EXIT_FAILED;
}
