/*
 * Turns the words of one relayer-lab run into settings, runs the chosen command and returns the
 * process exit code. lab_main picks the handler by the first word; line, modem, call and
 * front-door read their options here with a shared cursor, while the other commands get their work
 * done elsewhere. Bad options give 2 and a failed setup gives 1. The line and modem commands share
 * one stop pipe, which has to exist before they open endpoints, because its read end is what they
 * hand to the calls that wait.
 */
#include "lab/lab_commands.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "call/command_line.h"
#include "lab/crc_blocks.h"
#include "lab/demo.h"
#include "lab/kill_after.h"
#include "lab/soak.h"
#include "os/launcher.h"
#include "state/call_state.h"
#include "support/call/lab_call.h"
#include "support/line/hayes_modem.h"
#include "support/link/front_door.h"
#include "support/netfiles/system_tree.h"
#include "support/os/line_pump.h"
#include "support/os/process.h"

namespace {

// Returns 2 whatever the stream, so that an error path can say "return usage()". The help path
// prints to stdout, drops this value and returns 0 itself.
int usage(FILE* out = stderr) {
  fprintf(out,
          "usage: relayer-lab <command> [options]\n"
          "  demo    a whole call between two sample systems, with a packet each way\n"
          "  line    join two endpoints by a simulated line\n"
          "          --a ENDPOINT --b ENDPOINT       the two sides\n"
          "          --rate BITS       bit/s, 10 bits a byte (default 0: unpaced)\n"
          "          --delay SECONDS   one-way delay (default 0)\n"
          "          --errors SHARE    share of bytes replaced, e.g. 1e-4 (default 0)\n"
          "          --seed N          seed of the byte errors (default 1)\n"
          "          --cut-bytes N     drop carrier after N bytes, both ways together\n"
          "          --cut-seconds T   drop carrier after T seconds\n"
          "          Ends when a side hangs up, at the cut, or on SIGINT/SIGTERM.\n"
          "  modem   play a Hayes modem on the program's line\n"
          "          --line ENDPOINT   the program's line; listen: takes one caller after another\n"
          "          --far ENDPOINT    the far side of a call: tcp: is connected at each\n"
          "                            CONNECT, fd: serves the first call (default: nobody)\n"
          "          --book NUMBER=RESULT   what dialing NUMBER (as dialed, e.g. 555-9876)\n"
          "                            answers, e.g. 'CONNECT 14400/ARQ/V42BIS', BUSY,\n"
          "                            'NO CARRIER'; empty: never answers (repeatable)\n"
          "          --unknown RESULT  the answer for numbers not in the book (NO CARRIER)\n"
          "          --echo            echo command-mode input\n"
          "          --ignore-hangup   neither the 01h escape + ATH nor DTR ends a call\n"
          "          --answer-delay S  seconds before a dial result (default 0.5)\n"
          "          --guard S         silence around the three 01h bytes (default 1.0)\n"
          "  call    a whole call: a calling relayer against an answering one behind the\n"
          "          BBS front door, joined by the simulated line\n"
          "          --caller DIR --answer DIR   the two systems' folders (default: two\n"
          "                            sample systems, nodes 1 and 2, in a temporary folder)\n"
          "          --keep            keep the sample systems\n"
          "          --rate, --delay, --errors, --seed, --cut-bytes, --cut-seconds  the line, as above\n"
          "          --modem           the caller dials through the lab modem\n"
          "          --phone NUMBER    what the caller dials (default 212-555-9876)\n"
          "          --book NUMBER=RESULT   the modem's phone book, as above\n"
          "                            (default 555-9876='CONNECT 9600')\n"
          "          --unix-login      the front door asks 'login:' first\n"
          "          --prompt-after S  the front door's NN: prompt comes only after S seconds\n"
          "          --timeout S       longest run of each relayer (default 120)\n"
          "          -- SWITCHES       the calling relayer's switches (default -N2 -PCON,\n"
          "                            or -N2 -P<phone> with --modem)\n"
          "  soak    many whole calls at once, each with its line, packets and transfer\n"
          "          method drawn from its seed; checks that no packet is lost or corrupted\n"
          "          --calls N --jobs J --first-seed S   how many, how many at once, from which seed\n"
          "          --crash           kill one side at a random moment, then call again\n"
          "          --seed S          replay one call;  --keep, --dir DIR  keep the systems\n"
          "          --valgrind        (with --seed) both relayers under valgrind\n"
          "          --list            only print what the seeds draw\n"
          "          --method ymodem|fdsz|fhslink, --rate BITS, --errors P   fix that part of the\n"
          "                            draw; --min-size N --max-size N  packets of N to N bytes\n"
          "  blocks  1 KB blocks with their CRC-16 through a noisy line into the block\n"
          "          layer: how many damaged ones it accepts, against the theory\n"
          "          --errors P --blocks N --jobs J --seed S\n"
          "  front-door  the BBS's logon screen on standard input and output (a terminal\n"
          "          a telnet server or getty hands over), then the answering relayer\n"
          "          on it in the same process, as a BBS starts it\n"
          "          --system DIR      the answering system's folder\n"
          "          --relayer PATH    the relayer (default: the one beside relayer-lab)\n"
          "          --console FILE    the relayer's console (default /dev/null)\n"
          "          --path DIRS       the relayer's PATH (default: as found)\n"
          "          --timeout S       seconds for the identification (default 60)\n"
          "  --help  this text (also after a command);  --version  the program's version\n"
          "  kill-after SECONDS alone|group [--pid-file F] -- PROGRAM ARGS\n"
          "          runs PROGRAM and kills it (or its process group) with SIGKILL\n"
          "ENDPOINT: tcp:HOST:PORT (connect), listen:HOST:PORT (PORT 0 picks one),\n"
          "          fd:N (inherited descriptor), pty (a new pty; its slave path is printed)\n");
  return 2;
}

// Names what is wrong, then the usage.
int usage_error(const std::string& what) {
  fprintf(stderr, "relayer-lab: %s\n", what.c_str());
  return usage();
}

// For example "line --c x" prints: relayer-lab: line: unknown option "--c", then the usage, and
// the command returns 2.
int unknown_option(const char* command, const std::string& option) {
  return usage_error(std::string(command) + ": unknown option \"" + option + "\"");
}

// SIGINT and SIGTERM end the line or the modem cleanly through this pipe.
int stop_pipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed; no
// printing or allocation may be added here. A failed write can be dropped: the pipe is full only
// when stop bytes are already waiting.
void on_stop_signal(int) {
  char byte = 1;
  ssize_t r = write(stop_pipe[1], &byte, 1);
  (void)r;
}

bool install_stop_signals() {
  // Non-blocking, so that the handler cannot hang on a full pipe; close-on-exec, so that an exec'd
  // program does not inherit the ends. The pipe is made before the handlers are set, since a
  // signal in between would write to descriptor -1.
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A write to a peer that has gone then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// Takes the text only when the whole of it is a number of 0 or more. On failure *out is left
// alone, so an option's default survives.
bool parse_double(const char* text, double* out) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  double v = strtod(text, &end);
  // "1e-4" passes; "0.1x" stops at the x, and an empty text moves end nowhere. Written as !(v >=
  // 0) rather than v < 0 so that NaN, which compares false with everything, is refused too.
  if (end == text || *end != '\0' || errno != 0 || !(v >= 0)) return false;
  *out = v;
  return true;
}

// The options of one command: "--name value" pairs and bare flags.
struct Options {
  int argc;
  char** argv;
  // Index of the word being read. It starts at 2, past the program name and the command; the
  // command's loop advances it by one and value() by one more.
  int i = 2;
  // Set by the first faulty value, with its message already printed. The option loops stop on it,
  // and the commands then add just the usage.
  bool bad = false;
  // Hands out the next word whatever it looks like: in "--a --b" the second word becomes the value
  // of --a. With no word left it returns an empty text, not null, because callers assign the
  // result to a std::string.
  const char* value(const char* name) {
    if (i + 1 >= argc) {
      fprintf(stderr, "relayer-lab: %s needs a value\n", name);
      bad = true;
      return "";
    }
    // Leaves i on the value, so the loop's own step lands on the next option: with --a at index 2,
    // i becomes 3 here and 4 in the loop.
    return argv[++i];
  }
  void number(const char* name, double* out) {
    const char* v = value(name);
    // bad is tested first, so that a missing value is not also reported as a malformed number.
    if (!bad && !parse_double(v, out)) {
      fprintf(stderr, "relayer-lab: %s: not a number of 0 or more: '%s'\n", name, v);
      bad = true;
    }
  }
  // Like number(), but through parse_count: "1.5" and "-3" are refused, and *out keeps its
  // default.
  void count(const char* name, uint64_t* out) {
    const char* v = value(name);
    if (!bad && !parse_count(v, out)) {
      fprintf(stderr, "relayer-lab: %s: not a whole number: '%s'\n", name, v);
      bad = true;
    }
  }
};

// Opens an endpoint of the line command. Both are opened (and a listening
// one announced) before either is waited on for its caller.
int open_line_side(const char* name, const std::string& where) {
  // Serves two ends: the reason when the endpoint cannot be opened, and otherwise the path or
  // address that the other program needs for a pty or a listening endpoint.
  std::string detail;
  int fd = lab_endpoint(where, &detail);
  if (fd < 0) {
    fprintf(stderr, "relayer-lab line: %s: %s\n", name, detail.c_str());
    return -1;
  }
  if (where == "pty") printf("line: %s on %s\n", name, detail.c_str());
  if (where.rfind("listen:", 0) == 0) printf("line: %s listening on %s\n", name, detail.c_str());
  return fd;
}

// Swaps a listening descriptor for the connection of its first caller and closes the listener, so
// a line serves one caller per side. Other endpoints come back unchanged. The caller must go on
// with the returned descriptor, as the one passed in may be closed.
int accept_line_side(const std::string& where, int fd) {
  if (where.rfind("listen:", 0) != 0) return fd;
  // The stop pipe goes along so that SIGINT or SIGTERM can end the wait for a caller. A negative
  // result is passed up as a failure.
  int conn = lab_accept(fd, stop_pipe[0]);
  close(fd);
  return conn;
}

const char* end_text(PumpEnd end) {
  switch (end) {
    case PUMP_HANGUP_A:
      return "A hung up";
    case PUMP_HANGUP_B:
      return "B hung up";
    case PUMP_CUT:
      return "carrier cut";
    case PUMP_STOPPED:
      return "stopped";
    default:
      return "running";
  }
}

// Parses everything, opens both sides, waits for callers where a side listens, then pumps bytes
// until the line ends. Nothing is opened until the options have been checked.
int line_command(int argc, char** argv) {
  Options o{argc, argv};
  PumpSettings s;
  std::string a, b;
  double rate = 0;
  for (; o.i < argc && !o.bad; o.i++) {
    std::string opt = argv[o.i];
    if (opt == "--a")
      a = o.value("--a");
    else if (opt == "--b")
      b = o.value("--b");
    else if (opt == "--rate")
      o.number("--rate", &rate);
    else if (opt == "--delay")
      o.number("--delay", &s.delay);
    else if (opt == "--errors")
      o.number("--errors", &s.error_rate);
    else if (opt == "--seed")
      o.count("--seed", &s.seed);
    else if (opt == "--cut-bytes")
      o.count("--cut-bytes", &s.cut_after_bytes);
    else if (opt == "--cut-seconds")
      o.number("--cut-seconds", &s.cut_after_seconds);
    else
      return unknown_option("line", opt);
  }
  // value() or number() has already said what is wrong, so only the usage is added.
  if (o.bad) return usage();
  if (a.empty() || b.empty()) return usage_error("line: --a ENDPOINT and --b ENDPOINT are both needed");
  // Must come before the cast below: 4e9 fits into 32 bits (the limit is 4294967295), while
  // converting a larger double to uint32_t is undefined.
  if (rate > 4e9 || s.error_rate > 1) return usage_error("line: --rate is at most 4e9, --errors at most 1");
  s.bit_rate = static_cast<uint32_t>(rate);
  if (!install_stop_signals()) return 1;
  int fd_a = open_line_side("A", a);
  // B is not tried when A failed, so a negative fd_b stands for a failure of either side from here
  // on.
  int fd_b = fd_a < 0 ? -1 : open_line_side("B", b);
  // Into a pipe or file stdout is buffered in blocks; without the flush, whoever must connect
  // would not see the address while the accept below waits for them.
  fflush(stdout);
  // A's caller is awaited before B's. The second test looks at fd_a again, because the accept may
  // have turned it negative.
  if (fd_b >= 0) fd_a = accept_line_side(a, fd_a);
  if (fd_a >= 0 && fd_b >= 0) fd_b = accept_line_side(b, fd_b);
  // Also reached when A's accept failed while B is still open, hence both descriptors are handed
  // over for closing.
  if (fd_a < 0 || fd_b < 0) {
    lab_close_end(fd_a);
    lab_close_end(fd_b);
    return 1;
  }
  printf("line: up\n");
  fflush(stdout);
  // Blocks for the whole life of the line. A hang-up, a cut and a stop signal are all normal
  // endings, so the command returns 0 for each and the printed text tells them apart.
  PumpCounters c = pump_run(fd_a, fd_b, s, stop_pipe[0]);
  printf("line: %s; A to B %llu bytes, B to A %llu bytes, %llu corrupted\n", end_text(c.end),
         static_cast<unsigned long long>(c.a_to_b), static_cast<unsigned long long>(c.b_to_a),
         static_cast<unsigned long long>(c.corrupted));
  return 0;
}

// Adds "NUMBER=RESULT" to the phone book; false (and a message) when malformed.
bool add_book_entry(const std::string& entry, const char* command, ModemSettings& s) {
  // Split at the first '=', so a result may itself contain one. "555-9876=BUSY" gives the pair
  // 555-9876 and BUSY. An empty number is refused, but an empty result is kept, as it means that
  // the number never answers.
  size_t eq = entry.find('=');
  if (eq == std::string::npos || eq == 0) {
    fprintf(stderr, "relayer-lab %s: --book wants NUMBER=RESULT, got '%s'\n", command, entry.c_str());
    return false;
  }
  s.book.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  return true;
}

// Runs the modem on one line endpoint. The far side is either a text to connect to later or a
// descriptor opened now, and it is settled before the line is opened.
int modem_command(int argc, char** argv) {
  Options o{argc, argv};
  ModemSettings s;
  std::string line, far;
  for (; o.i < argc && !o.bad; o.i++) {
    std::string opt = argv[o.i];
    if (opt == "--line") {
      line = o.value("--line");
    } else if (opt == "--far") {
      far = o.value("--far");
    } else if (opt == "--book") {
      std::string entry = o.value("--book");
      // With the value missing, o.bad is set and the loop ends by itself; the test keeps
      // add_book_entry from complaining a second time. A malformed entry returns 2 without the
      // usage.
      if (!o.bad && !add_book_entry(entry, "modem", s)) return 2;
    } else if (opt == "--unknown") {
      s.unknown_result = o.value("--unknown");
    } else if (opt == "--echo") {
      s.echo = true;
    } else if (opt == "--ignore-hangup") {
      s.ignore_hangup = true;
    } else if (opt == "--answer-delay") {
      o.number("--answer-delay", &s.answer_delay);
    } else if (opt == "--guard") {
      o.number("--guard", &s.escape_guard);
    } else {
      return unknown_option("modem", opt);
    }
  }
  if (o.bad) return usage();
  if (line.empty()) return usage_error("modem: --line ENDPOINT is needed");
  if (!install_stop_signals()) return 1;
  // Stays -1 when there is no far side and also for tcp:, where the address is passed on as text
  // because a connection is made for each CONNECT.
  int far_fd = -1;
  if (far.rfind("tcp:", 0) == 0) {
    s.far_connect = far;
  } else if (!far.empty()) {
    std::string detail;
    // The prefix is tested first, so lab_endpoint runs for fd: alone and detail is filled only
    // then. The message below relies on that and repeats the same test to choose its text.
    if (far.rfind("fd:", 0) != 0 || (far_fd = lab_endpoint(far, &detail)) < 0) {
      fprintf(stderr, "relayer-lab modem: --far: %s\n", far.rfind("fd:", 0) == 0 ? detail.c_str() : "tcp: or fd: only");
      return 2;
    }
  }
  std::string detail;
  int line_fd = lab_endpoint(line, &detail);
  if (line_fd < 0) {
    fprintf(stderr, "relayer-lab modem: --line: %s\n", detail.c_str());
    // The far side was opened first and is given up along with the line; it is -1 when none was
    // opened.
    lab_close_end(far_fd);
    return 1;
  }
  if (line == "pty") printf("modem: line %s\n", detail.c_str());
  if (line.rfind("listen:", 0) == 0) printf("modem: listening on %s\n", detail.c_str());
  // The announcement has to be out before modem_run blocks, since a program may be waiting for the
  // path or address.
  fflush(stdout);
  ModemReport r = modem_run(line_fd, far_fd, s, stop_pipe[0]);
  printf("modem: %zu commands, %d calls, %d hang-ups\n", r.commands.size(), r.connects, r.hangups);
  return 0;
}

// What the call command was asked for beyond the call's own settings.
struct CallRequest {
  LabCallSettings settings;
  // Goes into the default -P switch with --modem; switches given after "--" replace it.
  std::string phone = "212-555-9876";
  // Matters only for the sample systems made in a temporary folder. Folders named by the user are
  // not removed in either case.
  bool keep = false;
  // Set by "--" even when nothing follows it, so an empty list of switches counts as given and no
  // defaults are filled in.
  bool switches_given = false;
};

// Reads the call command's options; false (and what is wrong said) when
// they make no sense.
bool parse_call_options(int argc, char** argv, CallRequest& c) {
  // Fills c as it goes, so after a false return its contents are half read and must not be used.
  Options o{argc, argv};
  LabCallSettings& s = c.settings;
  double rate = 0;
  for (; o.i < argc && !o.bad; o.i++) {
    std::string opt = argv[o.i];
    if (opt == "--") {
      // The rest goes to the calling relayer unread, even words that look like options of this
      // command.
      s.caller_args.assign(argv + o.i + 1, argv + argc);
      c.switches_given = true;
      break;
    }
    if (opt == "--caller")
      s.caller_dir = o.value("--caller");
    else if (opt == "--answer")
      s.answer_dir = o.value("--answer");
    else if (opt == "--keep")
      c.keep = true;
    else if (opt == "--rate")
      o.number("--rate", &rate);
    else if (opt == "--delay")
      o.number("--delay", &s.line.delay);
    else if (opt == "--errors")
      o.number("--errors", &s.line.error_rate);
    else if (opt == "--seed")
      o.count("--seed", &s.line.seed);
    else if (opt == "--cut-bytes")
      o.count("--cut-bytes", &s.line.cut_after_bytes);
    else if (opt == "--cut-seconds")
      o.number("--cut-seconds", &s.line.cut_after_seconds);
    else if (opt == "--modem")
      s.use_modem = true;
    else if (opt == "--phone")
      c.phone = o.value("--phone");
    else if (opt == "--book")
      o.bad = o.bad || !add_book_entry(o.value("--book"), "call", s.modem);
    else if (opt == "--unix-login")
      s.door.unix_login = true;
    else if (opt == "--prompt-after")
      o.number("--prompt-after", &s.door.prompt_after);
    else if (opt == "--timeout")
      o.number("--timeout", &s.timeout);
    else {
      // The code 2 is dropped here; call_command returns 2 itself for every false.
      unknown_option("call", opt);
      return false;
    }
  }
  s.line.bit_rate = static_cast<uint32_t>(rate);
  if (o.bad) {
    usage();
    return false;
  }
  const char* wrong = nullptr;
  if (rate > 4e9 || s.line.error_rate > 1) wrong = "call: --rate is at most 4e9, --errors at most 1";
  // True when exactly one of the two folders was given. call_command depends on this, as it looks
  // at caller_dir alone to decide whether to make sample systems.
  if (s.caller_dir.empty() != s.answer_dir.empty()) wrong = "call: --caller DIR and --answer DIR go together";
  if (wrong) usage_error(wrong);
  return wrong == nullptr;
}

int call_command(int argc, char** argv) {
  CallRequest c;
  if (!parse_call_options(argc, argv, c)) return 2;
  LabCallSettings& s = c.settings;
  std::string root;
  if (s.caller_dir.empty()) {
    // root stays empty when the user named the folders, and the clean-up below goes by that.
    root = make_temp_dir("relayer-call");
    LabPair pair = lab_sample_pair(root);
    s.caller_dir = pair.caller.root;
    s.answer_dir = pair.answer.root;
    printf("call: sample systems in %s: caller node %u, answer node %u of network '%s'\n", root.c_str(),
           pair.caller.node, pair.answer.node, pair.caller.networks[0].name.c_str());
  } else if (!c.switches_given) {
    // The default switches call node 2, which fits the sample pair; systems of the user's own can
    // have other node numbers.
    fprintf(stderr, "relayer-lab call: give the calling relayer's switches after --\n");
    return 2;
  }
  // Without --modem this gives -N2 -PCON, with it -N2 -P212-555-9876 unless --phone changed the
  // number.
  if (!c.switches_given) s.caller_args = {"-N2", s.use_modem ? "-P" + c.phone : "-PCON"};
  // A single --book option replaces this entry rather than adding to it.
  if (s.use_modem && s.modem.book.empty()) s.modem.book = {{"555-9876", "CONNECT 9600"}};
  signal(SIGPIPE, SIG_IGN);
  fflush(stdout);
  LabCallResult r = lab_call(s);
  printf("%s", lab_call_report(r).c_str());
  // Removes only what this run made: root is empty for the user's own folders.
  if (!root.empty() && !c.keep) remove_tree(root);
  // All four must hold. door.started comes before the answering side's exit code, which says
  // nothing about a relayer that was not started.
  bool ok = r.error.empty() && r.caller.exit_code == 0 && r.door.started && r.door.answer.exit_code == 0;
  return ok ? 0 : 1;
}

// The logon screen on the terminal that is standard input and output, then
// the relayer exec'd in this process: it is the terminal's session leader
// as the program started by a telnet server or getty is, and gets the
// kernel's SIGHUP when the terminal is hung up.
int front_door_command(int argc, char** argv) {
  // A successful run does not return: the process becomes the relayer at the execv. What is set up
  // before it, namely descriptors, folder, environment and terminal mode, is what the relayer
  // starts with.
  Options o{argc, argv};
  FrontDoorSettings s;
  std::string console = "/dev/null", path;
  s.relayer = own_program_dir() + "relayer";
  for (; o.i < argc && !o.bad; o.i++) {
    std::string opt = argv[o.i];
    if (opt == "--system")
      s.system_dir = o.value("--system");
    else if (opt == "--relayer")
      s.relayer = o.value("--relayer");
    else if (opt == "--console")
      console = o.value("--console");
    else if (opt == "--path")
      path = o.value("--path");
    else if (opt == "--timeout")
      o.number("--timeout", &s.ident_timeout);
    else
      return unknown_option("front-door", opt);
  }
  if (o.bad) return usage();
  if (s.system_dir.empty()) return usage_error("front-door: --system DIR is needed");
  struct termios t;
  // Raw mode turns off echo, line editing, signal keys and newline translation, which would alter
  // the bytes of a transfer. It belongs to the terminal, so it lasts through the exec. When
  // descriptor 0 is no terminal, this is skipped.
  if (tcgetattr(0, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(0, TCSANOW, &t);
  }
  FrontDoorReport r;
  if (!front_door_logon(0, s, -1, r)) return 1;
  // Opened before the chdir, so a relative --console counts from the starting folder, while a
  // relative --relayer counts from the system folder. The descriptor closes at the exec; the copy
  // that dup2 puts on 2 does not carry that flag and stays open.
  const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0 || chdir(s.system_dir.c_str()) != 0) {
    perror("relayer-lab front-door");
    return 1;
  }
  // The line is descriptor 0 both ways; the console goes to the file.
  dup2(out, 2);
  // Unset first, then set, so that the clearing cannot take away the values given below.
  for (const std::string& name : relayer_unset_env()) unsetenv(name.c_str());
  setenv("QUOR_COM1", "fd:0", 1);
  // execv does not search PATH, so this has no part in finding the relayer itself; it matters for
  // what the relayer looks up.
  if (!path.empty()) setenv("PATH", path.c_str(), 1);
  char* args[] = {s.relayer.data(), nullptr};
  // Returns only on failure. Descriptor 2 is the console file by now, so the message below lands
  // there, and 127 is the shell's code for a command that could not be run.
  execv(s.relayer.c_str(), args);
  perror("relayer-lab front-door: exec");
  return 127;
}

}  // namespace

