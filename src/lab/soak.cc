#include "lab/soak.h"

#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "lab/lab_commands.h"
#include "netfiles/callout_list.h"
#include "netfiles/contact_list.h"
#include "os/launcher.h"
#include "os/os_clock.h"
#include "support/call/lab_call.h"
#include "support/netfiles/system_tree.h"
#include "support/os/line_pump.h"
#include "support/os/process.h"

namespace {

const char* const kMethodNames[SOAK_METHODS] = {"ymodem", "fdsz", "fhslink"};
const uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200};
const double kErrorRates[] = {0, 1e-5, 1e-4, 1e-3};
constexpr size_t kErrorLevels = sizeof kErrorRates / sizeof kErrorRates[0];
constexpr size_t kLargestPacket = 40000;
constexpr double kLongestDelay = 0.020;
constexpr uint16_t kCallerNode = 1, kAnswerNode = 2;
constexpr char kPassword[] = "SOAKTESTPASSWORD";
// Each relayer may take this long; a call of the largest packets both ways
// at the lowest rate through a noisy line stays well inside it.
constexpr double kRelayerTimeout = 900;
// How long the processes a killed relayer left may go on before they are
// killed as well.
constexpr double kOrphanTimeout = 120;

// --- seeds -------------------------------------------------------------------

// Mostly small packets, as most mail is, with the large ones a BBS sends after
// a busy day: log-uniform from 1 byte to the largest, and now and then an
// empty packet file.
size_t draw_size(Draw& d) {
  if (d.chance(0.05)) return 0;
  return static_cast<size_t>(std::exp(d.unit() * std::log(static_cast<double>(kLargestPacket))));
}

// A size between the fixed bounds, log-uniform, never an empty file.
size_t draw_size_between(Draw& d, const SoakFixed& f) {
  const double low = static_cast<double>(std::max<size_t>(f.min_size, 1));
  const double high = static_cast<double>(std::max(f.max_size, f.min_size));
  return static_cast<size_t>(low * std::exp(d.unit() * std::log(high / low)) + 0.5);
}

// A rough length of the call, for the moment of the kill: start-up, logins
// and headers, the packets at the line's rate with some overhead, the pause
// before the hang-up and the books.
double estimate_seconds(const SoakCall& c) {
  double bytes = (c.caller_has ? c.caller_size : 0) + (c.answer_has && c.pickup ? c.answer_size : 0);
  double transfer = bytes * 10.0 / c.bit_rate * (1.2 + 200 * c.error_rate);
  return 0.8 + transfer + (c.method == SOAK_YMODEM ? 0 : 0.5) + 1.6;
}

