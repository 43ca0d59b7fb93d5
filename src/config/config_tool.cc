/*
 * Runs the relayer-config commands: config_main finds the command in a table, read_command sorts
 * its arguments into a Command, and a run_ function or config_main itself checks the values before
 * handing a request to the code that does the work. Bad arguments end in usage_error with exit
 * status 2, before a system is touched. init_system does its checks first, then creates folders
 * and files, and undoes them if a step fails. The show functions print from shared state in `call`
 * and `networks`, so open_system must succeed before they run, and a network must be selected
 * before its lists are loaded.
 */
#include "config/config_tool.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "call/command_line.h"
#include "call/prepare_call.h"
#include "call/system_status.h"
#include "config/config_check.h"
#include "config/config_system.h"
#include "config/config_waiting.h"
#include "line/line_modem.h"
#include "line/modem_profile.h"
#include "line/phone_book.h"
#include "netfiles/book_file.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/contact_list.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "netfiles/record_writers.h"
#include "netfiles/shared_file.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/launcher.h"
#include "state/call_state.h"

namespace {

// Sent after the modem is back in command mode, in the command notation:
// hang up, then a carriage return.
const char kHangupCommand[] = "ATH0{";

// "%s" stands for the default network's name.
const char kUsage[] =
    "usage: relayer-config COMMAND DIR [OPTIONS]\n"
    "  init DIR --node N --phone AAA-PPP-NNNN [--network NAME] [--speed BPS]\n"
    "        make a new system in DIR: CONFIG.DAT, DATA/STATUS.DAT, DATA/NETWORKS.DAT,\n"
    "        LOG/ for NET.LOG, NET/ with an empty CALLOUT.NET and CONTACT.NET;\n"
    "        NAME defaults to %s, BPS (the speed of COM1) to 38400\n"
    "  add-partner DIR --node N [--flags MARKERS] [--password TEXT] [--network NAME]\n"
    "        list partner N in the network's CALLOUT.NET (the first network unless\n"
    "        NAME is given) and give it a record in CONTACT.NET\n"
    "  set-partner DIR --node N [--flags MARKERS] [--password TEXT] [--network NAME]\n"
    "        change the flags or the password of listed partner N (an empty\n"
    "        value takes them away)\n"
    "  remove-partner DIR --node N [--network NAME]\n"
    "        take partner N off the network's CALLOUT.NET\n"
    "  show DIR [--json]\n"
    "        print what the relayer reads in DIR, the packets waiting, the messages\n"
    "        for the sysop in LOCAL.NET and any interrupted call; --json prints\n"
    "        the partners, the calls under way and interrupted calls as JSON\n"
    "  recover DIR [--instance N]\n"
    "        put an interrupted call of instance N (else the one QUOR_INSTANCE\n"
    "        names) right, as its next start would, without making a call\n"
    "  check DIR [--try-line] [--partner N=AAA-PPP-NNNN]...\n"
    "        say what is wrong or missing in DIR, one line each; exit 1 when\n"
    "        anything is; --try-line also connects to a tcp: or telnet: line, or\n"
    "        to every address in the phone book of a modem: line;\n"
    "        --partner looks the number partner N is called at up in the\n"
    "        phone book of a modem: line\n"
    "  --help, --version\n"
    "Exit: 0 done, 1 refused or something wrong, 2 a usage error.\n";

// Returns the exit status instead of ending the program, so a caller can write `return
// usage_error(...)`. The message goes to stderr, which keeps stdout free for a command's own
// output.
int usage_error(const std::string& message) {
  fprintf(stderr, "relayer-config: %s\nTry 'relayer-config --help'.\n", message.c_str());
  return 2;
}

int failure(const std::string& message) { return config_failure(message); }

// A decimal number of 1 to `most`, digits only; 0 when it is not.
uint32_t whole_number(const std::string& text, uint32_t most) {
  // Ten digits at most keep v below 10,000,000,000, far inside 64 bits, so the loop cannot
  // overflow. The limit counts characters, so a number padded with zeros to 11 digits is refused
  // too.
  if (text.empty() || text.size() > 10) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The comparison comes before the narrowing, so 65536 with a limit of 65535 gives 0 and does not
  // wrap. A typed "0" also gives 0, so callers can treat 0 as "not usable" in both cases.
  return v <= most ? static_cast<uint32_t>(v) : 0;
}

// Text that travels as one word of the exchange header: printable ASCII, no
// blank, no double quote.
bool header_word(const std::string& text) {
  // The unsigned type makes bytes from 0x80 up compare as large values, so the 0x7F test catches
  // them whatever the sign of plain char.
  for (unsigned char c : text)
    if (c <= ' ' || c >= 0x7F || c == '"') return false;
  return !text.empty();
}

// ---- The command line -------------------------------------------------------

struct Command {
  std::string name;
  std::vector<std::string> positional;
  // Whether a key is present tells if the option was given; its text may be empty on purpose, as
  // in `--flags ""`. A repeated option keeps its last value.
  std::map<std::string, std::string> values;  // "--node" -> "12"
  bool try_line = false;
  bool json = false;                  // show: as JSON
  std::vector<std::string> partners;  // check: every --partner value, in order
};

// What one command accepts. takes_try_line admits two options, --try-line and the repeatable
// --partner; value_options holds those that take one value and are kept in Command::values.
struct CommandForm {
  const char* name;
  std::vector<std::string> value_options;
  bool takes_try_line;
  bool takes_json = false;
};

// The names must agree with the tests in config_main, which picks the function by name. Entries
// that give three values leave takes_json at its default of false.
const CommandForm kCommands[] = {
    {"init", {"--node", "--phone", "--network", "--speed"}, false},
    {"add-partner", {"--node", "--flags", "--password", "--network"}, false},
    {"set-partner", {"--node", "--flags", "--password", "--network"}, false},
    {"remove-partner", {"--node", "--network"}, false},
    {"show", {}, false, true},
    {"recover", {"--instance"}, false},
    {"check", {}, true},
};

// Reads the arguments after the command; an empty text, or why not.
std::string read_command(const CommandForm& form, int argc, char** argv, Command& c) {
  c.name = form.name;
  // Arguments 0 and 1 are the program and the command name, so reading starts at 2. Options and
  // DIR may come in either order, because the positional count is checked after the loop.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Only words that start with "--" and have more after it are options. A bare "--" or a word
    // such as "-x" is positional, so it is taken as DIR or reported as an unexpected argument.
    if (a.size() < 2 || a.compare(0, 2, "--") != 0 || a == "--") {
      c.positional.push_back(a);
      continue;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first '=' only, so the value may hold more of them:
    // `--partner=12=AAA-PPP-NNNN` gives the option "--partner" and the value "12=AAA-PPP-NNNN".
    const size_t eq = a.find('=');
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    // A switch with a value, such as `--try-line=yes`, does not match here and falls through to
    // the unknown-option message.
    if (a == "--try-line" && form.takes_try_line && !has_value) {
      c.try_line = true;
      continue;
    }
    if (a == "--json" && form.takes_json && !has_value) {
      c.json = true;
      continue;
    }
    // Handled apart from value_options because it may be repeated: the map would keep just the
    // last value, the vector keeps them in order.
    if (a == "--partner" && form.takes_try_line) {
      if (!has_value) {
        if (i + 1 >= argc) return std::string(form.name) + ": option '" + a + "' needs a value";
        value = argv[++i];
      }
      c.partners.push_back(value);
      continue;
    }
    bool known = false;
    for (const std::string& o : form.value_options) known = known || o == a;
    if (!known) return std::string(form.name) + ": unknown option '" + a + "'";
    if (!has_value) {
      if (i + 1 >= argc) return std::string(form.name) + ": option '" + a + "' needs a value";
      // The next argument is taken as it stands, even when it begins with "--": `--node --flags`
      // makes "--flags" the value of --node, which the number check then refuses.
      value = argv[++i];
    }
    c.values[a] = value;
  }
  if (c.positional.empty()) return std::string(form.name) + ": no DIR given";
  if (c.positional.size() > 1) return std::string(form.name) + ": unexpected argument '" + c.positional[1] + "'";
  return "";
}

// Gives "" both for an option that is absent and for one with an empty value. Where the difference
// matters, callers ask values.count() as well.
std::string value_of(const Command& c, const std::string& option) {
  auto it = c.values.find(option);
  return it == c.values.end() ? "" : it->second;
}

int run_init(const Command& c) {
  InitRequest r;
  r.dir = c.positional[0];
  if (!c.values.count("--node")) return usage_error("init: --node N is needed (this system's node, 1 to 65535)");
  if (!c.values.count("--phone")) return usage_error("init: --phone AAA-PPP-NNNN is needed (this system's number)");
  // The limit of 65535 makes the cast to 16 bits lossless, and 0 is left to mean a value that is
  // no usable number.
  r.node = static_cast<uint16_t>(whole_number(value_of(c, "--node"), 65535));
  if (r.node == 0) return usage_error("init: --node '" + value_of(c, "--node") + "' is not a number from 1 to 65535");
  r.phone = value_of(c, "--phone");
  // The form AAA-PPP-NNNN has 3 + 1 + 3 + 1 + 4 = 12 characters; the length is tested in addition
  // to phone_number_valid.
  if (!phone_number_valid(r.phone.c_str()) || r.phone.size() != 12)
    return usage_error("init: --phone '" + r.phone +
                       "' is not AAA-PPP-NNNN (12 characters with '-' as the 4th and 8th)");
  // Without the option r.network keeps the value InitRequest starts with; the same holds for
  // r.speed below.
  if (c.values.count("--network")) {
    r.network = value_of(c, "--network");
    if (!header_word(r.network) || r.network.size() > kNetworkNameSize - 1)
      return usage_error("init: --network '" + r.network + "' is not a name of 1 to " +
                         std::to_string(kNetworkNameSize - 1) + " printable characters without blanks or quotes");
  }
  if (c.values.count("--speed")) {
    // Text that is no number, or one above 115200, becomes 0 here and is then looked up in the
    // list like any other speed, so there is one message for both kinds of mistake.
    r.speed = whole_number(value_of(c, "--speed"), 115200);
    bool usable = false;
    for (uint32_t s : usable_port_speeds()) usable = usable || s == r.speed;
    if (!usable)
      return usage_error("init: --speed '" + value_of(c, "--speed") +
                         "' is not a speed the port takes: " + usable_port_speeds_text());
  }
  return init_system(r);
}

// add-partner, set-partner and remove-partner.
int run_partner(const Command& c) {
  const std::string& name = c.name;
  PartnerRequest r;
  r.dir = c.positional[0];
  if (!c.values.count("--node")) return usage_error(name + ": --node N is needed (the partner's node)");
  r.node = static_cast<uint16_t>(whole_number(value_of(c, "--node"), 65535));
  if (r.node == 0)
    return usage_error(name + ": --node '" + value_of(c, "--node") + "' is not a number from 1 to 65535");
  // Kept apart from the text because set-partner must tell "leave the flags alone" (option absent)
  // from "take them away" (option given with an empty value).
  r.has_flags = c.values.count("--flags") != 0;
  r.flags = value_of(c, "--flags");
  // An empty text has no characters to test and passes, which is what lets set-partner clear the
  // flags.
  for (char f : r.flags)
    if (!callout_flag_marker(f))
      return usage_error(name + ": --flags: '" + f + "' is not a flag of CALLOUT.NET (" + callout_flag_markers() + ")");
  r.has_password = c.values.count("--password") != 0;
  r.password = value_of(c, "--password");
  // set-partner takes an empty password away; add-partner leaves it out.
  const bool may_be_empty = name == "set-partner";
  // Three cases pass: no --password, an empty one for set-partner, or a valid word within the size
  // limit. `add-partner --password ""` is refused, because header_word rejects empty text. The
  // word test matters because a blank or a quote would break up the exchange header.
  if (r.has_password && !(may_be_empty && r.password.empty()) &&
      (!header_word(r.password) || r.password.size() > kCalloutPasswordMax))
    return usage_error(name + ": --password is not 1 to " + std::to_string(kCalloutPasswordMax) +
                       " printable characters without blanks or quotes");
  // Stays empty when --network is absent, so an empty name in the request means that no network
  // was chosen.
  r.network = value_of(c, "--network");
  if (name == "add-partner") return add_partner(r);
  if (name == "remove-partner") return remove_partner(r);
  // Reached by set-partner alone, since the other two commands have returned. For them a request
  // without flags or password is normal.
  if (!r.has_flags && !r.has_password)
    return usage_error("set-partner: nothing to change: give --flags MARKERS, --password TEXT or both");
  return set_partner(r);
}

int run_recover(const Command& c) {
  // 0 means that no instance was given. A typed 0 is refused below, so the two cannot be confused
  // when the value reaches recover_system.
  int instance = 0;
  if (c.values.count("--instance")) {
    instance = static_cast<int>(whole_number(value_of(c, "--instance"), 999));
    if (instance == 0)
      return usage_error("recover: --instance '" + value_of(c, "--instance") + "' is not a number from 1 to 999");
  }
  return recover_system(c.positional[0], instance);
}

// ---- init ------------------------------------------------------------------

// What init made so far, taken away again when a later step fails.
struct Made {
  // Filled in order of creation, so a parent folder stands before the folders inside it; undo
  // depends on that order.
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  // Files go first and folders in reverse order, because rmdir removes only an empty folder. A
  // folder in which something else has appeared meanwhile therefore stays. Results are ignored and
  // errno may change, so callers save errno before calling this.
  void undo() {
    for (auto f = files.rbegin(); f != files.rend(); ++f) unlink(f->c_str());
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) rmdir(d->c_str());
  }
};

