// relayer-config as a sysop runs it: init makes a system that the relayer's
// own loaders, show and check accept, and refuses to touch an existing one;
// usage errors name what is wrong; check names each break of a system in one
// line, with the file and what to do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "call/recovery.h"
#include "config/config_system.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/contact_list.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "os/dos_file.h"
#include "state/call_state.h"
#include "support/call/lab_call.h"
#include "support/os/json_check.h"
#include "support/os/test_support.h"
#include "transfer/call_status.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Every run gets the transfer programs on PATH and a line that is not
// tried, so that a sound system has nothing to report; a case overrides.
ChildResult run_config(const std::vector<std::string>& args, const Env& env = {}) {
  // Variables that the tester's shell may hold are taken away first, so that an instance or a
  // network chosen there cannot change a result. The defaults go in before the pairs of the case,
  // which therefore stand last when they name PATH or QUOR_COM1 again.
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
  // The folder "sys" does not exist before init, so each test also depends on init making it.
  // EXPECT is used because GoogleTest's ASSERT macros return from the function, which a
  // constructor does not allow; after a failed init the test is marked as failed but its body
  // still runs. The root ends in '/', and the tests append names such as "NET/CALLOUT.NET" to it
  // directly.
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
    // The function calls itself for every name, plain files included, which add nothing below
    // them. The contents of a folder follow the folder's own name, with the path relative to
    // `dir`, so "NET" is followed by "NET/CALLOUT.NET".
    for (const std::string& m : names_under(dir + n + "/")) out.push_back(n + "/" + m);
  }
  return out;
}

TEST(ConfigInit, MakesASystemThatTheRelayerShowAndCheckAccept) {
  System s(12, "415-555-0101");
  // The whole list is compared, so a file too many fails the test just as a missing one does. LOG
  // has no names below it: init makes the folder and leaves it empty.
  EXPECT_EQ(names_under(s.root), (std::vector<std::string>{"CONFIG.DAT", "DATA", "DATA/NETWORKS.DAT", "DATA/STATUS.DAT",
                                                           "LOG", "NET", "NET/CALLOUT.NET", "NET/CONTACT.NET"}));
  EXPECT_EQ(read_file(s.root + "CONFIG.DAT").size(), kConfigSize);
  EXPECT_EQ(read_file(s.root + "NET/CALLOUT.NET").size(), 0u);
  EXPECT_EQ(read_file(s.root + "NET/CONTACT.NET").size(), 0u);

  // What the relayer's own loaders read there.
  ASSERT_EQ(chdir(s.root.c_str()), 0);
  // The loaders run inside the test process and open the file by its bare name, which is why the
  // test changes its own current folder first. Init's result is thus judged by the code a call
  // uses and not only by the tool's own show and check.
  load_config("CONFIG.DAT");
  load_instance_override(1);
  // The folder fields must hold absolute paths ending in '/', since they are compared with the
  // root plus the folder's name.
  EXPECT_EQ(config_data_dir(), s.root + "DATA/");
  EXPECT_EQ(config_netlog_dir(), s.root + "LOG/");
  EXPECT_EQ(config_text(CFG_OWN_PHONE, kPhoneFieldSize), "415-555-0101");
  EXPECT_EQ(instance_port(), 1);
  EXPECT_EQ(config_port_speed(1), 38400);
  // The five connect texts lie one after another, kResultTextSize bytes each, so text number i
  // starts at CFG_CONNECT + i * kResultTextSize. They only have to be filled in; their wording is
  // not fixed here.
  for (size_t i = 0; i < 5; ++i) EXPECT_NE(config_text(CFG_CONNECT + i * kResultTextSize, kResultTextSize), "");
  EXPECT_EQ(config_text(CFG_NO_CARRIER, kResultTextSize), "NO CARRIER");
  EXPECT_NE(config_text(CFG_HANGUP, kHangupFieldSize), "");
  load_status();
  // The version init writes has to fall within 410..499, the range of host versions that keep the
  // dial prefix.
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
  // Zero warnings can be expected only because run_config puts the transfer programs on PATH and
  // names a tcp: line. Without --try-line that line is not connected to, so nothing has to listen
  // on it, and check reports it as a note that leaves the exit code at 0.
  ChildResult check = run_config({"check", s.root});
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_NE(check.output.find(s.root + ": 0 errors, 0 warnings"), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("note: QUOR_COM1=tcp:127.0.0.1:9: not tried"), std::string::npos) << check.output;
}