std::string packet_bytes(uint64_t seed, int side, size_t n) {
  Draw d{seed * 4 + static_cast<uint64_t>(side)};
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = d.next();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

std::string ext_of(int instance) {
  if (instance == 0) return "net";
  char e[8];
  snprintf(e, sizeof e, "%03d", instance);
  return e;
}

// --- one call ----------------------------------------------------------------

// One system's part in a soak call.
struct Side {
  const LabSystem* sys;
  uint16_t partner;
  bool has;
  std::string outbound;  // its name in the network folder
  std::string packet;
  std::string net() const { return sys->networks[0].dir; }
};

struct Pair {
  LabPair lab;
  Side caller, answer;
};

// The folder of the transfer programs (FDSZ.EXE, CEXYZ.EXE, FHSLINK.EXE) that
// go with the running lab binary: tools/ beside it in the build folder,
// ../libexec/relayer/ once installed. Ends in '/'.
std::string own_tools_dir() {
  const std::string bin = own_program_dir();
  for (const std::string& dir : {bin + "tools/", bin + "../libexec/relayer/"}) {
    if (access((dir + "FDSZ.EXE").c_str(), X_OK) == 0) return dir;
  }
  return bin + "tools/";
}

// PATH for both systems: the transfer programs of the method, then the
// system's own programs (lrzsz among them).
std::string path_for(SoakMethod m, const std::string& root) {
  const std::string base = "/usr/local/bin:/usr/bin:/bin";
  if (m == SOAK_FHSLINK) return own_tools_dir() + ":" + base;
  if (m == SOAK_FDSZ) return root + "tools/:" + base;
  return base;
}

void prepare_pair(const SoakCall& c, const std::string& root, Pair& p) {
  p.lab = lab_sample_pair(root, kCallerNode, kAnswerNode);
  p.caller = {&p.lab.caller, kAnswerNode, c.caller_has, std::string(1, c.caller_letter) + "2.net",
              packet_bytes(c.seed, 1, c.caller_size)};
  p.answer = {&p.lab.answer, kCallerNode, c.answer_has, std::string(1, c.answer_letter) + "1.net",
              packet_bytes(c.seed, 2, c.answer_size)};
  const std::string flags = c.method == SOAK_FHSLINK ? "^" : "";
  const std::string password = c.password ? std::string(" \"") + kPassword + "\"" : "";
  for (Side* s : {&p.caller, &p.answer}) {
    write_file(callout_path(*s->sys), "@" + std::to_string(s->partner) + flags + password + "\r\n");
    ContactEntry e;
    e.node = s->partner;
    write_contacts(*s->sys, {e});
    if (s->has) write_file(s->net() + s->outbound, s->packet);
  }
  if (c.method == SOAK_FDSZ) {
    // FDSZ.EXE alone: with CEXYZ.EXE beside it that one would be preferred.
    make_dirs(root + "tools/");
    if (symlink((own_tools_dir() + "FDSZ.EXE").c_str(), (root + "tools/FDSZ.EXE").c_str()) != 0)
      perror("soak: FDSZ.EXE");
  }
}

std::vector<std::pair<std::string, std::string>> env_for(const SoakCall& c, const std::string& root, int instance) {
  std::vector<std::pair<std::string, std::string>> env = {{"PATH", path_for(c.method, root)}};
  if (instance != 0) env.emplace_back("QUOR_INSTANCE", std::to_string(instance));
  return env;
}

LabCallSettings settings_for(const SoakCall& c, const Pair& p, const std::string& root, bool faulty) {
  LabCallSettings s;
  s.caller_dir = p.lab.caller.root;
  s.answer_dir = p.lab.answer.root;
  s.caller_args = {"-N2", "-PCON"};
  if (c.pickup || !faulty) s.caller_args.push_back("-A1");
  s.caller_env = env_for(c, root, c.caller_instance);
  s.door.env = env_for(c, root, c.answer_instance);
  s.timeout = kRelayerTimeout;
  s.line.seed = c.seed;
  if (faulty) {
    s.line.bit_rate = c.bit_rate;
    s.line.delay = c.delay;
    s.line.error_rate = c.error_rate;
    s.line.cut_after_bytes = c.cut_after_bytes;
  } else {
    s.line.bit_rate = 115200;  // the call after a crash: a good line
  }
  return s;
}

std::vector<std::string> kill_prefix(const SoakCall& c, const std::string& pid_file) {
  char after[32];
  snprintf(after, sizeof after, "%.3f", c.kill_after);
  return {own_program_dir() + "relayer-lab",
          "kill-after",
          after,
          c.kill_group ? "group" : "alone",
          "--pid-file",
          pid_file,
          "--"};
}

// Waits until every process of the killed relayer's group has ended (a
// transfer program it started may run on), reaping those that come to us.
void wait_for_group(const std::string& pid_file) {
  std::vector<uint8_t> text = read_file(pid_file);
  const pid_t group = static_cast<pid_t>(atol(std::string(text.begin(), text.end()).c_str()));
  if (group <= 1) return;
  const double end = os_monotonic() + kOrphanTimeout;
  for (;;) {
    while (waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    if (kill(-group, 0) != 0 && errno == ESRCH) return;
    if (os_monotonic() > end) kill(-group, SIGKILL);
    os_sleep(0.05);
  }
}

constexpr char kValgrind[] = "/usr/bin/valgrind";

std::vector<std::string> valgrind_prefix(const std::string& log) {
  return {kValgrind,
          "--leak-check=full",
          "--show-leak-kinds=all",
          "--errors-for-leak-kinds=definite,indirect,possible",
          "--error-exitcode=99",
          "--log-file=" + log};
}

void valgrind_both(LabCallSettings& s, const std::string& dir) {
  s.caller_prefix = valgrind_prefix(dir + "valgrind-caller.log");
  s.answer_prefix = valgrind_prefix(dir + "valgrind-answer.log");
}

// A valgrind log's verdict: empty when it found nothing.
std::string valgrind_findings(const std::string& log) {
  const std::vector<uint8_t> b = read_file(log);
  const std::string text(b.begin(), b.end());
  if (text.empty()) return log + " is missing";
  if (text.find("ERROR SUMMARY: 0 errors") == std::string::npos) return log + " reports errors";
  // With nothing at all left at the end valgrind says so instead of listing.
  const bool nothing_left = text.find("All heap blocks were freed") != std::string::npos;
  for (const char* kind : {"definitely lost: 0 bytes", "indirectly lost: 0 bytes", "possibly lost: 0 bytes"})
    if (!nothing_left && text.find(kind) == std::string::npos) return log + " reports leaks";
  return "";
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool ends_with_ci(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// --- the promise -------------------------------------------------------------

void note(SoakOutcome& o, const std::string& problem) {
  if (o.problem.empty()) o.problem = problem;
}

// Our packet on the partner: delivered (how often), or waiting here.
void check_packet(const Side& own, const Side& partner, SoakOutcome& o) {
  if (!own.has) return;
  ++o.packets;
  const std::string waiting_path = own.net() + own.outbound;
  struct stat st;
  const bool present = stat(waiting_path.c_str(), &st) == 0;
  const std::vector<uint8_t> now = present ? read_file(waiting_path) : std::vector<uint8_t>{};
  const bool waiting = present && std::string(now.begin(), now.end()) == own.packet;
  if (present && !waiting) {
    ++o.corrupt;
    note(o, "the waiting packet " + waiting_path + " changed");
  }
  int copies = 0;
  for (const FiledPacket& f : filed_packets(partner.net()))
    if (!f.packet.empty() && f.packet == own.packet) ++copies;
  if (copies > 0) ++o.delivered;
  if (waiting) ++o.queued;
  if (copies + (waiting ? 1 : 0) > 1) ++o.duplicated;
  if (copies == 0 && !waiting) {
    ++o.lost;
    note(o, "the packet of " + std::to_string(own.packet.size()) + " bytes in " + waiting_path + " is lost");
  }
}

// The kilobytes a filed packet's log says were received ("Rec:"), -1 when
// it says nothing.
long booked_kilobytes(const FiledPacket& f) {
  const size_t at = f.log.find("Rec:");
  return f.has_log && at != std::string::npos ? atol(f.log.c_str() + at + 4) : -1;
}

// What is wrong with a packet a system filed, empty when nothing: every
// filed packet is byte for byte the partner's packet, or the empty file a
// call without a received packet files. A prefix of the partner's packet
// (an early end taken for the end of the file) is called that; so is an
// empty file whose log books a received packet, a prefix of no bytes.
std::string filed_fault(const FiledPacket& f, const Side& s, const Side& partner) {
  const bool theirs = partner.has && f.packet == partner.packet;
  if (theirs) return "";
  const std::string what = s.net() + f.name + " (" + std::to_string(f.packet.size()) + " bytes)";
  const bool prefix = partner.has && f.packet.size() < partner.packet.size() &&
                      partner.packet.compare(0, f.packet.size(), f.packet) == 0;
  if (f.packet.empty()) {
    const long booked = booked_kilobytes(f);
    if (booked > 0 && partner.has && !partner.packet.empty())
      return what + " is empty, but its log books " + std::to_string(booked) + "k received";
    return "";
  }
  if (prefix)
    return what + " is a prefix of the partner's packet of " + std::to_string(partner.packet.size()) + " bytes";
  return what + " is not the partner's packet" + (f.packet == s.packet ? " but this system's own" : "");
}

// What a system filed holds only the partner's packet (or nothing); no
// reserved name, staging folder, program log or journal is left.
void check_system(const Side& s, const Side& partner, int calls, SoakOutcome& o) {
  for (const FiledPacket& f : filed_packets(s.net())) {
    const std::string fault = filed_fault(f, s, partner);
    if (!fault.empty()) {
      ++o.corrupt;
      note(o, fault);
    }
    if (f.has_partner && f.partner != std::to_string(s.partner))
      note(o, s.net() + f.name + ": partner note '" + f.partner + "'");
  }
  for (const std::string& name : folder_names(s.net())) {
    const bool reserved = name.rfind("P1-0-", 0) == 0 && !ends_with_ci(name, ".NET") && !ends_with_ci(name, ".LOG") &&
                          !ends_with_ci(name, ".LSY");
    if (reserved || name.rfind("HSLINK$$", 0) == 0 || name.rfind(".rz-", 0) == 0)
      note(o, "left behind: " + s.net() + name);
  }
  for (const std::string& name : folder_names(s.sys->root))
    if (name.rfind("recovery.", 0) == 0 || name.rfind("hslinklg.", 0) == 0)
      note(o, "left behind: " + s.sys->root + name);

  // NET.LOG: CR LF lines, newest first, one per call at most.
  const std::vector<uint8_t> log = read_file(s.sys->log_dir + "NET.LOG");
  const std::string text(log.begin(), log.end());
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); ++lines) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      note(o, s.sys->log_dir + "NET.LOG does not end in CR LF");
      break;
    }
    const std::string line = text.substr(at, end - at);
    const bool shaped = line.size() >= 26 && line[2] == '/' && line[5] == '/' && line[8] == ' ' && line[11] == ':' &&
                        line[14] == ':' && (line.compare(18, 3, "To ") == 0 || line.compare(18, 3, "Fr ") == 0) &&
                        atoi(line.substr(21, 5).c_str()) == s.partner;
    if (!shaped) note(o, s.sys->log_dir + "NET.LOG line '" + line + "'");
    at = end + 2;
  }
  if (lines > static_cast<size_t>(calls)) note(o, s.sys->log_dir + "NET.LOG has more lines than calls");

  // CONTACT.NET: whole records, the partner's counters within what the calls
  // could have added.
  const size_t contact_bytes = read_file(s.net() + "CONTACT.NET").size();
  const std::vector<ContactEntry> contacts = read_contacts(*s.sys);
  if (contact_bytes % kContactRecordSize != 0 || contacts.size() != 1 || contacts[0].node != s.partner) {
    note(o, s.net() + "CONTACT.NET: " + std::to_string(contact_bytes) + " bytes");
  } else {
    const ContactEntry& e = contacts[0];
    const uint64_t most_sent = static_cast<uint64_t>(calls) * s.packet.size();
    const uint64_t most_received = static_cast<uint64_t>(calls) * partner.packet.size();
    if (e.connect_count + e.fail_count > calls || e.total_sent > most_sent || e.total_received > most_received)
      note(o, s.net() + "CONTACT.NET counters out of bounds");
  }

  // CALLOUT.NET: still the one entry for the partner.
  const std::vector<uint8_t> callouts = read_file(callout_path(*s.sys));
  const std::vector<CalloutEntry> entries =
      parse_callouts(reinterpret_cast<const char*>(callouts.data()), callouts.size());
  if (entries.size() != 1 || entries[0].node != s.partner) note(o, callout_path(*s.sys) + " lost its entry");
}