bool name_taken(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a link that points nowhere still counts as taken. With stat
  // it would look free, and the file creation would fail later, after folders had been made.
  return lstat(path.c_str(), &st) == 0 || dos_file_exists(path);
}

// Makes `path` and the parents it lacks; false with errno set.
bool make_folder(const std::string& path, Made& made) {
  // Works in two passes: walk up from `path` until a folder exists, then create the missing ones
  // from the top down. For "/a/b/c/" where only "/a" exists, `missing` becomes "/a/b/c", "/a/b",
  // and the reverse pass makes "/a/b" first.
  std::vector<std::string> missing;
  for (std::string p = path; !p.empty() && p != "/";) {
    // The trailing slash must go before the parent is cut out below; otherwise rfind would find
    // that same slash again and the walk would not move up.
    if (p.back() == '/') p.pop_back();
    struct stat st;
    if (stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        // stat succeeded, so errno holds nothing useful here; it is set by hand because the caller
        // prints strerror(errno).
        errno = ENOTDIR;
        return false;
      }
      break;
    }
    missing.push_back(p);
    // Keeps the text up to and including the last slash: "/a/b" becomes "/a/". A name without a
    // slash becomes empty, which ends the loop.
    p = p.substr(0, p.rfind('/') + 1);
  }
  for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
    if (mkdir(p->c_str(), 0777) != 0) return false;
    // Recorded one by one, so when a later mkdir fails the folders already created are known to
    // undo. Folders that existed before are not recorded and so are not removed.
    made.dirs.push_back(*p);
  }
  return true;
}