// Looks for help first, then for the command, so "line --a pty --help" prints the usage and opens
// nothing.
int lab_main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  // --help after a command too, up to a "--" that starts another program's
  // arguments.
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    const std::string a = argv[i];
    // The bare word counts only in first place, as later it may be the value of an option.
    if (a == "--help" || a == "-h" || (i == 1 && a == "help")) {
      usage(stdout);
      return 0;
    }
  }
  if (cmd == "--version") {
    printf("relayer-lab (relayer %u), built %s\n", kProgramVersion, build_date().c_str());
    return 0;
  }
  // demo has no options, so its first extra word is reported as unknown.
  if (cmd == "demo") return argc > 2 ? unknown_option("demo", argv[2]) : lab_demo();
  if (cmd == "line") return line_command(argc, argv);
  if (cmd == "modem") return modem_command(argc, argv);
  if (cmd == "call") return call_command(argc, argv);
  if (cmd == "soak") return soak_command(argc, argv);
  if (cmd == "blocks") return blocks_command(argc, argv);
  if (cmd == "kill-after") return kill_after_command(argc, argv);
  if (cmd == "front-door") return front_door_command(argc, argv);
  // Reached when no command matched. A leading dash suggests that options were put before the
  // command, hence the hint.
  if (cmd.rfind("-", 0) == 0) return usage_error("unknown option \"" + cmd + "\" (a command comes first)");
  return usage_error("unknown command \"" + cmd + "\"");
}

// On failure *out keeps its value, as in parse_double. The base is fixed at 10, so "010" is ten
// and "0x10" is refused at the x.
bool parse_count(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  // strtoull accepts "-1" and wraps it to 18446744073709551615 without an error, so a leading
  // minus needs its own test. A number too large for 64 bits shows up through errno.
  if (end == text || *end != '\0' || errno != 0 || text[0] == '-') return false;
  *out = v;
  return true;
}