std::string password_of(const LabSystem& s) {
  const std::vector<uint8_t> b = read_file(callout_path(s));
  const std::vector<CalloutEntry> e = parse_callouts(reinterpret_cast<const char*>(b.data()), b.size());
  return e.empty() ? "" : e[0].password;
}

void check_pair(const Pair& p, int calls, SoakOutcome& o) {
  check_packet(p.caller, p.answer, o);
  check_packet(p.answer, p.caller, o);
  check_system(p.caller, p.answer, calls, o);
  check_system(p.answer, p.caller, calls, o);
  o.password_split = password_of(p.lab.caller) != password_of(p.lab.answer);
}

bool timed_out(const LabCallResult& r) { return r.caller.timed_out || r.door.answer.timed_out; }

}  // namespace

SoakCall soak_draw(uint64_t seed, bool crash, const SoakFixed& fixed) {
  Draw d{seed};
  SoakCall c;
  c.seed = seed;
  c.method = static_cast<SoakMethod>(d.below(SOAK_METHODS));
  c.bit_rate = kRates[d.below(sizeof kRates / sizeof kRates[0])];
  c.delay = d.unit() * kLongestDelay;
  c.error_rate = kErrorRates[d.below(kErrorLevels)];
  const size_t which = d.below(4);  // nobody, the caller, the answering side, both
  c.caller_has = which == 1 || which == 3;
  c.answer_has = which == 2 || which == 3;
  c.caller_size = draw_size(d);
  c.answer_size = draw_size(d);
  // What is fixed replaces what was drawn; the draws after it stay the same.
  if (fixed.method >= 0) c.method = static_cast<SoakMethod>(fixed.method);
  if (fixed.bit_rate) c.bit_rate = fixed.bit_rate;
  if (fixed.error_rate >= 0) c.error_rate = fixed.error_rate;
  if (fixed.min_size || fixed.max_size) {
    Draw sizes{seed ^ 0x5A5A5A5A5A5A5A5Aull};
    c.caller_size = draw_size_between(sizes, fixed);
    c.answer_size = draw_size_between(sizes, fixed);
  }
  c.caller_letter = d.chance(0.5) ? 'Z' : 'S';
  c.answer_letter = d.chance(0.5) ? 'Z' : 'S';
  c.pickup = d.chance(0.5);
  c.password = d.chance(0.5);
  c.caller_instance = d.chance(0.5) ? 1 + static_cast<int>(d.below(3)) : 0;
  c.answer_instance = d.chance(0.5) ? 1 + static_cast<int>(d.below(3)) : 0;
  if (d.chance(0.25)) {
    // Somewhere in the call: handshake, headers or either packet.
    const size_t bytes =
        400 + (c.caller_has ? c.caller_size : 0) * 11 / 10 + (c.answer_has ? c.answer_size : 0) * 11 / 10;
    c.cut_after_bytes = 1 + d.below(bytes);
  }
  if (crash) {
    c.kill_side = 1 + static_cast<int>(d.below(2));
    c.kill_group = d.chance(0.5);
    c.kill_after = d.unit() * estimate_seconds(c);
  }
  return c;
}

