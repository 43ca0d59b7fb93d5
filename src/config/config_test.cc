// relayer-config as a sysop runs it: init makes a system that the relayer's
// own loaders, show and check accept, and refuses to touch an existing one;
// usage errors name what is wrong; check names each break of a system in one
// line, with the file and what to do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/config_system.h"
#include "lab/lab_call.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/contact_list.h"
#include "netfiles/network_table.h"
#include "state/call_state.h"
#include "support/test_support.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Every run gets the transfer programs on PATH and a line that is not
// tried, so that a sound system has nothing to report; a case overrides.
ChildResult run_config(const std::vector<std::string>& args, const Env& env = {}) {
  ChildLaunch launch;
  launch.argv = {CONFIG_BIN};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.unset_env = {"QUOR_INSTANCE", "QUOR_NET", "QUOR_COM1"};
  launch.env = {{"PATH", std::string(TOOLS_DIR) + ":/usr/bin:/bin"}, {"QUOR_COM1", "tcp:127.0.0.1:9"}};
  launch.env.insert(launch.env.end(), env.begin(), env.end());
  return run_child(launch, 60);
}

// A system made by init in a fresh folder: `root` is its absolute folder.
struct System {
  TempDir tmp;
  std::string root;
  explicit System(uint16_t node = 1, const std::string& phone = "212-555-1234") {
    root = absolute_folder(tmp.path + "sys");
    ChildResult r = run_config({"init", root, "--node", std::to_string(node), "--phone", phone});
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
};

std::vector<std::string> names_under(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : folder_names(dir)) {
    out.push_back(n);
    for (const std::string& m : names_under(dir + n + "/")) out.push_back(n + "/" + m);
  }
  return out;
}