// Writes a new file; never replaces one (nor follows a link at its name).
bool write_new_file(const std::string& path, const std::vector<uint8_t>& bytes, Made& made) {
  // O_EXCL makes the check and the creation one step, so a file that appears after init_system
  // looked for it is not overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // Recorded before the first byte is written, so undo also removes a file that was left half
  // written.
  made.files.push_back(path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno, so a full disk is reported in its place. The code is
      // saved because close may change errno.
      const int e = w < 0 ? errno : ENOSPC;
      close(fd);
      errno = e;
      return false;
    }
    // write may take fewer bytes than asked; the next round continues from `done`. An empty byte
    // list skips the loop and leaves a file of length 0.
    done += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  return close(fd) == 0;
}

// True when every path of the system fits the field that holds it.
std::string field_too_short(const SystemRecords& s) {
  // Builds the records in memory and reads the paths back: one that was cut to its field no longer
  // equals the original. Returns the first such path, or "" when they all fit.
  const std::vector<uint8_t> config = config_bytes(s);
  if (record_text(config.data(), kConfigSize, CFG_DATA_DIR, kDirFieldSize) != s.data_dir) return s.data_dir;
  if (record_text(config.data(), kConfigSize, CFG_NETLOG_DIR, kDirFieldSize) != s.log_dir) return s.log_dir;
  for (const NetworkFields& n : s.networks)
    if (decode_network(network_record(n).data()).dir != n.dir) return n.dir;
  return "";
}

}  // namespace