std::string soak_describe(const SoakCall& c) {
  char line[512];
  snprintf(line, sizeof line,
           "seed %llu: %s, %u bit/s, %.1f ms, errors %g, cut %s; caller %s%zu bytes as %c2.net (instance %s), answer "
           "%s%zu bytes as %c1.net (instance %s); pickup %s; password %s",
           static_cast<unsigned long long>(c.seed), kMethodNames[c.method], c.bit_rate, c.delay * 1000, c.error_rate,
           c.cut_after_bytes ? std::to_string(c.cut_after_bytes).c_str() : "none", c.caller_has ? "" : "no packet, ",
           c.caller_has ? c.caller_size : 0, c.caller_letter, ext_of(c.caller_instance).c_str(),
           c.answer_has ? "" : "no packet, ", c.answer_has ? c.answer_size : 0, c.answer_letter,
           ext_of(c.answer_instance).c_str(), c.pickup ? "yes" : "no", c.password ? "set" : "to agree");
  std::string out = line;
  if (c.kill_side) {
    snprintf(line, sizeof line, "; kill the %s%s after %.3f s", c.kill_side == 1 ? "caller" : "answering side",
             c.kill_group ? " with its transfer program" : "", c.kill_after);
    out += line;
  }
  return out;
}

SoakOutcome soak_run(const SoakCall& c, const std::string& root, bool keep, std::string* report) {
  SoakOutcome o;
  const double start = os_monotonic();
  const std::string dir = root + "call-" + std::to_string(c.seed) + "/";
  remove_tree(dir);
  Pair p;
  prepare_pair(c, dir, p);
  LabCallSettings s = settings_for(c, p, dir, true);
  const std::string pid_file = dir + "killed.pid";
  if (c.kill_side == 1) s.caller_prefix = kill_prefix(c, pid_file);
  if (c.kill_side == 2) s.answer_prefix = kill_prefix(c, pid_file);
  // Under valgrind goes the call, or in a crash run the call after the kill,
  // whose start puts right what the kill left.
  if (c.valgrind && !c.kill_side) valgrind_both(s, dir);
  LabCallResult first = lab_call(s);
  if (report) *report += lab_call_report(first);
  o.cut = first.line.end == PUMP_CUT;
  int calls = 1;
  if (!first.error.empty()) note(o, "lab: " + first.error);
  if (timed_out(first)) note(o, "a relayer ran past its time");
  if (c.kill_side) {
    wait_for_group(pid_file);
    const ChildResult& victim = c.kill_side == 1 ? first.caller : first.door.answer;
    o.killed = victim.signal == SIGKILL;
    // Both systems start again: the killed one puts right what it left.
    LabCallSettings again = settings_for(c, p, dir, false);
    if (c.valgrind) valgrind_both(again, dir);
    LabCallResult second = lab_call(again);
    if (report) *report += "call after the kill:\n" + lab_call_report(second);
    ++calls;
    const std::string& console = c.kill_side == 1 ? second.caller.output : second.door.answer.output;
    o.recovered = static_cast<int>(count_of(console, "Interrupted call:"));
    if (timed_out(second)) note(o, "a relayer ran past its time after the kill");
  }
  for (const char* side : {"caller", "answer"})
    if (c.valgrind) note(o, valgrind_findings(dir + "valgrind-" + side + ".log"));
  check_pair(p, calls, o);
  o.seconds = os_monotonic() - start;
  if (o.problem.empty() && !keep) remove_tree(dir);
  return o;
}