TEST(ConfigInit, MakesASystemThatTheRelayerShowAndCheckAccept) {
  System s(12, "415-555-0101");
  EXPECT_EQ(names_under(s.root), (std::vector<std::string>{"CONFIG.DAT", "DATA", "DATA/NETWORKS.DAT", "DATA/STATUS.DAT",
                                                           "LOG", "NET", "NET/CALLOUT.NET", "NET/CONTACT.NET"}));
  EXPECT_EQ(read_file(s.root + "CONFIG.DAT").size(), kConfigSize);
  EXPECT_EQ(read_file(s.root + "NET/CALLOUT.NET").size(), 0u);
  EXPECT_EQ(read_file(s.root + "NET/CONTACT.NET").size(), 0u);

  // What the relayer's own loaders read there.
  ASSERT_EQ(chdir(s.root.c_str()), 0);
  load_config("CONFIG.DAT");
  load_instance_override(1);
  EXPECT_EQ(config_data_dir(), s.root + "DATA/");
  EXPECT_EQ(config_netlog_dir(), s.root + "LOG/");
  EXPECT_EQ(config_text(CFG_OWN_PHONE, kPhoneFieldSize), "415-555-0101");
  EXPECT_EQ(instance_port(), 1);
  EXPECT_EQ(config_port_speed(1), 38400);
  for (size_t i = 0; i < 5; ++i) EXPECT_NE(config_text(CFG_CONNECT + i * kResultTextSize, kResultTextSize), "");
  EXPECT_EQ(config_text(CFG_NO_CARRIER, kResultTextSize), "NO CARRIER");
  EXPECT_NE(config_text(CFG_HANGUP, kHangupFieldSize), "");
  load_status();
  EXPECT_GE(status_host_version(), 410);
  EXPECT_LE(status_host_version(), 499);
  EXPECT_EQ(status_net_call_minutes(), 0);
  ASSERT_TRUE(load_networks());
  ASSERT_EQ(network_count(), 1);
  EXPECT_EQ(networks.entries[0].name, "QUORnet");
  EXPECT_EQ(networks.entries[0].dir, s.root + "NET/");
  EXPECT_EQ(networks.entries[0].node, 12);

  ChildResult show = run_config({"show", s.root});
  EXPECT_EQ(show.exit_code, 0) << show.output;
  EXPECT_NE(show.output.find("own phone         415-555-0101"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find(".0   QUORnet          node 12, folder " + s.root + "NET/ (current)"), std::string::npos)
      << show.output;
  ChildResult check = run_config({"check", s.root});
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_NE(check.output.find(s.root + ": 0 errors, 0 warnings"), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("note: QUOR_COM1=tcp:127.0.0.1:9: not tried"), std::string::npos) << check.output;
}

TEST(ConfigInit, RefusesAFolderThatHoldsAnyFileOfASystem) {
  for (const char* name :
       {"CONFIG.DAT", "config.dat", "DATA/STATUS.DAT", "DATA/NETWORKS.DAT", "NET/CALLOUT.NET", "NET/CONTACT.NET"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const std::string root = absolute_folder(tmp.path);
    const std::string path = root + name;
    make_dirs(path.substr(0, path.rfind('/')));
    write_file(path, std::string("the BBS's own"));
    const std::vector<std::string> before = names_under(root);
    ChildResult r = run_config({"init", root, "--node", "1", "--phone", "212-555-1234"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("already holds a system (" + std::string(name) + ")"), std::string::npos) << r.output;
    EXPECT_EQ(names_under(root), before);
    EXPECT_EQ(file_text(path), "the BBS's own");
  }
}

TEST(ConfigCommandLine, NamesWhatIsWrongAndMakesNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"init", "DIR", "--phone", "212-555-1234"}, "init: --node N is needed"},
      {{"init", "DIR", "--node", "1"}, "init: --phone AAA-PPP-NNNN is needed"},
      {{"init", "DIR", "--node", "0", "--phone", "212-555-1234"}, "--node '0' is not a number from 1 to 65535"},
      {{"init", "DIR", "--node=65536", "--phone", "212-555-1234"}, "--node '65536' is not a number"},
      {{"init", "DIR", "--node", "12x", "--phone", "212-555-1234"}, "--node '12x' is not a number"},
      {{"init", "DIR", "--node", "1", "--phone", "2125551234"}, "--phone '2125551234' is not AAA-PPP-NNNN"},
      {{"init", "DIR", "--node", "1", "--phone", "CON"}, "--phone 'CON' is not AAA-PPP-NNNN"},
      {{"init", "DIR", "--node", "1", "--phone", "212-555-1234", "--speed", "4800"},
       "--speed '4800' is not a speed the port takes"},
      {{"init", "DIR", "--node", "1", "--phone", "212-555-1234", "--network", "two words"},
       "--network 'two words' is not a name"},
      {{"init", "DIR", "--node", "1", "--phone", "212-555-1234", "--network", "sixteen-letters!"},
       "--network 'sixteen-letters!' is not a name"},
      {{"init", "DIR/a b", "--node", "1", "--phone", "212-555-1234"}, "b/' has a blank: the transfer programs"},
      {{"init", "DIR", "--nodes", "1"}, "init: unknown option '--nodes'"},
      {{"init", "DIR", "--node"}, "init: option '--node' needs a value"},
      {{"init", "--node", "1", "--phone", "212-555-1234"}, "init: no DIR given"},
      {{"init", "DIR", "OTHER", "--node", "1", "--phone", "212-555-1234"}, "init: unexpected argument 'OTHER'"},
      {{"check", "DIR", "--node", "1"}, "check: unknown option '--node'"},
      {{"check", "DIR", "--partner", "40=2125550002"}, "check: --partner '40=2125550002' is not N=AAA-PPP-NNNN"},
      {{"check", "DIR", "--partner"}, "check: option '--partner' needs a value"},
      {{"add-partner", "DIR", "--node", "2", "--flags", "^x"}, "--flags: 'x' is not a flag of CALLOUT.NET"},
      {{"add-partner", "DIR", "--node", "2", "--password", "with\"quote"}, "--password is not 1 to 19"},
      {{"frobnicate", "DIR"}, "unknown command 'frobnicate'"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{}, "no command given"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a.rfind("DIR", 0) == 0 ? tmp.path + "sys" + a.substr(3) : a);
    SCOPED_TRACE(c.message);
    ChildResult r = run_config(args);
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Try 'relayer-config --help'."), std::string::npos) << r.output;
    EXPECT_TRUE(folder_names(tmp.path).empty()) << r.output;
  }
  ChildResult help = run_config({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.output.rfind("usage: relayer-config COMMAND DIR [OPTIONS]\n", 0), 0u) << help.output;
  ChildResult version = run_config({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.output.find("(relayer 37)"), std::string::npos) << version.output;
}

TEST(ConfigAddPartner, WritesTheEntryAsTheRelayerRewritesItOnceAndAStatisticsRecord) {
  System s;
  write_file(s.root + "NET/CALLOUT.NET", std::string("@7 ~"));  // the operator's, with no line end
  ChildResult r = run_config({"add-partner", s.root, "--node", "12", "--flags", "^$", "--password", "Pw1"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  CalloutEntry e;
  e.node = 12;
  e.flags = CALLOUT_HSLINK | CALLOUT_INVERT_LD;
  e.password = "Pw1";
  EXPECT_EQ(file_text(s.root + "NET/CALLOUT.NET"), "@7 ~\r\n" + format_callout_line(e));
  EXPECT_EQ(r.output.find("Pw1"), std::string::npos) << r.output;
  std::vector<uint8_t> contacts = read_file(s.root + "NET/CONTACT.NET");
  ASSERT_EQ(contacts.size(), kContactRecordSize);
  ContactEntry record;
  decode_contact(contacts.data(), record);
  EXPECT_EQ(record, ContactEntry{.node = 12});

  const std::string before = file_text(s.root + "NET/CALLOUT.NET");
  ChildResult again = run_config({"add-partner", s.root, "--node", "12"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.output.find("already lists @12: nothing written"), std::string::npos) << again.output;
  ChildResult own = run_config({"add-partner", s.root, "--node", "1"});
  EXPECT_EQ(own.exit_code, 1);
  EXPECT_NE(own.output.find("@1 is this system's own node"), std::string::npos) << own.output;
  ChildResult other = run_config({"add-partner", s.root, "--node", "13", "--network", "elsewhere"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.output.find("no network 'elsewhere'"), std::string::npos) << other.output;
  EXPECT_EQ(file_text(s.root + "NET/CALLOUT.NET"), before);
}

TEST(ConfigShow, ShowsCodePage437AsUtf8AndNoControlByteOfAFile) {
  System s;
  NetworkFields n;
  n.name = "Caf\x82\x1b[2J\x9f";
  n.dir = s.root + "NET/";
  n.node = 1;
  write_file(s.root + "DATA/NETWORKS.DAT", network_record(n));
  ChildResult r = run_config({"show", s.root});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Network .0 Caf\u00e9\\x1B[2J\u0192, folder"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
}

TEST(ConfigShow, NamesTheLineKindAndAModemLinesPhoneBook) {
  System s;
  write_file(s.root + "PHONE.TXT", std::string("212-555-0002 telnet:127.0.0.1:2323\n415-555-0100 tcp:10.0.0.7:2300\n"
                                               "* telnet:bridge.lan:%4N\n"));
  const struct {
    std::string line, shown;
  } kCases[] = {
      {"telnet:bbs.example.org:23", "line kind         telnet: a telnet connection to bbs.example.org:23\n"},
      {"fd:3,4", "line kind         fd: descriptors the host BBS passes in\n"},
      {"/dev/ttyUSB0", "line kind         a device (a serial port with a modem on it)\n"},
      {"modem:" + s.root + "PHONE.TXT,9600",
       "line kind         modem: the modem inside the relayer, CONNECT 9600\n  phone book        " + s.root +
           "PHONE.TXT (2 entries and a '*' line)\n"},
      {"modem:" + s.root + "NONE.TXT", "phone book        " + s.root + "NONE.TXT (cannot be read (No such file"},
  };
  for (const auto& c : kCases) {
    ChildResult r = run_config({"show", s.root}, {{"QUOR_COM1", c.line}});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find(c.shown), std::string::npos) << c.line << "\n" << r.output;
  }
}

// ---- check on broken systems ---------------------------------------------------

// What a case needs besides the system: its environment and options.
struct CaseRun {
  Env env;
  std::vector<std::string> options;
  std::function<void()> undo;  // puts the folder back so that it can be removed
};

// Breaks the system in `root`; the empty text, or why the break cannot be
// made here (the case is skipped).
using Break = std::function<std::string(const std::string& root, CaseRun& run)>;

struct BrokenCase {
  const char* name;
  Break apply;
  const char* line;  // "{}" stands for the system's folder
  int exit_code;
};

void set_config_field(const std::string& root, size_t offset, size_t size, const std::string& text) {
  std::vector<uint8_t> b = read_file(root + "CONFIG.DAT");
  memset(b.data() + offset, 0, size);
  memcpy(b.data() + offset, text.data(), text.size());
  write_file(root + "CONFIG.DAT", b);
}

// Makes `dir` read-only for this test process and the children it starts:
// a read-only bind in a mount namespace of its own, which ends with it.
std::string read_only_bind(const std::string& dir, CaseRun& run) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("no mount namespace here: ") + strerror(errno);
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return std::string("no read-only bind here: ") + strerror(errno);
  run.undo = [dir] { umount2(dir.c_str(), MNT_DETACH); };
  return "";
}

const BrokenCase kBroken[] = {
    {"MissingConfig",
     [](const std::string& root, CaseRun&) {
       unlink((root + "CONFIG.DAT").c_str());
       return std::string();
     },
     "error: {}CONFIG.DAT: missing: the relayer stops at once", 1},
    {"ShortNetworks",
     [](const std::string& root, CaseRun&) {
       write_file(root + "DATA/NETWORKS.DAT", std::string(40, 'x'));
       return std::string();
     },
     "error: {}DATA/NETWORKS.DAT: 40 bytes, shorter than one 100-byte record", 1},
    {"MissingStatus",
     [](const std::string& root, CaseRun&) {
       unlink((root + "DATA/STATUS.DAT").c_str());
       return std::string();
     },
     "error: {}DATA/STATUS.DAT: missing: the relayer stops at start-up", 1},
    {"ShortConfig",
     [](const std::string& root, CaseRun&) {
       std::vector<uint8_t> b = read_file(root + "CONFIG.DAT");
       b.resize(1000);
       write_file(root + "CONFIG.DAT", b);
       return std::string();
     },
     "error: {}CONFIG.DAT: 1000 bytes, shorter than the 6228 the relayer reads", 1},
    {"NetLogFolderMissing",
     [](const std::string& root, CaseRun&) {
       rmdir((root + "LOG").c_str());
       return std::string();
     },
     "error: {}CONFIG.DAT: the NET.LOG folder '{}LOG/' does not exist", 1},
    {"NetworkFolderNotWritable",
     [](const std::string& root, CaseRun& run) {
       const std::string net = root + "NET";
       if (geteuid() == 0) return read_only_bind(net, run);
       chmod(net.c_str(), 0555);
       run.undo = [net] { chmod(net.c_str(), 0755); };
       return std::string();
     },
     "error: {}DATA/NETWORKS.DAT (network .0 QUORnet): the network folder '{}NET/' cannot be written", 1},
    {"NetworkFolderIsAFile",
     [](const std::string& root, CaseRun&) {
       remove_tree(root + "NET");
       write_file(root + "NET", std::string("x"));
       return std::string();
     },
     "error: {}DATA/NETWORKS.DAT (network .0 QUORnet): the network folder '{}NET/' is not a folder", 1},
    {"DuplicateCalloutNode",
     [](const std::string& root, CaseRun&) {
       write_file(root + "NET/CALLOUT.NET", std::string("@5 ^ \"pw\"\r\n@7\r\n@5\r\n"));
       return std::string();
     },
     "error: {}NET/CALLOUT.NET:3: @5 repeats the entry on line 1: the relayer uses the first one only", 1},
    {"CalloutPasswordWithoutQuotes",
     [](const std::string& root, CaseRun&) {
       write_file(root + "NET/CALLOUT.NET", std::string("@5\r\n@7 ^ secret\r\n"));
       return std::string();
     },
     "error: {}NET/CALLOUT.NET:2: 'secret' is no marker and is skipped", 1},
    {"CalloutQuoteNotClosed",
     [](const std::string& root, CaseRun&) {
       write_file(root + "NET/CALLOUT.NET", std::string("@5 \"pw\r\n@7\r\n"));
       return std::string();
     },
     "error: {}NET/CALLOUT.NET:1: the password's double quote is not closed", 1},
    {"CalloutWithoutNode",
     [](const std::string& root, CaseRun&) {
       write_file(root + "NET/CALLOUT.NET", std::string("@5\r\n@ ^\r\n"));
       return std::string();
     },
     "error: {}NET/CALLOUT.NET:2: '@' without a node number", 1},
    {"NetworkNodeZero",
     [](const std::string& root, CaseRun&) {
       NetworkFields n;
       n.name = "QUORnet";
       n.dir = root + "NET/";
       n.node = 0;
       write_file(root + "DATA/NETWORKS.DAT", network_record(n));
       return std::string();
     },
     "error: {}DATA/NETWORKS.DAT (network .0 QUORnet): this system's node number is 0", 1},
    {"BadOwnPhone",
     [](const std::string& root, CaseRun&) {
       set_config_field(root, CFG_OWN_PHONE, kPhoneFieldSize, "2125551234");
       return std::string();
     },
     "error: {}CONFIG.DAT: the own phone number '2125551234' is not AAA-PPP-NNNN", 1},
    {"EmptyConnectString",
     [](const std::string& root, CaseRun&) {
       set_config_field(root, CFG_CONNECT + kResultTextSize, kResultTextSize, "");
       return std::string();
     },
     "error: {}CONFIG.DAT: the connect string for 1200 bit/s is empty", 1},
    {"NoTransferPrograms",
     [](const std::string&, CaseRun& run) {
       run.env = {{"PATH", "/usr/bin:/bin"}};
       return std::string();
     },
     "warning: transfer programs: none of CEXYZ.EXE, FDSZ.EXE and FHSLINK.EXE is in {} or on PATH", 0},
    {"LineDeviceMissing",
     [](const std::string&, CaseRun& run) {
       run.env = {{"QUOR_COM1", "/dev/nonexistent"}};
       return std::string();
     },
     "error: QUOR_COM1=/dev/nonexistent: cannot be opened: No such file or directory", 1},
    {"CalloutNodeOutOfRange",
     [](const std::string& root, CaseRun&) {
       write_file(root + "NET/CALLOUT.NET", std::string("@5\r\n@70000\r\n"));
       return std::string();
     },
     "error: {}NET/CALLOUT.NET:2: node 70000 is outside 1..65535: the relayer reads it as 4464", 1},
    {"LineOfNoKnownKind",
     [](const std::string&, CaseRun& run) {
       run.env = {{"QUOR_COM1", "bogus:thing"}};
       return std::string();
     },
     "error: QUOR_COM1=bogus:thing: cannot be opened: no such line kind \"bogus:\" and no such file", 1},
    {"TelnetLineWithoutPort",
     [](const std::string&, CaseRun& run) {
       run.env = {{"QUOR_COM1", "telnet:bbs.example.org"}};
       return std::string();
     },
     "error: QUOR_COM1=telnet:bbs.example.org: is not telnet:HOST:PORT", 1},
    {"PhoneBookBadLine",
     [](const std::string& root, CaseRun& run) {
       write_file(root + "PHONE.TXT", std::string("# partners\n212-555-0002 telnet:bbs.example.org\n"));
       run.env = {{"QUOR_COM1", "modem:" + root + "PHONE.TXT"}};
       return std::string();
     },
     "error: {}PHONE.TXT:2: the endpoint \"telnet:bbs.example.org\" is not telnet:HOST:PORT or tcp:HOST:PORT", 1},
    {"PartnerNotInPhoneBook",
     [](const std::string& root, CaseRun& run) {
       write_file(root + "PHONE.TXT", std::string("212-555-0002 telnet:127.0.0.1:2323\n"));
       run.env = {{"QUOR_COM1", "modem:" + root + "PHONE.TXT"}};
       run.options = {"--partner", "40=415-555-0100"};
       return std::string();
     },
     "error: {}PHONE.TXT: @40 at 415-555-0100 (dialed 'ATDT1-415-555-0100') is not in the book", 1},
    {"PartnerInPhoneBook",
     [](const std::string& root, CaseRun& run) {
       write_file(root + "PHONE.TXT", std::string("212-555-0002 telnet:127.0.0.1:2323\n"));
       run.env = {{"QUOR_COM1", "modem:" + root + "PHONE.TXT"}};
       run.options = {"--partner=40=212-555-0002"};
       return std::string();
     },
     "ok: {}PHONE.TXT: @40 at 212-555-0002 (dialed 'ATDT555-0002')", 0},
    {"LineDescriptorNotANumber",
     [](const std::string&, CaseRun& run) {
       run.env = {{"QUOR_COM1", "fd:x"}};
       return std::string();
     },
     "error: QUOR_COM1=fd:x: is not fd:N or fd:R,W", 1},
    {"LineRefusesTheConnection",
     [](const std::string&, CaseRun& run) {
       run.env = {{"QUOR_COM1", "tcp:127.0.0.1:" + std::to_string(closed_loopback_port())}};
       run.options = {"--try-line"};
       return std::string();
     },
     "error: {line}: cannot connect: Connection refused", 1},
};

// The case's line with the system's folder for "{}" and the line variable
// the case set for "{line}".
std::string expected_line(std::string text, const std::string& root, const CaseRun& run) {
  for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, root);
  for (const auto& [name, value] : run.env)
    if (name == "QUOR_COM1")
      for (size_t at; (at = text.find("{line}")) != std::string::npos;) text.replace(at, 6, name + "=" + value);
  return text;
}

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

class ConfigCheckBroken : public testing::TestWithParam<BrokenCase> {};

TEST_P(ConfigCheckBroken, NamesTheBreakInOneLine) {
  System s;
  CaseRun run;
  const std::string why = GetParam().apply(s.root, run);
  if (!why.empty()) GTEST_SKIP() << why;
  std::vector<std::string> args = {"check", s.root};
  args.insert(args.end(), run.options.begin(), run.options.end());
  ChildResult r = run_config(args, run.env);
  if (run.undo) run.undo();
  EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.output;
  const std::string line = expected_line(GetParam().line, s.root, run);
  size_t at = r.output.find(line);
  ASSERT_NE(at, std::string::npos) << "wanted: " << line << "\n" << r.output;
  // The line says what to do, after what is wrong, and stands alone.
  const size_t end = r.output.find('\n', at);
  EXPECT_TRUE(at == 0 || r.output[at - 1] == '\n') << r.output;
  EXPECT_GT(end - at, line.size() + 10) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Breaks, ConfigCheckBroken, testing::ValuesIn(kBroken),
                         [](const testing::TestParamInfo<BrokenCase>& info) { return info.param.name; });

}  // namespace