// Every refusal that can be foreseen comes before the first mkdir. From then on a failure calls
// Made::undo, which is what lets the messages say that nothing was written.
int init_system(const InitRequest& r) {
  const std::string root = absolute_folder(r.dir);
  if (root.find_first_of(" \t") != std::string::npos)
    return usage_error("init: the folder '" + root +
                       "' has a blank: the transfer programs get a packet's path on a command line split at "
                       "blanks; choose a folder without one");
  SystemRecords s = system_records(root, r.node, r.network);
  s.own_phone = r.phone;
  // The field has 16 bits, so the cast keeps 115200 - 65536 = 49664. r.speed still holds the full
  // number for the summary printed at the end.
  s.port_speed = static_cast<uint16_t>(r.speed);  // 115200 is held as 49664
  s.hangup_cmd = kHangupCommand;
  const std::string net_dir = s.networks.at(0).dir;
  const std::string too_long = field_too_short(s);
  if (!too_long.empty())
    return failure("the folder " + too_long + " is too long for its field in the records (network folders " +
                   std::to_string(kNetworkDirSize - 1) + " characters, the others " +
                   std::to_string(kDirFieldSize - 1) + "): choose a shorter DIR; nothing written");

  // The contents are prepared before anything is created. Names are joined directly to the
  // folders, so each folder text must end in a slash.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {root + "CONFIG.DAT", config_bytes(s)},
      {s.data_dir + "STATUS.DAT", status_bytes(s)},
      {s.data_dir + "NETWORKS.DAT", network_record(s.networks[0])},
      {net_dir + "CALLOUT.NET", {}},
      {net_dir + "CONTACT.NET", {}},
  };
  // Collects the names already in use, so one message can list them together. Cutting off
  // root.size() characters shows them relative to the system folder.
  std::string present;
  for (const auto& f : files)
    if (name_taken(f.first)) present += (present.empty() ? "" : ", ") + host_path(f.first).substr(root.size());
  if (!present.empty())
    return failure(root + " already holds a system (" + present + "): nothing written; relayer-config show " + root +
                   " prints it");
  // Catches a plain file where a folder should be while nothing has been made yet. A folder that
  // does not exist is no problem here; make_folder creates it.
  for (const std::string& d : {root, s.data_dir, s.log_dir, net_dir}) {
    struct stat st;
    if (stat(d.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return failure(d + " is not a folder: nothing written");
  }

  // One record for both loops, so a file that cannot be written also takes back the folders made
  // before it.
  Made made;
  for (const std::string& d : {root, s.data_dir, s.log_dir, net_dir}) {
    if (!make_folder(d, made)) {
      // Saved first, because the unlink and rmdir calls in undo can overwrite errno before the
      // message is built.
      const int e = errno;
      made.undo();
      return failure("cannot make " + d + ": " + strerror(e) + "; nothing written");
    }
  }
  for (const auto& f : files) {
    if (!write_new_file(f.first, f.second, made)) {
      const int e = errno;
      made.undo();
      return failure("cannot write " + f.first + ": " + strerror(e) + "; nothing written");
    }
  }
  printf("relayer-config: made a system in %s\n", root.c_str());
  printf("  CONFIG.DAT          node %u, phone %s, COM1 at %u bit/s, data folder DATA/, NET.LOG folder LOG/\n", r.node,
         r.phone.c_str(), r.speed);
  printf("  DATA/STATUS.DAT     host version %u: the dial prefix %s of CONFIG.DAT is used\n", s.host_version,
         s.dial_prefix.c_str());
  printf("  DATA/NETWORKS.DAT   network %s, node %u, folder NET/\n", r.network.c_str(), r.node);
  printf("  NET/CALLOUT.NET, NET/CONTACT.NET   empty\n");
  printf("Next: relayer-config add-partner %s --node N, then relayer-config check %s\n", root.c_str(), root.c_str());
  return 0;
}

// ---- show ----------------------------------------------------------------

namespace {

void field(const char* label, const std::string& value) { printf("  %-18s%s\n", label, value.c_str()); }

// -1 stands for a file that cannot be examined, so callers can tell it from an empty file of size
// 0.
long long size_of(const std::string& path) {
  struct stat st;
  return stat(host_path(path).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// `counted` replaces the byte count when it is not empty, for example "3 entries". A missing file
// is reported as missing whatever the caller counted.
std::string file_heading(const std::string& path, const std::string& counted) {
  const long long n = size_of(path);
  if (n < 0) return shown_text(path) + " (missing)";
  return shown_text(path) + " (" + (counted.empty() ? bytes_text(n) : counted) + ")";
}

// The kind of line a QUOR_COM value names, as the relayer tells them apart;
// for modem: also its phone book.
void show_line_kind(const std::string& value) {
  // rfind with position 0 tests the start of the text only. The numbers given to substr are the
  // prefix lengths: 7 for "telnet:", 4 for "tcp:", 6 for "modem:". A value with none of the
  // prefixes is taken as a device.
  if (value.rfind("telnet:", 0) == 0)
    return field("line kind", "telnet: a telnet connection to " + shown_text(value.substr(7)));
  if (value.rfind("tcp:", 0) == 0) return field("line kind", "tcp: a TCP connection to " + shown_text(value.substr(4)));
  if (value.rfind("fd:", 0) == 0) return field("line kind", "fd: descriptors the host BBS passes in");
  if (value.rfind("modem:", 0) != 0) return field("line kind", "a device (a serial port with a modem on it)");
  std::string path;
  uint32_t rate = 0;
  if (!modem_line_name(value.substr(6), &path, &rate))
    return field("line kind", "modem: the modem inside the relayer, but not modem:PHONEBOOK[,RATE]");
  field("line kind", "modem: the modem inside the relayer, CONNECT " + std::to_string(rate));
  PhoneBook book;
  std::vector<PhoneBookProblem> problems;
  phone_book_load(path, &book, &problems);
  std::string counted = std::to_string(book.entries.size()) + (book.entries.size() == 1 ? " entry" : " entries");
  if (book.has_fallback) counted += " and a '*' line";
  if (!problems.empty())
    counted = problems[0].line == 0 ? problems[0].text
                                    : counted + ", " + std::to_string(problems.size()) + " bad (relayer-config check)";
  field("phone book", shown_text(path) + " (" + counted + ")");
}

void show_config() {
  printf("%s\n", file_heading(absolute_folder(".") + call.config_path, "").c_str());
  field("data folder", shown_text(config_data_dir()));
  field("NET.LOG folder", shown_text(config_netlog_dir()));
  field("own phone", shown_text(config_text(CFG_OWN_PHONE, kPhoneFieldSize)));
  field("node", std::to_string(config_u16(CFG_NODE)) + " (for the default network, when NETWORKS.DAT gives none)");
  const std::string instance = std::to_string(call.instance_number);
  // Records are numbered from 1, so the one for instance n ends at byte n * kOverrideSize:
  // instance 2 needs a file at least two records long.
  const bool from_ovr = size_of("CONFIG.OVR") >= static_cast<long long>(call.instance_number * kOverrideSize);
  const unsigned port = instance_port();
  field("COM port", std::to_string(port) + (from_ovr ? " (from the CONFIG.OVR record of instance " + instance + ")"
                                                     : " (CONFIG.OVR has no record for instance " + instance + ")"));
  const PortLine line = port_line(port);
  field("line", port_line_text(line));
  show_line_kind(line.value);
  field("port speed", std::to_string(configured_speed(config_port_speed(port))) + " bit/s");
  field("hang-up command", quoted(config_text(CFG_HANGUP, kHangupFieldSize)));
  std::string connect, alternate;
  // The strings lie one after another in fields of equal size, and index i picks the speed that
  // belongs to string i. The main strings are shown even when empty; empty alternate ones are left
  // out.
  for (size_t i = 0; i < kConnectStringCount; ++i) {
    const std::string speed = std::to_string(kConnectStringSpeeds[i]);
    connect += std::string(i ? ", " : "") + speed + " " +
               quoted(config_text(CFG_CONNECT + i * kResultTextSize, kResultTextSize));
    const std::string alt = config_text(CFG_ALT_CONNECT + i * kResultTextSize, kResultTextSize);
    // The comma depends on text being there already and not on i, because the first alternate
    // strings may have been skipped.
    if (!alt.empty()) alternate += std::string(alternate.empty() ? "" : ", ") + speed + " " + quoted(alt);
  }
  field("connect strings", connect);
  field("alternate strings", alternate.empty() ? "none" : alternate);
  field("no carrier", quoted(config_text(CFG_NO_CARRIER, kResultTextSize)));
}

void show_status_and_modem() {
  const std::string path = config_data_dir() + "STATUS.DAT";
  // Must come before the status_ calls below, which are made only when loading succeeded.
  const bool loaded = load_system_status();
  printf("%s\n", file_heading(path, "").c_str());
  const std::string prefix = config_dial_prefix();
  if (!loaded) {
    printf("  missing or unreadable: the relayer stops at start-up without it\n");
  } else {
    const uint16_t version = status_host_version();
    field("host version", std::to_string(version));
    field("call minutes", std::to_string(status_net_call_minutes()));
    // The host version decides which dial prefix applies. When it is not the one in CONFIG.DAT,
    // both are printed, so an ignored setting can be noticed.
    if (host_keeps_dial_prefix(version))
      field("dial prefix", quoted(prefix) + " of CONFIG.DAT (the host version is in " + dial_prefix_hosts_text() + ")");
    else
      field("dial prefix", quoted(kPlainDialPrefix) + " (the host version is outside " + dial_prefix_hosts_text() +
                               "; CONFIG.DAT says " + quoted(prefix) + ")");
  }
  // Sets the flags tested next, and runs even when STATUS.DAT could not be loaded. The order of
  // the tests is the order of preference: profile, then results table, then connect strings.
  load_modem_files();
  if (call.has_modem_profile) {
    field("modem answers", "read by the modem profile (" +
                               bytes_text(static_cast<long long>(call.modem_profile.size())) + "): dial command " +
                               quoted(profile_dial_cmd()) + ", hang-up " + quoted(profile_hangup_cmd()) + ", " +
                               std::to_string(profile_result_count()) + " results");
  } else if (call.has_results_table) {
    field("modem answers", "read by RESULTS.DAT (" + std::to_string(results_record_count()) + " records)");
  } else {
    field("modem answers", "read by the connect strings of CONFIG.DAT (no MODEM.DAT, no RESULTS.DAT)");
  }
}

// Prints the markers of the flags that are set, and adds words in brackets for the three in kUsed.
// Flags outside that table appear as markers only.
std::string flags_text(const CalloutEntry& e) {
  if (e.flags == 0) return "none";
  std::string out = callout_flag_text(e.flags);
  std::string meaning;
  const std::pair<uint16_t, const char*> kUsed[] = {
      {CALLOUT_HSLINK, "bidirectional transfer allowed"},
      {CALLOUT_INVERT_LD, "long-distance rule turned round"},
      {CALLOUT_FULL_NUMBER, "local calls dial the area code"},
  };
  for (const auto& [flag, text] : kUsed)
    if (e.flags & flag) meaning += std::string(meaning.empty() ? "" : ", ") + text;
  return meaning.empty() ? out : out + " (" + meaning + ")";
}

// What counts as "not set" differs by field: zero for most, -1 for the two bracket values, and a
// flag bit for '!'. So a '(' value of 0 is still shown: percent 5 with '(' 0 gives "; numbers %5
// (0".
std::string numbers_text(const CalloutEntry& e) {
  std::string out;
  auto add = [&out](const char* marker, long v) { out += std::string(" ") + marker + std::to_string(v); };
  if (e.percent_value) add("%", e.percent_value);
  if (e.slash_value) add("/", e.slash_value);
  if (e.flags & CALLOUT_BANG) add("!", e.bang_value);
  if (e.open_value != -1) add("(", e.open_value);
  if (e.close_value != -1) add(")", e.close_value);
  if (e.bar_value) add("|", e.bar_value);
  if (e.hash_value) add("#", e.hash_value);
  return out.empty() ? "" : "; numbers" + out;
}

// The most LOCAL.NET messages shown, the last ones.
constexpr size_t kShownMessages = 20;

// For each partner, the outbound packet an interrupted call left under its
// travelling name in the current network's folder.
std::map<uint16_t, std::string> packets_in_flight(const std::vector<JournalFile>& journals) {
  std::map<uint16_t, std::string> out;
  for (const JournalFile& j : journals) {
    const RecoveryJournal& r = j.journal;
    // Skips journals that could not be read, calls that had no outbound packet under a travelling
    // name, and packets that are no longer on disk.
    if (j.state != JournalFile::READ || r.send_temp.empty() || !dos_file_exists(r.send_temp)) continue;
    // Compares the start of the path with the current network's folder, so select_network must
    // have run for the network being shown.
    if (r.send_temp.compare(0, networks.current_net_dir.size(), networks.current_net_dir) != 0) continue;
    const std::string back = r.send_path.substr(r.send_path.find_last_of('/') + 1);
    // Drops the first character and the last four to get at the node: "S123.NET" has 8 characters,
    // so 8 - 5 = 3 are taken from position 1, giving "123". Shorter names give an empty text; that
    // and anything but digits becomes 0 and is skipped.
    uint16_t node = static_cast<uint16_t>(whole_number(back.substr(1, back.size() > 5 ? back.size() - 5 : 0), 65535));
    if (node == 0) continue;
    // When two journals name the same node, the later one in the list replaces the earlier.
    out[node] = "an interrupted call's packet lies as " + shown_text(r.send_temp.substr(r.send_temp.rfind('/') + 1)) +
                ", " + bytes_text(size_of(r.send_temp)) + " (" + j.name + "; relayer-config recover puts it back as " +
                shown_text(back) + ")";
  }
  return out;
}

void show_local_messages(const NetworkEntry& net) {
  const LocalMessages m = read_local_messages();
  const std::string path = shown_text(net.dir + "LOCAL.NET");
  if (!m.exists) {
    printf("  %s (none: no message for the sysop)\n", path.c_str());
    return;
  }
  const size_t n = m.messages.size();
  printf("  %s (%zu %s for the sysop, %s)\n", path.c_str(), n, n == 1 ? "message" : "messages",
         bytes_text(m.size).c_str());
  // With 25 messages and a limit of 20 this starts at index 5. The comparison comes first because
  // the subtraction is unsigned and would wrap for a short list.
  const size_t first = n > kShownMessages ? n - kShownMessages : 0;
  if (first) printf("    (the last %zu shown)\n", kShownMessages);
  for (size_t i = first; i < n; ++i) printf("    %s\n", local_message_text(m.messages[i]).c_str());
  if (m.cut) printf("    (only the first %zu bytes are read)\n", kLocalReadMax);
  // A negative damaged_at means that no damage was found. Offset 0 with no message at all is
  // reported as an unreadable file; otherwise the messages before that offset are good and have
  // been printed.
  if (m.damaged_at >= 0)
    printf("    from byte %lld on no whole message: %s\n", m.damaged_at,
           m.damaged_at == 0 && n == 0 ? "the file cannot be read" : "the rest is damaged or cut short");
}

void show_network(int index, const std::vector<JournalFile>& journals) {
  // Comes first because the calls below take no network argument: they work on whichever network
  // is current. The caller puts the earlier choice back.
  select_network(index);
  const NetworkEntry& net = current_network_entry();
  printf("\nNetwork .%d %s, folder %s\n", index, shown_text(net.name).c_str(), shown_text(net.dir).c_str());
  load_callouts();
  // Taken after load_callouts, so that it shows the entries just read.
  const std::vector<CalloutEntry>& callouts = current_network_entry().callouts;
  const std::string callout_path = net.dir + "CALLOUT.NET";
  printf("  %s\n",
         file_heading(callout_path, std::to_string(callouts.size()) + (callouts.size() == 1 ? " entry" : " entries"))
             .c_str());
  const std::vector<WaitingPacket> packets = waiting_packets();
  std::map<uint16_t, std::string> in_flight = packets_in_flight(journals);
  // Used as a set of nodes already dealt with: first the partners in CALLOUT.NET, later also the
  // unlisted nodes that have been printed.
  std::map<uint16_t, bool> listed;
  for (const CalloutEntry& e : callouts) {
    listed[e.node] = true;
    const std::string waiting = packets_text(packets, e.node);
    std::string packet = waiting.empty() ? "no packet waiting" : "packet waiting: " + waiting;
    if (in_flight.count(e.node)) packet += "; " + in_flight[e.node];
    printf("    @%-6u flags %s; password %s%s; %s\n", e.node, flags_text(e).c_str(),
           masked_password(e.password).c_str(), numbers_text(e).c_str(), packet.c_str());
  }
  std::string unlisted;
  for (const WaitingPacket& p : packets) {
    if (listed.count(p.node)) continue;  // a listed partner, or a node already shown
    // packets_text covers all packets of a node at once, so the node is marked here and its
    // further packets do not print it again.
    listed[p.node] = true;
    char node[16];
    snprintf(node, sizeof node, "@%-6u", p.node);
    unlisted += std::string("    ") + node + " " + packets_text(packets, p.node) + "\n";
  }
  if (!unlisted.empty()) printf("  Packets for nodes CALLOUT.NET does not list\n%s", unlisted.c_str());
  load_contacts();
  const std::vector<ContactEntry>& contacts = current_network_entry().contacts;
  const std::string contact_path = net.dir + "CONTACT.NET";
  printf("  %s\n",
         file_heading(contact_path, std::to_string(contacts.size()) + (contacts.size() == 1 ? " record" : " records"))
             .c_str());
  for (const ContactEntry& c : contacts) {
    printf("    @%-6u %u connected, %u failed since the last delivery; received %s, sent %s; pending %d\n", c.node,
           c.connect_count, c.fail_count, bytes_text(c.total_received).c_str(), bytes_text(c.total_sent).c_str(),
           c.pending);
    printf("            first contact %s, last contact %s\n", local_date(c.first_contact_time).c_str(),
           local_date(c.last_contact_time).c_str());
    printf("            last delivery %s, last attempt %s\n", local_date(c.last_delivery_time).c_str(),
           local_date(c.last_attempt_time).c_str());
  }
  show_local_messages(net);
}

void show_journals(const std::string& root, const std::vector<JournalFile>& journals) {
  printf("\nInterrupted calls (recovery.* in %s)\n", shown_text(root).c_str());
  if (journals.empty()) printf("  none\n");
  for (const JournalFile& j : journals) {
    printf("  %s (%s)\n", j.name.c_str(), journal_call_text(j).c_str());
    for (const std::string& line : journal_words(j)) printf("    %s\n", line.c_str());
    // Journals in the state SET_ASIDE are still listed with their description, but get no hint
    // about putting them right.
    if (j.state != JournalFile::SET_ASIDE)
      printf("    %s, or %s, puts it right\n", recover_command(root, j).c_str(), journal_next_start(j).c_str());
  }
}

void show_networks(const std::vector<JournalFile>& journals) {
  const std::string path = config_data_dir() + "NETWORKS.DAT";
  // A file shorter than one whole record counts as none read; the heading then says that the
  // default network is used.
  const bool from_file = size_of(path) >= static_cast<long long>(kNetworkRecordSize);
  // The c_str() pointers come from temporary strings, which live until the end of the whole printf
  // statement. Storing such a pointer in a variable first would leave it dangling.
  printf("\n%s\n", from_file ? file_heading(path, std::to_string(network_count()) +
                                                      (network_count() == 1 ? " network" : " networks"))
                                   .c_str()
                             : (shown_text(path) + " (none read: the default network)").c_str());
  // show_network changes the current network. It is remembered for the "(current)" mark and set
  // again after the loop, so that later code finds the state unchanged.
  const int16_t current = networks.current;
  for (int i = 0; i < network_count(); ++i) {
    const NetworkEntry& n = networks.entries[static_cast<size_t>(i)];
    printf("  .%-3d %-16s node %u, folder %s%s\n", i, shown_text(n.name).c_str(), n.node, shown_text(n.dir).c_str(),
           i == current ? " (current)" : "");
  }
  for (int i = 0; i < network_count(); ++i) show_network(i, journals);
  select_network(current);
}

void show_transfer_programs() {
  printf("\nTransfer programs (in %s or on PATH)\n", absolute_folder(".").c_str());
  for (const std::string& name : transfer_program_names()) {
    const std::string where = find_program(name);
    field(name.c_str(), where.empty() ? "not found" : shown_text(where));
  }
  std::string listed;
  // While this pointer is set, console output is collected in `listed`. It must be reset before
  // the function returns, because it points to a local string.
  console_capture = &listed;
  list_transfer_programs(platform_free_memory_k());
  console_capture = nullptr;
  printf("  The relayer's list at start-up:\n");
  size_t start = 0;
  // Prints line by line with an indent. The last line may lack a newline, and empty lines are
  // dropped.
  while (start < listed.size()) {
    size_t end = listed.find('\n', start);
    if (end == std::string::npos) end = listed.size();
    if (end > start) printf("    %s\n", shown_text(listed.substr(start, end - start)).c_str());
    start = end + 1;
  }
}

}  // namespace

int show_system(const std::string& dir) {
  const std::string root = absolute_folder(dir);
  const std::string why = open_system(root);
  // Stops before the first print, because the functions below read state that is filled in only
  // when the system could be opened.
  if (!why.empty()) return failure(why);
  printf("System %s as the relayer reads it (instance %d, extension %s)\n\n", shown_text(root).c_str(),
         call.instance_number, call.instance_ext.c_str());
  show_config();
  printf("\n");
  show_status_and_modem();
  // Read once and passed on, so the network lists and the list of interrupted calls describe the
  // same set of journals.
  const std::vector<JournalFile> journals = find_journals();
  show_networks(journals);
  show_journals(root, journals);
  show_transfer_programs();
  return 0;
}

int show_system_json(const std::string& dir) {
  const SystemStatus s = collect_system_status(dir);
  // The JSON is printed even when there is an error, so a program reading stdout gets a document
  // in either case; the exit status then tells of the failure.
  fputs(status_json(s).c_str(), stdout);
  if (!s.error.empty()) return failure(s.error);
  return 0;
}

// ---- the command line ------------------------------------------------------

int config_main(int argc, char** argv) {
  if (argc < 2) return usage_error("no command given");
  const std::string first = argv[1];
  // Help is looked for in every position and before any other check, so `init --help` works
  // without a DIR. It wins even where the word was meant as an option's value.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      // kUsage is the format string itself, so a literal percent sign added to it must be written
      // twice.
      printf(kUsage, kDefaultNetworkName);
      return 0;
    }
  }
  // Unlike --help, this counts only as the first argument; after a command it is an unknown
  // option.
  if (first == "--version") {
    printf("relayer-config (relayer %u), built %s\n", kProgramVersion, build_date().c_str());
    return 0;
  }
  for (const CommandForm& form : kCommands) {
    if (first != form.name) continue;
    Command c;
    const std::string why = read_command(form, argc, argv, c);
    if (!why.empty()) return usage_error(why);
    if (c.name == "init") return run_init(c);
    // The common ending catches add-partner, set-partner and remove-partner; run_partner tells
    // them apart by name.
    if (c.name.find("-partner") != std::string::npos) return run_partner(c);
    if (c.name == "show") return c.json ? show_system_json(c.positional[0]) : show_system(c.positional[0]);
    if (c.name == "recover") return run_recover(c);
    // What is left is "check". A command added to kCommands without its own test above would end
    // up here and run the check.
    CheckOptions o;
    o.dir = c.positional[0];
    o.try_line = c.try_line;
    for (const std::string& p : c.partners) {
      const size_t eq = p.find('=');
      // Without an '=' eq is npos, so the whole text is tried as the node and the phone stays
      // empty, which the test below refuses. "12=AAA-PPP-NNNN" splits into node 12 and the 12
      // characters after the sign.
      const uint32_t node = whole_number(p.substr(0, eq), 65535);
      const std::string phone = eq == std::string::npos ? "" : p.substr(eq + 1);
      if (node == 0 || !phone_number_valid(phone.c_str()) || phone.size() != 12)
        return usage_error("check: --partner '" + p + "' is not N=AAA-PPP-NNNN (a node and its phone number)");
      o.partner_phones.emplace_back(static_cast<uint16_t>(node), phone);
    }
    return check_system(o);
  }
  // Reached when no table entry matched; the leading '-' only decides whether the message speaks
  // of an option or a command.
  if (first.rfind("-", 0) == 0) return usage_error("unknown option '" + first + "'");
  return usage_error("unknown command '" + first + "'");
}