// --- the pool and the table ------------------------------------------------

namespace {

struct SoakOptions {
  uint64_t calls = 100;
  uint64_t first_seed = 1;
  uint64_t seed = 0;
  bool replay = false;
  bool crash = false;
  bool keep = false;
  bool valgrind = false;
  bool list = false;  // only say what the seeds draw
  unsigned jobs = 0;
  std::string dir;
  SoakFixed fixed;
  std::string fixed_args;  // the options that fixed it, for the replay line
};

std::string encode_outcome(const SoakOutcome& o) {
  char line[160];
  snprintf(line, sizeof line, "%d %d %d %d %d %d %d %d %d %d %.3f ", o.packets, o.delivered, o.queued, o.lost,
           o.corrupt, o.duplicated, o.cut, o.killed, o.recovered, o.password_split, o.seconds);
  return line + o.problem;
}

bool decode_outcome(const std::string& text, SoakOutcome& o) {
  int cut = 0, killed = 0, split = 0, used = 0;
  if (sscanf(text.c_str(), "%d %d %d %d %d %d %d %d %d %d %lf %n", &o.packets, &o.delivered, &o.queued, &o.lost,
             &o.corrupt, &o.duplicated, &cut, &killed, &o.recovered, &split, &o.seconds, &used) < 11)
    return false;
  o.cut = cut;
  o.killed = killed;
  o.password_split = split;
  o.problem = text.substr(static_cast<size_t>(used));
  return true;
}

struct Row {
  int calls = 0, cut = 0, killed = 0, recovered = 0, packets = 0, delivered = 0, queued = 0, lost = 0, corrupt = 0,
      duplicated = 0, split = 0;
  double seconds = 0;
  void add(const SoakOutcome& o) {
    ++calls;
    cut += o.cut;
    killed += o.killed;
    recovered += o.recovered > 0;
    packets += o.packets;
    delivered += o.delivered;
    queued += o.queued;
    lost += o.lost;
    corrupt += o.corrupt;
    duplicated += o.duplicated;
    split += o.password_split;
    seconds += o.seconds;
  }
};

// The row a call counts in, sorted by method and then by fault level (the
// sort key leads the label and is cut off when the row is printed).
std::string row_key(const SoakCall& c, bool crash) {
  char key[64];
  size_t level = 0;
  while (level + 1 < kErrorLevels && kErrorRates[level] != c.error_rate) ++level;
  if (crash)
    snprintf(key, sizeof key, "%d%d%d%-8s %-6s %-5s", c.method, c.kill_side, c.kill_group, kMethodNames[c.method],
             c.kill_side == 1 ? "caller" : "answer", c.kill_group ? "group" : "alone");
  else
    snprintf(key, sizeof key, "%d%zu0%-8s %-6g", c.method, level, kMethodNames[c.method], c.error_rate);
  return key;
}
constexpr size_t kSortDigits = 3;

void print_row(const std::string& key, const Row& r, bool crash) {
  if (crash)
    printf("%s %6d %6d %9d %7d %9d %6d %4d %7d %4d %6d\n", key.c_str(), r.calls, r.killed, r.recovered, r.packets,
           r.delivered, r.queued, r.lost, r.corrupt, r.duplicated, r.split);
  else
    printf("%s %6d %4d %7d %9d %6d %4d %7d %4d %6d\n", key.c_str(), r.calls, r.cut, r.packets, r.delivered, r.queued,
           r.lost, r.corrupt, r.duplicated, r.split);
}

void print_table(const std::map<std::string, Row>& rows, bool crash) {
  if (crash)
    printf("method   killed        runs killed recovered packets delivered queued lost corrupt  dup pwsplit\n");
  else
    printf("method   errors  calls  cut packets delivered queued lost corrupt  dup pwsplit\n");
  Row total;
  for (const auto& [key, r] : rows) {
    print_row(key.substr(kSortDigits), r, crash);
    total.calls += r.calls, total.cut += r.cut, total.killed += r.killed, total.recovered += r.recovered;
    total.packets += r.packets, total.delivered += r.delivered, total.queued += r.queued, total.lost += r.lost;
    total.corrupt += r.corrupt, total.duplicated += r.duplicated, total.split += r.split;
    total.seconds += r.seconds;
  }
  char label[32];
  if (crash)
    snprintf(label, sizeof label, "%-8s %-6s %-5s", "all", "", "");
  else
    snprintf(label, sizeof label, "%-8s %-6s", "all", "");
  print_row(label, total, crash);
  printf("mean call time %.1f s\n", total.calls ? total.seconds / total.calls : 0.0);
}

int replay(const SoakOptions& opt) {
  SoakCall c = soak_draw(opt.seed, opt.crash, opt.fixed);
  c.valgrind = opt.valgrind;
  printf("soak: %s\n", soak_describe(c).c_str());
  fflush(stdout);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string report;
  const SoakOutcome o = soak_run(c, opt.dir, opt.keep, &report);
  printf("%s", report.c_str());
  printf("soak: %d packets: %d delivered, %d queued, %d lost, %d corrupt, %d twice%s%s%s; %.1f s\n", o.packets,
         o.delivered, o.queued, o.lost, o.corrupt, o.duplicated, o.killed ? "; killed" : "",
         o.recovered ? "; the restart put things right" : "",
         o.password_split ? "; the two ends hold different passwords" : "", o.seconds);
  if (!o.problem.empty() || opt.keep)
    printf("soak: the systems are in %scall-%llu/\n", opt.dir.c_str(), static_cast<unsigned long long>(c.seed));
  if (!o.problem.empty()) printf("soak: %s\n", o.problem.c_str());
  return o.problem.empty() ? 0 : 1;
}

// What the pool's workers found, call by call.
struct PoolTally {
  std::map<std::string, Row> rows;
  std::vector<std::pair<uint64_t, std::string>> findings, remarks;
  uint64_t done = 0, lost = 0, corrupt = 0;
  uint64_t first_bad = 0;  // the first seed that lost or spoilt a packet
  std::string first_problem;
};

// Workers for the next seeds until `jobs` run; false (said) when no process
// can be made.
bool start_workers(const SoakOptions& opt, std::map<pid_t, uint64_t>& running, uint64_t& next) {
  while (running.size() < opt.jobs && next < opt.calls) {
    const uint64_t seed = opt.first_seed + next++;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_CHILD_SUBREAPER, 1);  // what a killed relayer leaves comes to this worker
      const SoakOutcome o = soak_run(soak_draw(seed, opt.crash, opt.fixed), opt.dir, opt.keep, nullptr);
      write_file(opt.dir + "outcome-" + std::to_string(seed), encode_outcome(o));
      _exit(0);
    }
    if (pid < 0) {
      perror("soak: fork");
      return false;
    }
    running[pid] = seed;
  }
  return true;
}