TEST(ConfigInit, RefusesAFolderThatHoldsAnyFileOfASystem) {
  // One file is enough to make init refuse, whichever it is. "config.dat" stands for a system
  // whose names are in lower case: on a file system that tells the cases apart it is another file
  // than CONFIG.DAT, and init still has to take it as a system.
  for (const char* name :
       {"CONFIG.DAT", "config.dat", "DATA/STATUS.DAT", "DATA/NETWORKS.DAT", "NET/CALLOUT.NET", "NET/CONTACT.NET"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const std::string root = absolute_folder(tmp.path);
    const std::string path = root + name;
    // For a name without a folder part this is the root itself; for "DATA/STATUS.DAT" it is the
    // DATA folder below it, which has to exist before the file can be written.
    make_dirs(path.substr(0, path.rfind('/')));
    write_file(path, std::string("the BBS's own"));
    // The names are compared before and after the run, and the file's text as well, so that
    // neither a new folder nor an overwritten file goes unnoticed.
    const std::vector<std::string> before = names_under(root);
    ChildResult r = run_config({"init", root, "--node", "1", "--phone", "212-555-1234"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("already holds a system (" + std::string(name) + ")"), std::string::npos) << r.output;
    EXPECT_EQ(names_under(root), before);
    EXPECT_EQ(file_text(path), "the BBS's own");
  }
}

TEST(ConfigCommandLine, NamesWhatIsWrongAndMakesNothing) {
  // An argument that begins with "DIR" stands for a folder in the case's own temporary folder. The
  // message is a part of the expected output, long enough to show which option was refused and
  // why.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Many cases sit just outside a limit: node 0 and 65536 around 1..65535, instance 0 and 1000
  // around 1..999, a network name of 16 characters. Node 65536 is given as "--node=65536", so the
  // form with '=' is covered too. An empty password is refused by add-partner here, while
  // set-partner takes it as the wish to remove the password, as a case further down shows.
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
      {{"add-partner", "DIR", "--node", "2", "--password", ""}, "add-partner: --password is not 1 to 19"},
      {{"set-partner", "DIR", "--node", "2"}, "set-partner: nothing to change: give --flags MARKERS, --password TEXT"},
      {{"set-partner", "DIR", "--flags", "^"}, "set-partner: --node N is needed"},
      {{"set-partner", "DIR", "--node", "2", "--password", "two words"}, "set-partner: --password is not 1 to 19"},
      {{"set-partner", "DIR", "--node", "2", "--flags", "^%"}, "set-partner: --flags: '%' is not a flag"},
      {{"remove-partner", "DIR", "--node", "2", "--flags", "^"}, "remove-partner: unknown option '--flags'"},
      {{"remove-partner", "DIR", "--node", "0"}, "remove-partner: --node '0' is not a number from 1 to 65535"},
      {{"recover", "DIR", "--instance", "0"}, "recover: --instance '0' is not a number from 1 to 999"},
      {{"recover", "DIR", "--instance", "1000"}, "recover: --instance '1000' is not a number"},
      {{"recover", "--instance", "1"}, "recover: no DIR given"},
      {{"frobnicate", "DIR"}, "unknown command 'frobnicate'"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{}, "no command given"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::vector<std::string> args;
    // Only the first three letters are replaced and the rest is kept: "DIR/a b" becomes the
    // temporary folder's "sys/a b", which brings the blank into the path.
    for (const std::string& a : c.args) args.push_back(a.rfind("DIR", 0) == 0 ? tmp.path + "sys" + a.substr(3) : a);
    SCOPED_TRACE(c.message);
    ChildResult r = run_config(args);
    // Exit code 2 stands for a wrong command line, as opposed to 1 for a command that was
    // understood but refused or found errors. Scripts can tell the two apart, so a new usage error
    // has to end with 2 and with the hint to --help.
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Try 'relayer-config --help'."), std::string::npos) << r.output;
    // The temporary folder is still empty, so the arguments were judged before the first folder
    // was made.
    EXPECT_TRUE(folder_names(tmp.path).empty()) << r.output;
  }
  ChildResult help = run_config({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Searching backwards from position 0 can match only at the start, so this asks that the help
  // begins with the usage line.
  EXPECT_EQ(help.output.rfind("usage: relayer-config COMMAND DIR [OPTIONS]\n", 0), 0u) << help.output;
  ChildResult version = run_config({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.output.find("(relayer 37)"), std::string::npos) << version.output;
}

TEST(ConfigAddPartner, WritesTheEntryAsTheRelayerRewritesItOnceAndAStatisticsRecord) {
  System s;
  // The existing entry has no line end. The expected text below has "\r\n" after it, so
  // add-partner must close that line before it appends, or the two entries would share one line.
  write_file(s.root + "NET/CALLOUT.NET", std::string("@7 ~"));  // the operator's, with no line end
  ChildResult r = run_config({"add-partner", s.root, "--node", "12", "--flags", "^$", "--password", "Pw1"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  CalloutEntry e;
  e.node = 12;
  // The markers "^$" on the command line become these two flag bits. The expected line comes from
  // format_callout_line, the form the relayer itself writes, so the test does not fix the order of
  // the markers by hand.
  e.flags = CALLOUT_HSLINK | CALLOUT_INVERT_LD;
  e.password = "Pw1";
  EXPECT_EQ(file_text(s.root + "NET/CALLOUT.NET"), "@7 ~\r\n" + format_callout_line(e));
  EXPECT_EQ(r.output.find("Pw1"), std::string::npos) << r.output;
  std::vector<uint8_t> contacts = read_file(s.root + "NET/CONTACT.NET");
  // Exactly one record is written, for the new partner; @7, which was listed before without one,
  // gets none.
  ASSERT_EQ(contacts.size(), kContactRecordSize);
  ContactEntry record;
  decode_contact(contacts.data(), record);
  // Every field but the node number has its default, so the new partner starts with empty
  // statistics. Comparing whole records also catches a field that add-partner would fill by
  // mistake.
  EXPECT_EQ(record, ContactEntry{.node = 12});

  // Three refusals follow: a node already listed, the system's own node (System makes node 1
  // unless told otherwise) and a network that does not exist. Each ends with exit code 1, and the
  // list is compared once after all three, so a write by one of them shows.
  const std::string before = file_text(s.root + "NET/CALLOUT.NET");
  ChildResult again = run_config({"add-partner", s.root, "--node", "12"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.output.find("already lists @12: nothing written; relayer-config set-partner changes its flags or "
                              "password, remove-partner takes it off the list\n"),
            std::string::npos)
      << again.output;
  ChildResult own = run_config({"add-partner", s.root, "--node", "1"});
  EXPECT_EQ(own.exit_code, 1);
  EXPECT_NE(own.output.find("@1 is this system's own node"), std::string::npos) << own.output;
  ChildResult other = run_config({"add-partner", s.root, "--node", "13", "--network", "elsewhere"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.output.find("no network 'elsewhere'"), std::string::npos) << other.output;
  EXPECT_EQ(file_text(s.root + "NET/CALLOUT.NET"), before);
}

// ---- set-partner and remove-partner ----------------------------------------

CalloutEntry entry(uint16_t node, uint16_t flags = 0, const std::string& password = "", uint8_t percent = 0) {
  CalloutEntry e;
  e.node = node;
  e.flags = flags;
  e.password = password;
  e.percent_value = percent;
  // A '!' without a number after it is read by the parser as '!' with the number 1. An expected
  // entry with this flag must hold the same value, or its formatted line would differ from the
  // file's.
  if (flags & CALLOUT_BANG) e.bang_value = 1;
  return e;
}

// The arguments leave out the system's folder, which the test puts in after the command word.
// Because an empty `after` means an untouched file, a case that takes the last entry off a list
// cannot be written in this form.
struct EditCase {
  const char* name;
  std::string before;  // CALLOUT.NET
  std::vector<std::string> args;
  int exit_code;
  // What the file lists afterwards, rewritten as the relayer rewrites it;
  // empty: the file stays as it was, byte for byte and with its date.
  std::vector<CalloutEntry> after;
  std::vector<const char*> messages;  // "{}" stands for the system's folder
};
// GoogleTest finds PrintTo by its name and uses it to print a parameter; without it a failing case
// would be shown as raw bytes.
void PrintTo(const EditCase& c, std::ostream* out) { *out << c.name; }

// The cases show that set-partner replaces and does not add: "--flags $*" on an entry with '^'
// leaves '$' and '*' alone, while its number 5 and its password stay. Both commands act on every
// entry of the node, so in "@12 ^, @7, @12 ~" both @12 entries get the new password and each keeps
// its own flags. When nothing would change, the exit code is 0 and the file is left alone, even
// though its last line has no line end.
const EditCase kEdits[] = {
    {"SetFlagsKeepsPasswordAndNumbers",
     "@7 ~\r\n@12 ^ %5 \"Pw1\"\r\n",
     {"set-partner", "--node", "12", "--flags", "$*"},
     0,
     {entry(7, CALLOUT_TILDE), entry(12, CALLOUT_INVERT_LD | CALLOUT_FULL_NUMBER, "Pw1", 5)},
     {"relayer-config: changed @12 in {}NET/CALLOUT.NET (network QUORnet): flags $* (were ^)\n"}},
    {"SetPasswordKeepsFlags",
     "@7 ~\r\n@12 ^ %5 \"Pw1\"\r\n",
     {"set-partner", "--node=12", "--password", "N3W7PW"},
     0,
     {entry(7, CALLOUT_TILDE), entry(12, CALLOUT_HSLINK, "N3W7PW", 5)},
     {"changed @12 in {}NET/CALLOUT.NET (network QUORnet): password ****** (was ***)\n",
      "relayer-config: the partner's entry for this system needs the same password"}},
    {"EmptyValuesTakeFlagsAndPasswordAway",
     "@12 ^ \"Pw1\"\r\n",
     {"set-partner", "--node", "12", "--flags", "", "--password="},
     0,
     {entry(12)},
     {"changed @12 in {}NET/CALLOUT.NET (network QUORnet): flags none (were ^), password none (was ***)\n"}},
    {"SetGivesEveryEntryOfTheNode",
     "@12 ^\r\n@7\r\n@12 ~ \"old\"\r\n",
     {"set-partner", "--node", "12", "--password", "Pw2"},
     0,
     {entry(12, CALLOUT_HSLINK, "Pw2"), entry(7), entry(12, CALLOUT_TILDE, "Pw2")},
     {"password *** (was none)\n"}},
    {"BangTakesTheNumberTheParserGivesIt",
     "@12\r\n",
     {"set-partner", "--node", "12", "--flags", "!"},
     0,
     {entry(12, CALLOUT_BANG)},
     {"flags ! (were none)\n"}},
    {"SetRefusesAPartnerNotListed",
     "@12 ^\r\n",
     {"set-partner", "--node", "13", "--flags", "^"},
     1,
     {},
     {"relayer-config: {}NET/CALLOUT.NET does not list @13: nothing written; relayer-config add-partner lists it\n"}},
    {"SetWritesNothingWhenAllIsSoAlready",
     "@12 ^ %5 \"Pw1\"",
     {"set-partner", "--node", "12", "--flags", "^", "--password", "Pw1"},
     0,
     {},
     {"relayer-config: @12 in {}NET/CALLOUT.NET has these flags and this password already: nothing written\n"}},
    {"RemoveTakesEveryEntryOfTheNode",
     "@12 ^\r\n@7 ~\r\n@12\r\n",
     {"remove-partner", "--node", "12"},
     0,
     {entry(7, CALLOUT_TILDE)},
     {"relayer-config: removed @12 from {}NET/CALLOUT.NET (network QUORnet): 2 entries\n",
      "relayer-config: its record in {}NET/CONTACT.NET stays (the statistics of past calls)\n",
      "relayer-config: waiting for it in {}NET/, and left there: Z12.net (3 bytes)\n"}},
    {"RemoveLeavesTheOthersInTheRelayersForm",
     "partners: @7 ~ \"a\" @12 ^",
     {"remove-partner", "--node", "12"},
     0,
     {entry(7, CALLOUT_TILDE, "a")},
     {"relayer-config: removed @12 from {}NET/CALLOUT.NET (network QUORnet)\n",
      "relayer-config: {}NET/CALLOUT.NET is rewritten in the relayer's form (every entry on a line of its own); "
      "text that was no part of an entry is not kept\n"}},
    {"RemoveRefusesAPartnerNotListed",
     "@7\r\n",
     {"remove-partner", "--node", "12"},
     1,
     {},
     {"relayer-config: {}NET/CALLOUT.NET does not list @12: nothing written\n"}},
    {"RefusesANetworkNotThere",
     "@12\r\n",
     {"remove-partner", "--node", "12", "--network", "elsewhere"},
     1,
     {},
     {"no network 'elsewhere' in {}DATA/NETWORKS.DAT"}},
};

class ConfigEditPartner : public testing::TestWithParam<EditCase> {};

TEST_P(ConfigEditPartner, RewritesTheListAsTheRelayerDoes) {
  const EditCase& c = GetParam();
  System s;
  const std::string path = s.root + "NET/CALLOUT.NET";
  write_file(path, c.before);
  // Each case starts with a statistics record for @12 and a packet waiting for it. They are there
  // to be left alone: remove-partner only reports them, and the end of the test compares both byte
  // for byte.
  std::vector<uint8_t> record(kContactRecordSize);
  encode_contact(ContactEntry{.node = 12}, record.data());
  write_file(s.root + "NET/CONTACT.NET", record);
  write_file(s.root + "NET/Z12.net", std::string("abc"));
  // A date far in the past makes a rewrite visible: an untouched file still has exactly this time,
  // and a rewritten one has a time not before `start`, which is taken just before the run.
  const time_t old = 1000000000;
  ASSERT_EQ(dos_set_file_time(path, old), 0);
  std::vector<std::string> args = c.args;
  // Position 1 is right after the command word, so {"set-partner", "--node", "12"} becomes
  // set-partner, the folder, then the options.
  args.insert(args.begin() + 1, s.root);
  const time_t start = time(nullptr);
  ChildResult r = run_config(args);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
  // The message is copied into a string because its placeholders are replaced in place. The search
  // starts over after each replacement and ends when no "{}" is left.
  for (std::string m : c.messages) {
    for (size_t at; (at = m.find("{}")) != std::string::npos;) m.replace(at, 2, s.root);
    EXPECT_NE(r.output.find(m), std::string::npos) << "wanted: " << m << "\n" << r.output;
  }
  if (c.after.empty()) {
    EXPECT_EQ(file_text(path), c.before);
    EXPECT_EQ(dos_file_time(path), old) << "not touched";
  } else {
    std::string listed;
    // Entries that were not edited are expected in the relayer's form too, since the whole list is
    // written anew: "partners: @7 ~ "a" @12 ^" without @12 becomes one line for @7, and the word
    // before it is gone.
    for (const CalloutEntry& e : c.after) listed += format_callout_line(e);
    EXPECT_EQ(file_text(path), listed);
    EXPECT_GE(dos_file_time(path), start) << "an edit of the operator's: the file's date is now";
  }
  // The passwords are not shown.
  for (const char* secret : {"Pw1", "Pw2", "N3W7PW", "old"}) EXPECT_EQ(r.output.find(secret), std::string::npos);
  // Taking a partner off the list loses no data: the waiting packet and the statistics are the
  // same after every case.
  EXPECT_EQ(file_text(s.root + "NET/Z12.net"), "abc");
  EXPECT_EQ(read_file(s.root + "NET/CONTACT.NET"), record);
}

// The name of each case becomes the end of the test's name, so it can be picked with a filter.
// GoogleTest accepts only letters, digits and underscores there, and each name may occur once in a
// table.
INSTANTIATE_TEST_SUITE_P(Edits, ConfigEditPartner, testing::ValuesIn(kEdits),
                         [](const testing::TestParamInfo<EditCase>& info) { return info.param.name; });

TEST(ConfigShow, ShowsCodePage437AsUtf8AndNoControlByteOfAFile) {
  System s;
  NetworkFields n;
  // Three kinds of byte in one name: 82h and 9Fh are letters of code page 437, and 1Bh begins a
  // terminal sequence that would clear the screen.
  n.name = "Caf\x82\x1b[2J\x9f";
  n.dir = s.root + "NET/";
  n.node = 1;
  write_file(s.root + "DATA/NETWORKS.DAT", network_record(n));
  ChildResult r = run_config({"show", s.root});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // 82h comes out as an e with an acute accent and 9Fh as the florin sign, both in UTF-8, while
  // 1Bh becomes the four characters \x1B. The "[2J" after it stays as plain text, harmless without
  // the escape byte, whose absence is tested next.
  EXPECT_NE(r.output.find("Network .0 Caf\u00e9\\x1B[2J\u0192, folder"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
}

TEST(ConfigShow, NamesTheLineKindAndAModemLinesPhoneBook) {
  System s;
  // Three lines give the count expected below, "2 entries and a '*' line": the pattern line is not
  // counted among the numbers.
  write_file(s.root + "PHONE.TXT", std::string("212-555-0002 telnet:127.0.0.1:2323\n415-555-0100 tcp:10.0.0.7:2300\n"
                                               "* telnet:bridge.lan:%4N\n"));
  // Each case gives the line's value and the words show must have for it. The number after the
  // comma of a modem: line is the speed its CONNECT reports. In the last case the phone book does
  // not exist; show says so and still ends with 0, as it describes a system and does not judge it.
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

// What waits in a network: the packets of each partner in the order the
// relayer's finder takes them, with size and age, packets for nodes not
// listed, the messages for the sysop decoded, the statistics in words.
TEST(ConfigShow, NamesWhatWaitsInANetwork) {
  System s;
  const std::string net = s.root + "NET/";
  write_file(net + "CALLOUT.NET", std::string("@12 ^\r\n@13\r\n"));
  // S12.net is made three days older than Z12.net, yet Z12.net is expected first: the order
  // follows the name's first letter as the relayer's finder takes it, not the age. Z99.net has no
  // entry in CALLOUT.NET, and Z012.net must not appear at all because of the zero before its
  // number.
  write_file(net + "S12.net", std::string("older"));
  write_file(net + "Z12.net", std::string("new"));
  write_file(net + "Z99.net", std::string(2048, 'x'));
  write_file(net + "Z012.net", std::string("not a name the relayer makes"));
  const time_t now = time(nullptr);
  ASSERT_EQ(dos_set_file_time(net + "S12.net", now - (3 * 86400 + 3600 + 60)), 0);
  // 7530 seconds are 125 whole minutes, shown as "2 h 5 min". The extra 30 seconds are slack: the
  // text stays the same until the file is 7560 seconds old, so a slow run does not change it.
  ASSERT_EQ(dos_set_file_time(net + "Z12.net", now - (2 * 3600 + 5 * 60 + 30)), 0);
  ContactEntry record{.node = 12, .connect_count = 4, .fail_count = 2};
  std::vector<uint8_t> contacts(kContactRecordSize);
  encode_contact(record, contacts.data());
  write_file(net + "CONTACT.NET", contacts);

  // LOCAL.NET: the relayer's notice of a refused password, a message with a
  // title whose text would clear the screen, and a cut-off last one.
  auto message = [](uint16_t from, uint32_t time, const std::string& data) {
    NetMessageHeader h;
    h.dest_node = 1;
    h.dest_user = h.src_user = 1;
    h.src_node = from;
    h.msg_type = 15;
    h.time_sent = time;
    h.data_length = static_cast<uint32_t>(data.size());
    // The header is encoded straight into the string's bytes, which therefore need their full size
    // beforehand; the data follows directly, and data_length has to match it for the next message
    // to be found.
    std::string bytes(kNetMessageHeaderSize, '\0');
    encode_message_header(h, reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes + data;
  };
  // The second text is given with its length, 15, because it contains a zero byte that would
  // otherwise end it: "Hello" is the title and the rest the text. The third message is cut after
  // 30 bytes, so the damaged part starts at the file's size minus 30, which the expected line
  // works out in the same way.
  const std::string local = message(1, 1700000000, "BAD PW calling QUORnet @12") +
                            message(7, 1700000100, std::string("Hello\0Caf\x82 \x1b[2J", 15)) +
                            message(7, 1700000200, "cut short").substr(0, 30);
  write_file(net + "LOCAL.NET", local);

  ChildResult r = run_config({"show", s.root});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string expected[] = {
      "    @12     flags ^ (bidirectional transfer allowed); password none; packet waiting: Z12.net, 3 bytes, "
      "2 h 5 min old; then S12.net, 5 bytes, 3 days 1 h old\n",
      "    @13     flags none; password none; no packet waiting\n",
      "  Packets for nodes CALLOUT.NET does not list\n    @99     Z99.net, 2048 bytes, under a minute old\n",
      "    @12     4 connected, 2 failed since the last delivery; received 0 bytes",
      "  " + net + "LOCAL.NET (2 messages for the sysop, " + std::to_string(local.size()) + " bytes)\n    " +
          local_date(1700000000) + " from @1 to @1, type 15.0: \"BAD PW calling QUORnet @12\"\n    " +
          local_date(1700000100) + " from @7 to @1, type 15.0: \"Hello\" \"Caf\u00e9 \\x1B[2J\"\n" + "    from byte " +
          std::to_string(local.size() - 30) + " on no whole message: the rest is damaged or cut short\n",
  };
  for (const std::string& e : expected) EXPECT_NE(r.output.find(e), std::string::npos) << e << "\n" << r.output;
  EXPECT_EQ(r.output.find("Z012"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
}

// ---- interrupted calls: show, check and recover ------------------------------

struct JournalCase {
  const char* name;
  // Writes the journal and the files it names in the system `root` with
  // its network folder `net`.
  std::function<void(const std::string& root, const std::string& net)> left;
  // The file extension is made as "00" followed by this text, so a case can use one digit only:
  // "1" gives recovery.001, and an empty text gives recovery.net.
  std::string instance;  // QUOR_INSTANCE for show and check, --instance for recover; "" unset
  std::string shown;     // what show and check say of it; "{}" the system's folder
  // 0 when recover could finish the interrupted step, 1 when something is left for the operator to
  // look at: a packet kept under another name or a journal set aside.
  int recover_exit;
  std::string recovered;  // a line recover prints
  std::function<void(const std::string& root, const std::string& net)> after;
};
void PrintTo(const JournalCase& c, std::ostream* out) { *out << c.name; }

void write_journal(const std::string& root, const std::string& ext, const RecoveryJournal& j) {
  write_file(root + "recovery." + ext, encode_journal(j));
}

// A packet being sent lies under a temporary name for the length of the call. The journal holds
// both names, so that recovery can move the file back from the first to the second.
RecoveryJournal sending(const std::string& temp, const std::string& path) {
  RecoveryJournal j;
  j.send_temp = temp;
  j.send_path = path;
  return j;
}

// `size` is the length the partner announced and `done` tells whether the whole file came. The two
// decide between the outcomes below: an unfinished file is removed, a finished one is filed.
RecoveryJournal receiving(const std::string& path, int32_t size, bool done = false) {
  RecoveryJournal j;
  j.receive_path = path;
  j.receive_size = size;
  j.receive_done = done;
  return j;
}

const JournalCase kJournals[] = {
    {"PartialReceiveIsRemoved",
     [](const std::string& root, const std::string& net) {
       // The file holds 12 bytes against an announced 5000, which gives the "12 of 5000 bytes" of
       // the message.
       write_file(net + "P1-0-1.net", std::string("half a packe"));
       write_journal(root, "net", receiving(net + "P1-0-1.net", 5000));
     },
     "",
     "a packet from the partner was arriving as {}NET/P1-0-1.net: 12 of 5000 bytes came, a partial file: it is "
     "removed (the partner still has its packet)",
     0, "Interrupted call: partial received file {}NET/P1-0-1.net removed (12 of 5000 bytes)",
     [](const std::string&, const std::string& net) { EXPECT_EQ(folder_names(net).size(), 3u) << "only the lists"; }},
    {"WholeReceiveOfAnInstanceIsFiled",
     [](const std::string& root, const std::string& net) {
       // The file's 300 bytes match the size in the journal and the journal marks the file as
       // done, so it counts as a whole packet. It must be found afterwards under the inbound name
       // P1-0-0.NET with its contents unchanged.
       write_file(net + "P1-0-1.001", std::string(300, 'r'));
       write_journal(root, "001", receiving(net + "P1-0-1.001", 300, true));
     },
     "1",
     "a packet from the partner was arriving as {}NET/P1-0-1.001 (300 bytes, whole): it is filed among the inbound "
     "packets",
     0, "Interrupted call: received file {}NET/P1-0-1.001 (300 bytes) filed among the inbound packets",
     [](const std::string&, const std::string& net) {
       EXPECT_EQ(file_text(net + "P1-0-0.NET"), std::string(300, 'r'));
     }},
    {"SendWhoseNameANewerPacketTook",
     [](const std::string& root, const std::string& net) {
       // The old name S2.net has been taken by a newer packet since the call began. Neither file
       // may be lost: the newer one keeps its name and the interrupted one becomes S2.001.
       write_file(net + "P1-0-2.net", std::string("sent"));
       write_file(net + "S2.net", std::string("newer"));
       write_journal(root, "net", sending(net + "P1-0-2.net", net + "S2.net"));
     },
     "",
     "the packet for @2 was being sent: it lies as {}NET/P1-0-2.net (4 bytes; the name looks like a filed "
     "inbound packet's); S2.net is taken by a newer packet, so it is kept under the next free name of its own and "
     "sent after it",
     1,
     "Interrupted call: outbound packet {}NET/P1-0-2.net kept as {}NET/S2.001: a new packet took {}NET/S2.net; it is "
     "sent after it",
     [](const std::string&, const std::string& net) {
       EXPECT_EQ(file_text(net + "S2.net"), "newer");
       EXPECT_EQ(file_text(net + "S2.001"), "sent");
     }},
    {"DamagedJournalIsSetAside",
     [](const std::string& root, const std::string& net) {
       // The packet exists so that the test can show it stays where it is: a journal that fails
       // its check is not acted on, even where its names can still be read.
       write_file(net + "P1-0-2.net", std::string("kept"));
       std::string text = encode_journal(sending(net + "P1-0-2.net", net + "S2.net"));
       text[text.find("S2")] = 'Z';  // the check sum no longer fits
       write_file(root + "recovery.net", text);
     },
     "",
     "is damaged (it does not read as a whole journal): the recovery sets it aside as recovery.net.bad and leaves "
     "every file as it is",
     1, "Interrupted call: journal recovery.net is damaged; kept as recovery.net.bad, files left as they are",
     [](const std::string& root, const std::string& net) {
       EXPECT_EQ(file_text(net + "P1-0-2.net"), "kept");
       EXPECT_NE(file_text(root + "recovery.net.bad"), "");
     }},
    {"JournalThatIsALink",
     [](const std::string& root, const std::string&) {
       // The link leads to a file outside the system. Recovery may rename the link itself, but
       // must not read its target as a journal or change it.
       ASSERT_EQ(symlink("/etc/passwd", (root + "recovery.net").c_str()), 0);
     },
     "", "is a symbolic link: the recovery sets it aside, follows nothing and leaves every file as it is", 1,
     "Interrupted call: journal recovery.net is a symbolic link, not followed; kept as recovery.net.bad", nullptr},
};

class ConfigInterruptedCall : public testing::TestWithParam<JournalCase> {};

TEST_P(ConfigInterruptedCall, ShowAndCheckSayWhatItLeftAndRecoverPutsItRight) {
  const JournalCase& c = GetParam();
  System s;
  const std::string net = s.root + "NET/";
  write_file(net + "CALLOUT.NET", std::string("@2\r\n"));
  // This writes the journal and its files, and then show, check and recover run in turn on the
  // same system. The first two must only describe what is there: recover afterwards still finds
  // everything it needs.
  c.left(s.root, net);
  auto fill = [&](std::string t) {
    for (size_t at; (at = t.find("{}")) != std::string::npos;) t.replace(at, 2, s.root);
    return t;
  };
  // Show and check take the instance from the environment, while recover takes it from its
  // --instance option further down. Both have to lead to the same journal.
  const std::string ext = c.instance.empty() ? "net" : "00" + c.instance;
  const Env env = c.instance.empty() ? Env{} : Env{{"QUOR_INSTANCE", c.instance}};
  const std::string shown = fill(c.shown);

  ChildResult show = run_config({"show", s.root}, env);
  EXPECT_EQ(show.exit_code, 0) << show.output;
  EXPECT_NE(show.output.find("\n  recovery." + ext + " (a call "), std::string::npos) << show.output;
  // The line ends on both sides ask for the description as a whole line, with nothing before its
  // indent and nothing after it. Check uses the same words within its warning, so the text of both
  // commands has to change together.
  EXPECT_NE(show.output.find("\n    " + shown + "\n"), std::string::npos) << shown << "\n" << show.output;
  ChildResult check = run_config({"check", s.root}, env);
  // An interrupted call is a warning, not an error, so check still ends with 0.
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_NE(check.output.find("\nwarning: " + s.root + "recovery." + ext + ": a call "), std::string::npos)
      << check.output;
  EXPECT_NE(check.output.find(" was interrupted: " + shown + "; relayer-config recover " + s.root), std::string::npos)
      << check.output;

  std::vector<std::string> args = {"recover", s.root};
  if (!c.instance.empty()) args.insert(args.end(), {"--instance", c.instance});
  ChildResult recover = run_config(args);
  EXPECT_EQ(recover.exit_code, c.recover_exit) << recover.output;
  EXPECT_NE(recover.output.find(fill(c.recovered)), std::string::npos) << fill(c.recovered) << "\n" << recover.output;
  // A case without a function here has nothing further to compare, and calling an empty
  // std::function would throw.
  if (c.after) c.after(s.root, net);
  struct stat st;
  // lstat looks at the name itself. With stat, a journal that is a link would be followed, and one
  // whose target is gone would look as if it had been removed.
  EXPECT_NE(lstat((s.root + "recovery." + ext).c_str(), &st), 0) << "the journal is gone";
  // The network log the next call files records what was done.
  EXPECT_NE(file_text(net + "NETL001.LOG").find(fill(c.recovered)), std::string::npos);
  // A second check must find nothing more to report, which shows that one recover is enough, even
  // where it ended with 1.
  ChildResult again = run_config({"check", s.root}, env);
  EXPECT_EQ(again.output.find(" was interrupted: "), std::string::npos) << again.output;
}

INSTANTIATE_TEST_SUITE_P(Journals, ConfigInterruptedCall, testing::ValuesIn(kJournals),
                         [](const testing::TestParamInfo<JournalCase>& info) { return info.param.name; });

// A door holds its lock on an instance while a call of it runs: recover
// moves no file of a running call.
TEST(ConfigRecover, LeavesTheFilesOfARunningCall) {
  System s;
  const std::string net = s.root + "NET/";
  write_file(net + "P1-0-2.001", std::string("in flight"));
  write_journal(s.root, "001", sending(net + "P1-0-2.001", net + "S2.net"));
  // The test plays the running call: it holds the lock while recover runs as another process.
  // O_CLOEXEC keeps the descriptor out of the programs the test starts; a copy inherited by one of
  // them would hold the lock on after the close below.
  const int lock = open((s.root + "relayer-door.001.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  ChildResult r = run_config({"recover", s.root, "--instance", "1"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("relayer-config: a call of instance 1 is running now (" + s.root +
                          "relayer-door.001.lock is held): its files are in use"),
            std::string::npos)
      << r.output;
  // The refusal has to come before any change: both the packet under its temporary name and the
  // journal are still there for the running call.
  EXPECT_EQ(file_text(net + "P1-0-2.001"), "in flight");
  EXPECT_NE(file_text(s.root + "recovery.001"), "");
  // Closing the descriptor gives up the lock. The same command then works, and the packet moves
  // from P1-0-2.001 back to S2.net.
  close(lock);
  r = run_config({"recover", s.root, "--instance", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(file_text(net + "S2.net"), "in flight");
  // Nothing to do now, nor for an instance that left no journal.
  for (const char* instance : {"1", "2"}) {
    // Instance 1 has just been put right and instance 2 never had a journal. Both get the same
    // message and exit code 0, so recover can be run again without harm.
    r = run_config({"recover", s.root, "--instance", instance});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("relayer-config: no journal recovery.00" + std::string(instance) + " in " + s.root +
                            ": no interrupted call to put right\n"),
              std::string::npos)
        << r.output;
  }
}

// ---- check on broken systems ---------------------------------------------------

// What a case needs besides the system: its environment and options.
struct CaseRun {
  Env env;
  std::vector<std::string> options;
  std::function<void()> undo;  // puts the folder back so that it can be removed
  Env words;                   // more "{name}" words of the expected line
  std::shared_ptr<void> keep;  // what must live while the check runs
};

// Breaks the system in `root`; the empty text, or why the break cannot be
// made here (the case is skipped).
using Break = std::function<std::string(const std::string& root, CaseRun& run)>;

// A case breaks a fresh system in one place and gives the start of the line check must print for
// it. Cases with exit code 0 expect a warning, a note or an ok line: only an error makes check end
// with 1.
struct BrokenCase {
  const char* name;
  Break apply;
  const char* line;  // "{}" stands for the system's folder
  int exit_code;
};

// The folder that holds the system's folder `root`.
std::string up_of(const std::string& root) { return root.substr(0, root.rfind('/', root.size() - 2) + 1); }

void set_config_field(const std::string& root, size_t offset, size_t size, const std::string& text) {
  std::vector<uint8_t> b = read_file(root + "CONFIG.DAT");
  // The field is cleared first so that no rest of a longer old text stays behind the new one. The
  // size of `text` is not checked, so a caller must keep it within `size`, or the following fields
  // are overwritten.
  memset(b.data() + offset, 0, size);
  memcpy(b.data() + offset, text.data(), text.size());
  write_file(root + "CONFIG.DAT", b);
}

// Makes `dir` read-only for this test process and the children it starts:
// a read-only bind in a mount namespace of its own, which ends with it.
std::string read_only_bind(const std::string& dir, CaseRun& run) {
  // Setting all mounts to private keeps the change from spreading back to the system's own mounts,
  // which a new namespace alone does not ensure. Both calls need privileges; when they fail, the
  // returned reason makes the test skip the case.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("no mount namespace here: ") + strerror(errno);
  // Two steps are needed because Linux ignores the read-only flag when the bind is first made;
  // only the remount applies it.
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return std::string("no read-only bind here: ") + strerror(errno);
  // MNT_DETACH takes the mount away at once even if something still uses it, so that the folder
  // can be written to and removed again.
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
       // 40 bytes are fewer than one record of 100, so there is not even a first network to read.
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
       // The file keeps its first 1000 bytes, so its early fields are still right; it is the
       // length against the 6228 bytes needed that check has to notice.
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
       // The permission bits do not hold back root, so a test run as root uses a read-only mount
       // instead. For other users, taking away the write permission is enough; `undo` gives it
       // back in either case.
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
       // One text size past CFG_CONNECT lies the second of the connect texts, the one for 1200
       // bit/s.
       set_config_field(root, CFG_CONNECT + kResultTextSize, kResultTextSize, "");
       return std::string();
     },
     "error: {}CONFIG.DAT: the connect string for 1200 bit/s is empty", 1},
    {"NoTransferPrograms",
     [](const std::string&, CaseRun& run) {
       // This PATH leaves out the folder of the transfer programs that run_config adds by default.
       // Their absence is only a warning.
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
       // The node number is kept in 16 bits: 70000 - 65536 = 4464, so the entry would stand for a
       // quite different partner.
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
       // The partner's area code 415 differs from the system's own 212, so the number is dialed in
       // full with "1-" before it. The case after this one has the same area code on both sides,
       // and only 555-0002 is dialed.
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
     "ok: {}PHONE.TXT: @40 at 212-555-0002 (dialed 'ATDT555-0002') reaches telnet:127.0.0.1:2323 (not tried:", 0},
    {"PartnerAmbiguousInPhoneBook",
     [](const std::string& root, CaseRun& run) {
       // Both numbers end in the dialed digits 555-0002 and differ only in what stands before
       // them, so neither is a better match. Check has to name both lines instead of choosing one.
       write_file(root + "PHONE.TXT",
                  std::string("1-212-555-0002 telnet:127.0.0.1:2323\n2-212-555-0002 telnet:127.0.0.1:2324\n"));
       run.env = {{"QUOR_COM1", "modem:" + root + "PHONE.TXT"}};
       run.options = {"--partner", "40=212-555-0002"};
       return std::string();
     },
     "error: {}PHONE.TXT: @40 at 212-555-0002 (dialed 'ATDT555-0002') matches lines 1 and 2 alike:", 1},
    {"PartnerNotAskedAbout",
     [](const std::string& root, CaseRun& run) {
       write_file(root + "PHONE.TXT", std::string("212-555-0002 telnet:127.0.0.1:2323\n"));
       // Three nodes are listed and a number is given for @40 alone, so the note has to name just
       // the other two.
       write_file(root + "NET/CALLOUT.NET", std::string("@5\r\n@40\r\n@7\r\n"));
       run.env = {{"QUOR_COM1", "modem:" + root + "PHONE.TXT"}};
       run.options = {"--partner", "40=212-555-0002"};
       return std::string();
     },
     "note: {}PHONE.TXT: not looked up: @5, @7 (the host BBS gives a partner's number with -P;", 0},
    {"LineDescriptorNotANumber",
     [](const std::string&, CaseRun& run) {
       run.env = {{"QUOR_COM1", "fd:x"}};
       return std::string();
     },
     "error: QUOR_COM1=fd:x: is not fd:N or fd:R,W", 1},
    {"FoldersInAnotherSystem",
     [](const std::string& root, CaseRun& run) {
       // As cp -a leaves a copy: its folder fields name the original's folders.
       const std::string other = up_of(root) + "original/";
       // A second folder beside the system gets a CONFIG.DAT, and that file is what makes check
       // take it for a system of its own. The network record then points there, although the
       // tested system has its own NET folder.
       make_dirs(other + "NET");
       write_file(other + "CONFIG.DAT", read_file(root + "CONFIG.DAT"));
       NetworkFields n;
       n.name = "QUORnet";
       n.dir = other + "NET/";
       n.node = 1;
       write_file(root + "DATA/NETWORKS.DAT", network_record(n));
       return std::string();
     },
     "error: {}DATA/NETWORKS.DAT (network .0 QUORnet): the network folder '{up}original/NET/' lies in the system "
     "{up}original/ (it has a CONFIG.DAT of its own), outside {}: a system copied with cp -a keeps the folders",
     1},
    {"DataFolderOutside",
     [](const std::string& root, CaseRun&) {
       // This folder also lies outside the system but has no CONFIG.DAT. A host BBS may well keep
       // its data elsewhere, so the result is a note and exit code 0, unlike the case above.
       const std::string data = up_of(root) + "data/";
       make_dirs(data);
       for (const char* f : {"STATUS.DAT", "NETWORKS.DAT"}) write_file(data + f, read_file(root + "DATA/" + f));
       set_config_field(root, CFG_DATA_DIR, kDirFieldSize, data);
       return std::string();
     },
     "note: {}CONFIG.DAT: the data folder '{up}data/' lies outside {}: right for a BBS that keeps it elsewhere", 0},
    {"InterruptedCall",
     [](const std::string& root, CaseRun&) {
       // The run has no QUOR_INSTANCE, and the journal of instance 1 must be reported all the
       // same: check looks at the journals that are in the folder, not only at that of its own
       // instance.
       write_file(root + "NET/P1-0-2.001", std::string("packet"));
       write_file(root + "recovery.001", encode_journal(sending(root + "NET/P1-0-2.001", root + "NET/Z2.net")));
       return std::string();
     },
     "warning: {}recovery.001: a call of instance 1 was interrupted: the packet for @2 was being sent: it lies as "
     "{}NET/P1-0-2.001 (6 bytes) and goes back as Z2.net, to be sent in the next call",
     0},
    {"PhoneBookAddressRefuses",
     [](const std::string& root, CaseRun& run) {
       // The port differs from run to run, so it is passed on as a word for the expected line and
       // cannot be part of the table's text.
       const std::string port = std::to_string(closed_loopback_port());
       write_file(root + "PHONE.TXT", "212-555-0002 telnet:127.0.0.1:" + port + "\n");
       run.env = {{"QUOR_COM1", "modem:" + root + "PHONE.TXT"}};
       run.options = {"--try-line"};
       run.words = {{"{port}", port}};
       return std::string();
     },
     "error: {}PHONE.TXT:1: telnet:127.0.0.1:{port} cannot connect: Connection refused", 1},
    {"PhoneBookPatternAddressTried",
     [](const std::string& root, CaseRun& run) {
       // The '*' line gives @40's number the closed port: its first digit
       // written in the pattern, the other four dialed.
       const std::string port = std::to_string(closed_loopback_port());
       // The pattern takes exactly four digits from the dialed number and one is written out, so
       // the port must have five. Otherwise the case is skipped with this reason.
       if (port.size() != 5) return std::string("no closed port of five digits");
       // With port 54321 the pattern line ends in "5%4N" and the partner's number in 4321;
       // together they give 54321 again, the port that the expected line names.
       write_file(root + "PHONE.TXT",
                  "212-555-0002 telnet:127.0.0.1:2323\n* tcp:127.0.0.1:" + port.substr(0, 1) + "%4N\n");
       run.env = {{"QUOR_COM1", "modem:" + root + "PHONE.TXT"}};
       run.options = {"--try-line", "--partner", "40=212-555-" + port.substr(1)};
       run.words = {{"{port}", port}};
       return std::string();
     },
     "error: {}PHONE.TXT:2: tcp:127.0.0.1:{port} (for @40) cannot connect: Connection refused", 1},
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
  // The folder is filled in first, then its parent, the words of the case and last the line
  // variable. Each loop searches from the start until the word is gone, so a value must not
  // contain the word it replaces.
  for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, root);
  for (size_t at; (at = text.find("{up}")) != std::string::npos;) text.replace(at, 4, up_of(root));
  for (const auto& [word, value] : run.words)
    for (size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, word.size(), value);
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
  // The folder is put back before anything is tested: the ASSERT below may leave the function
  // early, and a read-only folder left behind could not be cleaned up.
  if (run.undo) run.undo();
  EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.output;
  const std::string line = expected_line(GetParam().line, s.root, run);
  size_t at = r.output.find(line);
  ASSERT_NE(at, std::string::npos) << "wanted: " << line << "\n" << r.output;
  // The line says what to do, after what is wrong, and stands alone.
  const size_t end = r.output.find('\n', at);
  // The match has to begin a line, so a message that merely contains the expected words within
  // another one does not pass.
  EXPECT_TRUE(at == 0 || r.output[at - 1] == '\n') << r.output;
  // More than ten characters have to follow the expected part on the same line. The expected text
  // states what is wrong, and this asks for the advice after it without fixing its words.
  EXPECT_GT(end - at, line.size() + 10) << r.output;
}

// With --try-line every address of a modem: line's phone book is connected
// to, each once; without it none is, and the look-up says so.
TEST(ConfigCheck, TriesEveryAddressOfAModemLinesPhoneBook) {
  System s;
  int port = 0;
  // The listening socket has to stay open until both runs of check are done, since the first
  // address is expected to connect.
  const int fd = listen_loopback(&port, 8);
  ASSERT_GE(fd, 0);
  const std::string open = "tcp:127.0.0.1:" + std::to_string(port);
  const std::string closed = "tcp:127.0.0.1:" + std::to_string(closed_loopback_port());
  write_file(s.root + "PHONE.TXT",
             "212-555-0002 " + open + "\n212-555-0003 " + closed + "\n212-555-0004 " + open + "\n");
  const Env env = {{"QUOR_COM1", "modem:" + s.root + "PHONE.TXT"}};
  ChildResult tried = run_config({"check", s.root, "--try-line", "--partner", "40=212-555-0002"}, env);
  ChildResult untried = run_config({"check", s.root, "--partner", "40=212-555-0002"}, env);
  close(fd);
  // A single address that refuses makes the whole check fail, even though the partner asked about
  // is reached through another one.
  EXPECT_EQ(tried.exit_code, 1) << tried.output;
  const std::string book = s.root + "PHONE.TXT";
  // The expected text spans three lines, so their order is fixed too: first the look-up of the
  // partner, then the addresses in the order of the book.
  EXPECT_NE(tried.output.find("\nok: " + book + ": @40 at 212-555-0002 (dialed 'ATDT555-0002') reaches " + open + "\n" +
                              "ok: " + book + ":1: " + open + " connects\n" + "error: " + book + ":2: " + closed +
                              " cannot connect: Connection refused; start what should answer there, or correct the "
                              "line\n"),
            std::string::npos)
      << tried.output;
  EXPECT_EQ(tried.output.find(book + ":3:"), std::string::npos) << "an address is tried once\n" << tried.output;
  EXPECT_EQ(untried.exit_code, 0) << untried.output;
  EXPECT_NE(untried.output.find("reaches " + open + " (not tried: relayer-config check --try-line connects to it)\n"),
            std::string::npos)
      << untried.output;
  EXPECT_EQ(untried.output.find("connects\n"), std::string::npos) << untried.output;
}

INSTANTIATE_TEST_SUITE_P(Breaks, ConfigCheckBroken, testing::ValuesIn(kBroken),
                         [](const testing::TestParamInfo<BrokenCase>& info) { return info.param.name; });

// ---- show --json -----------------------------------------------------------------

// What show --json prints for a system, read back by a strict JSON reader.
struct JsonShown {
  ChildResult run;
  JsonValue value;
  std::string why;  // why it is not JSON
};
JsonShown show_json(const std::string& root, const Env& env = {}) {
  JsonShown j;
  j.run = run_config({"show", root, "--json"}, env);
  // An empty `why` means that the output was read as JSON. Otherwise the raw output is added to
  // the reason, so a failed test shows what was printed.
  if (!parse_json(j.run.output, j.value, j.why)) j.why += "\n" + j.run.output;
  return j;
}

// A LOCAL.NET message from `from` with `data` (a title, NUL, the text).
std::string local_message(uint16_t from, uint32_t time, const std::string& data) {
  NetMessageHeader h;
  h.dest_node = 1;
  h.src_node = from;
  h.msg_type = 15;
  h.time_sent = time;
  h.data_length = static_cast<uint32_t>(data.size());
  std::string bytes(kNetMessageHeaderSize, '\0');
  encode_message_header(h, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes + data;
}

// A stranger's text: what a partner could put in a header or a message.
const std::string kHostile = std::string("<script>alert(\"x\")</script>\\ \x01\x1b[2J\x7f\r\nCaf\x82 \xb3");
// What a JSON reader should get back: 82h and B3h have become their UTF-8 characters, while 01h,
// 1Bh, 7Fh and the line end are still themselves. JSON can escape control bytes without loss, so
// here they are not turned into the \xNN text used for a terminal.
const std::string kHostileUtf8 = "<script>alert(\"x\")</script>\\ \x01\x1b[2J\x7f\r\nCaf\u00e9 \u2502";

// `make` prepares the folder before show runs, and `check` looks at the value read from its
// output. Tests that hold for every system, such as the search for raw control bytes, are in the
// test itself.
struct JsonCase {
  const char* name;
  std::function<void(const std::string& root)> make;
  std::function<void(const JsonValue& v, const std::string& root)> check;
};
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

const JsonCase kJsonCases[] = {
    {"NoPartners", [](const std::string&) {},
     [](const JsonValue& v, const std::string& root) {
       EXPECT_EQ(v["relayer_status"].number, 1);
       EXPECT_EQ(v["folder"].text, root);
       EXPECT_TRUE(v["error"].is_null());
       ASSERT_EQ(v["networks"].size(), 1u);
       const JsonValue& n = v["networks"][0];
       EXPECT_EQ(n["name"].text, "QUORnet");
       EXPECT_EQ(n["folder"].text, root + "NET/");
       EXPECT_TRUE(n["current"].boolean);
       // A network without partners must still give an array. A null or a missing field would make
       // a program that walks the list treat this system specially.
       EXPECT_EQ(n["partners"].kind, JsonValue::ARRAY);
       EXPECT_EQ(n["partners"].size(), 0u);
       EXPECT_FALSE(n["messages"]["present"].boolean);
       EXPECT_EQ(v["calls"].size(), 0u);
       EXPECT_EQ(v["interrupted"].size(), 0u);
     }},
    {"PacketsWaitingAndTheBooks",
     [](const std::string& root) {
       const std::string net = root + "NET/";
       // The two passwords are words that occur nowhere else, so the test can search the whole
       // output for them.
       write_file(net + "CALLOUT.NET", std::string("@12 ^ \"PW-NEVER-SHOWN\"\r\n@13 \"ALSO-HIDDEN\"\r\n"));
       write_file(net + "S12.net", std::string("older"));
       write_file(net + "Z12.net", std::string("new"));
       write_file(net + "Z99.net", std::string(2048, 'x'));
       const time_t now = time(nullptr);
       ASSERT_EQ(dos_set_file_time(net + "S12.net", now - 7200), 0);
       ContactEntry record{.node = 12,
                           .connect_count = 4,
                           .fail_count = 2,
                           .first_contact_time = 1600000000,
                           .last_contact_time = 1700000000,
                           .total_received = 5000,
                           .total_sent = 7000};
       std::vector<uint8_t> contacts(kContactRecordSize);
       encode_contact(record, contacts.data());
       write_file(net + "CONTACT.NET", contacts);
     },
     [](const JsonValue& v, const std::string&) {
       const JsonValue& p = v["networks"][0]["partners"];
       // Two partners come from CALLOUT.NET and the third from the packet Z99.net alone. That one
       // is marked as not listed and has null for its flags, which keeps it apart from @13, listed
       // with an empty text for no flags.
       ASSERT_EQ(p.size(), 3u);
       EXPECT_EQ(p[0]["node"].number, 12);
       EXPECT_TRUE(p[0]["listed"].boolean);
       EXPECT_EQ(p[0]["flags"].text, "^");
       ASSERT_EQ(p[0]["packets"].size(), 2u);
       EXPECT_EQ(p[0]["packets"][0]["name"].text, "Z12.net");
       EXPECT_EQ(p[0]["packets"][0]["size"].number, 3);
       EXPECT_TRUE(p[0]["packets"][0]["next"].boolean) << "the one the relayer sends first";
       EXPECT_EQ(p[0]["packets"][1]["name"].text, "S12.net");
       EXPECT_FALSE(p[0]["packets"][1]["next"].boolean);
       // The file was set 7200 seconds back before the run, so its age can only be that or a
       // little more.
       EXPECT_GE(p[0]["packets"][1]["age"].number, 7200);
       const JsonValue& c = p[0]["contact"];
       EXPECT_EQ(c["connected"].number, 4);
       EXPECT_EQ(c["failed"].number, 2);
       EXPECT_EQ(c["sent"].number, 7000);
       EXPECT_EQ(c["received"].number, 5000);
       EXPECT_EQ(c["last_contact"].number, 1700000000);
       // The record gives no time of a delivery. The output has null for it, so a reader does not
       // take 0 for a date in 1970.
       EXPECT_TRUE(c["last_delivery"].is_null()) << "never";
       EXPECT_EQ(p[1]["node"].number, 13);
       EXPECT_EQ(p[1]["flags"].text, "");
       EXPECT_EQ(p[1]["packets"].size(), 0u);
       EXPECT_TRUE(p[1]["contact"].is_null());
       EXPECT_EQ(p[2]["node"].number, 99);
       EXPECT_FALSE(p[2]["listed"].boolean) << "a packet for a node CALLOUT.NET does not list";
       EXPECT_TRUE(p[2]["flags"].is_null());
       EXPECT_EQ(p[2]["packets"][0]["size"].number, 2048);
       for (size_t i = 0; i < p.size(); ++i)
         for (const auto& [key, value] : p[i].fields) EXPECT_EQ(key.find("pass"), std::string::npos) << key;
     }},
    {"AJournalAndADamagedOne",
     [](const std::string& root) {
       const std::string net = root + "NET/";
       RecoveryJournal j;
       j.send_temp = net + "P1-0-2.001";
       j.send_path = net + "Z12.net";
       j.receive_path = net + "P1-0-1.001";
       j.receive_size = 18234;
       write_file(root + "recovery.001", encode_journal(j));
       // The first line is that of a journal, but the rest is torn. It has to be listed as
       // damaged, without the path fields, so that nobody acts on names from a broken file.
       write_file(root + "recovery.002", std::string("relayer recovery journal 1\ntorn"));
       // The extension is not that of an instance, so this file must not be counted: two journals
       // are expected from the three files.
       write_file(root + "recovery.xyz", std::string("not an instance's"));
     },
     [](const JsonValue& v, const std::string& root) {
       const JsonValue& i = v["interrupted"];
       ASSERT_EQ(i.size(), 2u);
       EXPECT_EQ(i[0]["file"].text, "recovery.001");
       EXPECT_EQ(i[0]["state"].text, "read");
       EXPECT_EQ(i[0]["send_temp"].text, root + "NET/P1-0-2.001");
       EXPECT_EQ(i[0]["send_path"].text, root + "NET/Z12.net");
       EXPECT_EQ(i[0]["receive_size"].number, 18234);
       EXPECT_FALSE(i[0]["receive_done"].boolean);
       EXPECT_TRUE(i[0]["staging"].is_null());
       EXPECT_EQ(i[1]["file"].text, "recovery.002");
       EXPECT_EQ(i[1]["state"].text, "damaged");
       EXPECT_FALSE(i[1].has("send_path"));
     }},
    {"StrangersTextsEscaped",
     [](const std::string& root) {
       NetworkFields n;
       n.name = "<b>\"&\\\x01\x82";  // as much as the name's field holds
       n.dir = root + "NET/";
       n.node = 1;
       write_file(root + "DATA/NETWORKS.DAT", network_record(n));
       // The same hostile text stands before and after the zero byte, so both the title and the
       // body are tested. The line end within the title must not end it; only the zero byte does.
       write_file(root + "NET/LOCAL.NET", local_message(7, 1700000100, kHostile + std::string(1, '\0') + kHostile));
     },
     [](const JsonValue& v, const std::string&) {
       EXPECT_EQ(v["networks"][0]["name"].text, "<b>\"&\\\x01\u00e9");
       const JsonValue& m = v["networks"][0]["messages"];
       EXPECT_EQ(m["count"].number, 1);
       EXPECT_EQ(m["last"][0]["title"].text, kHostileUtf8);
       EXPECT_EQ(m["last"][0]["text"].text, kHostileUtf8);
       EXPECT_EQ(m["last"][0]["from"].number, 7);
       EXPECT_EQ(m["last"][0]["time"].number, 1700000100);
     }},
    {"CallsUnderWayAndAStaleOne",
     [](const std::string& root) {
       // A call of this process (a live writer) whose partner named its
       // network with a stranger's text.
       ASSERT_EQ(chdir(root.c_str()), 0);
       // The state is filled in by hand as a call would have it, and status_stage then writes
       // status.001 into the current folder, which is why the test enters the system first.
       call.instance_number = 1;
       call.instance_ext = "001";
       call.calling_out = 1;
       call.partner_node = 12;
       call.partner_net_name = kHostile;
       call.send_path = root + "NET/Z12.net";
       call.send_size = 5000;
       status_stage(STAGE_SENDING);
       // One a killed run left: its process is gone.
       CallStatus stale = call_status.status;
       const pid_t child = fork();
       // The child ends at once, with _exit so that it runs none of the test's clean-up. Waiting
       // for it matters: until then the ended process still exists for the system, and its number
       // would not yet stand for a process that is gone.
       if (child == 0) _exit(0);
       ASSERT_EQ(waitpid(child, nullptr, 0), child);
       stale.pid = child;
       stale.ext = "002";
       write_file(root + "status.002", encode_call_status(stale));
       write_file(root + "status.003", std::string("relayer call status 1\npid=1\n"));
       // A status file is written under this longer name before it takes its place, so show must
       // pass it over: three calls are expected, not four.
       write_file(root + "status.004.new", encode_call_status(stale));  // being written: not a status file
     },
     [](const JsonValue& v, const std::string&) {
       // The call is ended only here, after show has run, because the status of this process has
       // to be live while show reads it.
       status_call_ends();
       const JsonValue& c = v["calls"];
       ASSERT_EQ(c.size(), 3u);
       EXPECT_EQ(c[0]["file"].text, "status.001");
       EXPECT_EQ(c[0]["state"].text, "read");
       EXPECT_TRUE(c[0]["live"].boolean);
       // The process in the file is the test itself, still running, so the call counts as live;
       // the one with the ended child's number does not.
       EXPECT_EQ(c[0]["pid"].number, getpid());
       EXPECT_EQ(c[0]["side"].text, "calling");
       EXPECT_EQ(c[0]["stage"].text, "sending");
       EXPECT_EQ(c[0]["node"].number, 12);
       EXPECT_EQ(c[0]["network"].text, kHostileUtf8);
       EXPECT_EQ(c[0]["method"].text, "ymodem");
       EXPECT_EQ(c[0]["send"]["file"].text, "Z12.net");
       EXPECT_EQ(c[0]["send"]["size"].number, 5000);
       EXPECT_EQ(c[0]["send"]["bytes"].number, 0);
       EXPECT_EQ(c[0]["send"]["percent"].number, 0);
       // Nothing has been sent yet, so there is no rate to give. Null says so, whereas the bytes
       // and the percentage are known to be 0.
       EXPECT_TRUE(c[0]["send"]["rate"].is_null()) << "not measured yet";
       EXPECT_TRUE(c[0]["receive"].is_null());
       EXPECT_EQ(c[1]["file"].text, "status.002");
       EXPECT_FALSE(c[1]["live"].boolean);
       EXPECT_EQ(c[2]["state"].text, "damaged");
       EXPECT_FALSE(c[2].has("stage"));
     }},
};

class ConfigShowJson : public testing::TestWithParam<JsonCase> {};

// Valid JSON of what the files hold, every text of a file escaped: no raw
// control byte, no quote or '<' of a file's text as it is, code page 437 as
// UTF-8, and nothing of a password field anywhere.
TEST_P(ConfigShowJson, TellsTheFilesOfTheSystem) {
  const JsonCase& c = GetParam();
  System s;
  c.make(s.root);
  const JsonShown j = show_json(s.root);
  EXPECT_EQ(j.run.exit_code, 0) << j.run.output;
  ASSERT_EQ(j.why, "") << "not JSON";
  c.check(j.value, s.root);
  const std::string& raw = j.run.output;
  // JSON would allow a plain '<' in a text. It is refused here so that the output can stand within
  // an HTML page without a file's text opening a tag.
  EXPECT_EQ(raw.find('<'), std::string::npos) << raw;
  EXPECT_EQ(raw.find("\x1b"), std::string::npos);
  EXPECT_EQ(raw.find("NEVER-SHOWN"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("HIDDEN"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("password"), std::string::npos) << raw;
}

INSTANTIATE_TEST_SUITE_P(Systems, ConfigShowJson, testing::ValuesIn(kJsonCases),
                         [](const testing::TestParamInfo<JsonCase>& info) { return info.param.name; });

TEST(ConfigShowJsonError, AFolderWithoutASystemIsStillJson) {
  TempDir tmp;
  // One folder exists but holds no system, the other does not exist at all. Programs that read the
  // output must get JSON in both cases, with the reason in "error".
  for (const std::string& dir : {tmp.path, tmp.path + "missing/"}) {
    const JsonShown j = show_json(dir);
    EXPECT_EQ(j.run.exit_code, 1) << j.run.output;
    // The JSON on standard output, the reason on standard error too.
    const size_t start = j.run.output.find('{'), end = j.run.output.find("}\n");
    ASSERT_LT(start, end) << j.run.output;
    JsonValue v;
    std::string why;
    ASSERT_TRUE(parse_json(j.run.output.substr(start, end + 2 - start), v, why)) << why << j.run.output;
    EXPECT_FALSE(v["error"].text.empty());
    EXPECT_FALSE(v.has("networks"));
  }
}

}  // namespace