// The outcome the worker of `seed` left in its file (which goes).
SoakOutcome worker_outcome(const SoakOptions& opt, uint64_t seed) {
  const std::string file = opt.dir + "outcome-" + std::to_string(seed);
  const std::vector<uint8_t> text = read_file(file);
  unlink(file.c_str());
  SoakOutcome o;
  if (!decode_outcome(std::string(text.begin(), text.end()), o)) o.problem = "the worker gave no outcome";
  return o;
}

void tally_call(PoolTally& t, const SoakOptions& opt, uint64_t seed, const SoakOutcome& o) {
  const SoakCall c = soak_draw(seed, opt.crash, opt.fixed);
  t.rows[row_key(c, opt.crash)].add(o);
  t.lost += o.lost;
  t.corrupt += o.corrupt;
  // Not broken promises, but worth a look: a packet that will be
  // processed twice, a link whose two ends no longer share a password.
  if (o.duplicated) t.remarks.emplace_back(seed, "a packet was delivered twice");
  if (o.password_split) t.remarks.emplace_back(seed, "the two systems ended with different link passwords");
  if (!o.problem.empty()) {
    t.findings.emplace_back(seed, o.problem);
    if ((o.lost || o.corrupt) && t.first_problem.empty()) {
      t.first_bad = seed;
      t.first_problem = o.problem;
    }
  }
}

// The table, the remarks and findings by seed, and the verdict with the
// replay line of the first counter-example; the exit code.
int report_pool(PoolTally& t, const SoakOptions& opt) {
  print_table(t.rows, opt.crash);
  std::sort(t.remarks.begin(), t.remarks.end());
  for (const auto& [seed, remark] : t.remarks)
    printf("soak: seed %llu: note: %s\n", static_cast<unsigned long long>(seed), remark.c_str());
  std::sort(t.findings.begin(), t.findings.end());
  for (const auto& [seed, problem] : t.findings)
    printf("soak: seed %llu: %s\n", static_cast<unsigned long long>(seed), problem.c_str());
  const char* crash = opt.crash ? " --crash" : "";
  if (t.lost == 0 && t.corrupt == 0) {
    printf("soak: %llu %s, 0 lost, 0 corrupt\n", static_cast<unsigned long long>(t.done),
           opt.crash ? "crash-point runs" : "calls");
  } else {
    printf("soak: counter-example: seed %llu: %s (replay: relayer-lab soak%s%s --seed %llu)\n",
           static_cast<unsigned long long>(t.first_bad), t.first_problem.c_str(), crash, opt.fixed_args.c_str(),
           static_cast<unsigned long long>(t.first_bad));
  }
  return t.lost == 0 && t.corrupt == 0 && t.findings.empty() ? 0 : 1;
}

// A worker per call, `jobs` at a time; each writes its outcome to a file.
int run_pool(const SoakOptions& opt) {
  std::map<pid_t, uint64_t> running;
  PoolTally t;
  uint64_t next = 0;
  const double start = os_monotonic();
  while (t.done < opt.calls) {
    if (!start_workers(opt, running, next)) return 1;
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) break;
    auto it = running.find(pid);
    if (it == running.end()) continue;
    const uint64_t seed = it->second;
    running.erase(it);
    ++t.done;
    tally_call(t, opt, seed, worker_outcome(opt, seed));
    if (t.done % 50 == 0 || t.done == opt.calls) {
      printf("soak: %llu of %llu calls, %.0f s\n", static_cast<unsigned long long>(t.done),
             static_cast<unsigned long long>(opt.calls), os_monotonic() - start);
      fflush(stdout);
    }
  }
  return report_pool(t, opt);
}

int soak_usage() {
  fprintf(stderr,
          "usage: relayer-lab soak [--calls N] [--jobs J] [--first-seed S] [--crash] [--keep] [--dir DIR]\n"
          "       relayer-lab soak [--crash] --seed S [--keep] [--dir DIR]   replays one call\n"
          "       relayer-lab soak [--crash] --seed S --valgrind   both relayers under valgrind (with\n"
          "                            --crash: in the call after the kill)\n"
          "       relayer-lab soak --list [--crash] [--calls N] [--first-seed S]   what the seeds draw\n"
          "  with any of them, to hold part of the draw fixed:\n"
          "       --method ymodem|fdsz|fhslink  --rate BITS  --errors P\n"
          "       --min-size N --max-size N   packets log-uniform between N bytes (never empty)\n");
  return 2;
}

bool parse_rate(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  const double v = strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !(v >= 0 && v < 1)) return false;
  out = v;
  return true;
}

}  // namespace

namespace {

// A flag of soak's: true when `a` is one (and it is set).
bool take_soak_flag(const std::string& a, SoakOptions& opt) {
  bool* flag = a == "--crash"      ? &opt.crash
               : a == "--valgrind" ? &opt.valgrind
               : a == "--list"     ? &opt.list
               : a == "--keep"     ? &opt.keep
                                   : nullptr;
  if (flag) *flag = true;
  return flag != nullptr;
}

bool takes_value(const std::string& a) {
  return a == "--dir" || a == "--method" || a == "--errors" || a == "--rate" || a == "--min-size" ||
         a == "--max-size" || a == "--calls" || a == "--jobs" || a == "--first-seed" || a == "--seed";
}

// How an option's value went: taken, not a value that fits the option, or
// refused with the usage (said already where there is more to say).
enum SoakValue { VALUE_TAKEN, VALUE_NOT_FITTING, VALUE_REFUSED };

// --method, --errors, --rate, --min-size, --max-size: a part of the draw held
// fixed, remembered for the replay line.
SoakValue take_fixed_draw(const std::string& a, const char* v, SoakOptions& opt) {
  if (a == "--method") {
    opt.fixed.method = -1;
    for (int m = 0; m < SOAK_METHODS; ++m)
      if (v == std::string(kMethodNames[m])) opt.fixed.method = m;
    if (opt.fixed.method < 0) {
      fprintf(stderr, "relayer-lab: soak: --method: no method \"%s\"\n", v);
      return VALUE_REFUSED;
    }
    opt.fixed_args += std::string(" --method ") + v;
    return VALUE_TAKEN;
  }
  if (a == "--errors") {
    if (!parse_rate(v, opt.fixed.error_rate)) return VALUE_REFUSED;
    opt.fixed_args += std::string(" --errors ") + v;
    return VALUE_TAKEN;
  }
  uint64_t n = 0;
  if (!parse_count(v, &n) || n == 0 || n > 0x7FFFFFFF) return VALUE_NOT_FITTING;
  if (a == "--rate") opt.fixed.bit_rate = static_cast<uint32_t>(n);
  if (a == "--min-size") opt.fixed.min_size = static_cast<size_t>(n);
  if (a == "--max-size") opt.fixed.max_size = static_cast<size_t>(n);
  opt.fixed_args += " " + a + " " + v;
  return VALUE_TAKEN;
}

// An option that takes a value, with its value `v`.
SoakValue take_soak_value(const std::string& a, const char* v, SoakOptions& opt) {
  if (a == "--dir") {
    opt.dir = v;
    if (opt.dir.empty()) return VALUE_NOT_FITTING;
    if (opt.dir.back() != '/') opt.dir += '/';
    return VALUE_TAKEN;
  }
  if (a == "--method" || a == "--errors" || a == "--rate" || a == "--min-size" || a == "--max-size")
    return take_fixed_draw(a, v, opt);
  uint64_t n = 0;
  if (!parse_count(v, &n)) return VALUE_NOT_FITTING;
  if (a == "--calls") opt.calls = n;
  if (a == "--jobs") opt.jobs = static_cast<unsigned>(n);
  if (a == "--first-seed") opt.first_seed = n;
  if (a == "--seed") {
    opt.seed = n;
    opt.replay = true;
  }
  return VALUE_TAKEN;
}

// soak's options (after "relayer-lab soak"); false, with the reason said
// where there is one, for the usage.
bool parse_soak_options(int argc, char** argv, SoakOptions& opt) {
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (take_soak_flag(a, opt)) continue;
    const SoakValue value = takes_value(a) && i + 1 < argc ? take_soak_value(a, argv[++i], opt) : VALUE_NOT_FITTING;
    if (value == VALUE_TAKEN) continue;
    if (value == VALUE_NOT_FITTING)
      fprintf(stderr,
              takes_value(a) ? "relayer-lab: soak: %s needs a value that fits it\n"
                             : "relayer-lab: soak: unknown option \"%s\"\n",
              a.c_str());
    return false;
  }
  // A least size alone: up to the largest packet the draw makes.
  if (opt.fixed.min_size && !opt.fixed.max_size) opt.fixed.max_size = std::max(opt.fixed.min_size, kLargestPacket);
  return !(opt.fixed.min_size > opt.fixed.max_size && opt.fixed.max_size);
}

// The calls or the replay in the folder of --dir or a fresh one of their
// own, which goes when all went well (unless --keep).
int run_soak(SoakOptions& opt) {
  if (opt.jobs == 0) {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    opt.jobs = cores > 2 ? static_cast<unsigned>(cores - 1) : 1;
  }
  const bool own_dir = opt.dir.empty();
  if (own_dir) opt.dir = make_temp_dir("relayer-soak");
  make_dirs(opt.dir);
  signal(SIGPIPE, SIG_IGN);
  int rc = opt.replay ? replay(opt) : run_pool(opt);
  if (own_dir && rc == 0 && !opt.keep)
    remove_tree(opt.dir);
  else if (rc != 0)
    printf("soak: the systems of the calls that broke a promise are kept in %s\n", opt.dir.c_str());
  return rc;
}

}  // namespace

int soak_command(int argc, char** argv) {
  SoakOptions opt;
  if (!parse_soak_options(argc, argv, opt)) return soak_usage();
  if (opt.list) {
    for (uint64_t i = 0; i < opt.calls; ++i)
      printf("%s\n", soak_describe(soak_draw(opt.first_seed + i, opt.crash, opt.fixed)).c_str());
    return 0;
  }
  if (opt.valgrind && !opt.replay) return soak_usage();
  return run_soak(opt);
}
