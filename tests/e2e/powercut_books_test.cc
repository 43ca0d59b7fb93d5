// Power cuts during whole calls, for what a call writes besides the packet
// it moves: the books it rewrites (CALLOUT.NET with a new password,
// CONTACT.NET, STATUS.DAT, NET.LOG), the files it appends to (LOCAL.NET, a
// network log kept from an earlier call) and the journal of a send cut
// short. Every file operation of the call is recorded; for every prefix of
// the record the disk a power cut would leave there is written back into the
// two systems' folders and each system is started once more, by the real
// relayer (whose start finishes a rewrite left beside a book and puts right
// what its journal names; it then ends at once, lacking a phone number).
// After that:
//   - each book holds its old contents or contents the call gave it (those
//     it synced, or its last), whole: never zeros or nothing, nor one
//     rewritten in place since its last sync (a disk may hold any mix of
//     its old and new bytes) that the start left as it was;
//   - LOCAL.NET likewise, and no network log holds a zero byte;
//   - once the answering side has begun to store the password it agreed,
//     the caller holds that password: it was ours before we acknowledged it;
//   - each packet is whole under a name the packet finder reads at its
//     sender, or filed whole at its receiver; nothing else is filed, and
//     never our own packet among our inbound ones.
// Starts that meet the same disk are run once. relayer-config add-partner,
// which adds to CALLOUT.NET and CONTACT.NET, is replayed the same way.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "powercut/powercut.h"
#include "support/call/lab_call.h"
#include "support/call/run_relayer.h"
#include "support/os/test_support.h"

namespace {

constexpr int32_t kStartTime = 1700000000;  // -T of the starts after the cut

// The folder's path with links resolved and without the last '/'.
std::string canon(const std::string& dir) {
  char buf[PATH_MAX];
  std::string s = realpath(dir.c_str(), buf) ? buf : dir;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Old NET.LOG lines, `size` bytes of them.
std::string old_net_log(size_t size, int seed) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    char line[64];
    snprintf(line, sizeof line, "01/02/03 04:05:%02d To   %3d, old %05d\r\n", seed, i % 1000, i);
    text += line;
  }
  return text;
}

// CONTACT.NET records, 34 bytes each, for `nodes`.
std::string contacts_of(const std::vector<uint16_t>& nodes) {
  std::string out;
  for (uint16_t node : nodes) {
    std::string r(34, '\0');
    r[0] = static_cast<char>(node & 0xFF);
    r[1] = static_cast<char>(node >> 8);
    r[2] = 5;    // connects
    r[4] = 3;    // fails
    r[18] = 77;  // last attempt
    r[22] = 100;
    out += r;
  }
  return out;
}

// What the start with -N<node> does to CONTACT.NET itself: the node's last
// attempt becomes the start's time.
std::string attempted(std::string contacts, uint16_t node) {
  for (size_t at = 0; at + 34 <= contacts.size(); at += 34) {
    const unsigned n = static_cast<uint8_t>(contacts[at]) | static_cast<uint8_t>(contacts[at + 1]) << 8;
    if (n != node) continue;
    for (int i = 0; i < 4; ++i) contacts[at + 18 + i] = static_cast<char>((kStartTime >> (8 * i)) & 0xFF);
  }
  return contacts;
}

// A local message as the host reads it from LOCAL.NET: a 24-byte header
// (to and from user 1 of node `node`, type 15, the length) and its text.
std::string local_message(uint16_t node, const std::string& text) {
  std::string m(24, '\0');
  m[0] = m[4] = static_cast<char>(node);
  m[2] = m[6] = 1;
  m[8] = 15;
  m[18] = static_cast<char>(text.size());
  return m + text;
}

// The password of a CALLOUT.NET text's first entry; "" when it has none.
std::string password_in(const std::string& callout) {
  const size_t open = callout.find('"');
  if (open == std::string::npos) return "";
  return callout.substr(open + 1, callout.find('"', open + 1) - open - 1);
}

const struct {
  const char* name;
  powercut::Model model;
} kModels[] = {{"ordered metadata", powercut::Model::kOrderedMetadata},
               {"synced folders", powercut::Model::kSyncedFolders}};

// replay, with the cut's disk written into `roots` and `after` asked for the
// verdict once for each different disk (and whatever else `key` tells apart
// in a cut); `starts` counts those.
powercut::Verdict replay_started(const powercut::Log& log, powercut::Model model,
                                 const std::vector<std::string>& deletion_durable_in,
                                 const std::vector<std::string>& roots,
                                 const std::function<std::string(const powercut::Crash&)>& key,
                                 const std::function<std::string(const powercut::Crash&, const std::string&)>& after,
                                 size_t& starts) {
  std::map<std::string, std::string> seen;  // the disk, and what its starts showed
  return powercut::replay(log, {model, deletion_durable_in}, [&](const powercut::Crash& cut) {
    const std::string extra = key(cut);
    const std::string disk = extra + "\n" + powercut::image_key(cut);
    const auto known = seen.find(disk);
    if (known != seen.end()) return known->second;
    powercut::write_image(cut, roots);
    ++starts;
    return seen[disk] = after(cut, extra);
  });
}

// Prints the verdict with how many bad prefixes had each kind of fault, and
// fails the test on any, naming the first of each kind.
void report_verdict(const powercut::Verdict& v, const std::string& call, const char* model, size_t starts) {
  const char* kinds[][2] = {{"CALLOUT.NET", "/CALLOUT.NET is neither"},
                            {"CONTACT.NET", "/CONTACT.NET is neither"},
                            {"STATUS.DAT", "/STATUS.DAT is neither"},
                            {"NET.LOG", "/NET.LOG is neither"},
                            {"LOCAL.NET", "/LOCAL.NET is neither"},
                            {"network logs", "holds zero bytes"},
                            {"password", "new password"},
                            {"packets", "packet"}};
  std::string tally, first;
  for (const auto& kind : kinds) {
    size_t n = 0;
    for (const auto& b : v.bad) {
      if (b.second.find(kind[1]) == std::string::npos) continue;
      if (n++ == 0)
        first +=
            "\n  first of " + std::string(kind[0]) + ", after " + std::to_string(b.first) + " records: " + b.second;
    }
    tally += std::string(tally.empty() ? "" : ", ") + kind[0] + " " + std::to_string(n);
  }
  const std::string summary = v.summary();
  printf("power cut, %s, %s: %s (%s; %zu starts)\n", call.c_str(), model, summary.substr(0, summary.find('\n')).c_str(),
         tally.c_str(), starts);
  EXPECT_EQ(v.bad.size(), 0u) << model << ": " << summary << first;
}

struct Method {
  const char* name;
  const char* program;  // on both systems' PATH; "" for the relayer's own Y-modem
  const char* flags;    // of each CALLOUT.NET entry ("^": fhslink allowed)
};

struct Scenario {
  const char* name;
  Method method = {"Ymodem", "", ""};
  const char* caller_callout = "@2\r\n";  // no password: a new one is agreed
  const char* answer_callout = "@1\r\n";
  size_t caller_packet = 0, answer_packet = 0;  // S<node>.net; 0: none
  bool pickup = true;
  uint32_t bit_rate = 115200;
  uint64_t cut_after_bytes = 0;
  std::vector<uint16_t> caller_contacts, answer_contacts;
  bool local_net = false;         // the caller's LOCAL.NET holds a message already
  bool kept_network_log = false;  // the answering side keeps a network log of an earlier call
  // The books the call must change, on either side: what the test is about.
  std::vector<const char*> changed_books;
  bool delivers = true;   // both packets arrive in the call
  bool send_cut = false;  // the caller's send began and was cut short
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// One system of the pair as the checks see it.
struct Side {
  LabSystem sys;
  std::string root, net, data, log;  // canonical
  uint16_t partner = 0;
  std::string packet;  // its packet for the partner, "" for none
};

// A book (or appended file) and every state of it that counts as whole.
struct Book {
  std::string name;
  std::string path;
  uint16_t started_node = 0;    // CONTACT.NET: the start's own change to this node's record goes into each state
  std::set<std::string> whole;  // "" stands for no file
};

// The states of each book that count as whole: its snapshot bytes (none
// when it was not there), the bytes of every sync of it, and its last.
void find_whole_states(std::vector<Book>& books, const powercut::Log& log) {
  for (Book& b : books) {
    std::set<std::string> inodes;
    bool in_snapshot = false;
    for (const powercut::Record& r : log) {
      if ((r.op == 'N' || r.op == 'O') && r.path == b.path) {
        inodes.insert(r.inode);
        if (r.op == 'N') {
          in_snapshot = true;
          b.whole.insert(r.bytes);
        }
      }
      if (r.op == 'S' && !r.dir && inodes.count(r.inode)) b.whole.insert(r.bytes);
    }
    if (!in_snapshot) b.whole.insert("");
    b.whole.insert(file_text(b.path));
  }
}

// After the starts on the disk `cut` left: "" when the book holds a whole
// state, and is not one the cut may have torn and the start left so.
std::string book_check(const powercut::Crash& cut, const Book& b) {
  const std::string bytes = file_text(b.path);
  auto as_started = [&](const std::string& w) { return b.started_node ? attempted(w, b.started_node) : w; };
  bool whole = false;
  for (const std::string& w : b.whole) whole = whole || as_started(w) == bytes;
  if (!whole) {
    size_t zeros = 0;
    for (char ch : bytes) zeros += ch == '\0';
    return b.path + " is neither old nor new (" + std::to_string(bytes.size()) + " bytes, " + std::to_string(zeros) +
           " of them zero)";
  }
  // Written in place since its last sync, and the start left it so: a real
  // disk may hold any mix of what was synced and what was written.
  if (cut.torn(b.path) && as_started(cut.read(b.path).value_or("")) == bytes)
    return b.path + " is neither old nor new: rewritten in place, not synced, not put right at the start";
  return "";
}

// The start after the cut of the system in `root`: the relayer as a
// call-out to `partner` without a phone number, which starts, finishes what
// a stopped run left, and ends. "" when it ended so.
std::string start_system(const std::string& root, uint16_t partner) {
  const ChildResult r =
      run_relayer(root + "/", {"-N" + std::to_string(partner), "-H", "-T" + std::to_string(kStartTime)},
                  {{"QUOR_COM1", "/dev/null"}}, 30);
  if (r.exit_code != 0) return "the start at " + root + " ended with " + std::to_string(r.exit_code) + ":\n" + r.output;
  return "";
}

class PowercutBooksCall : public ::testing::TestWithParam<Scenario> {
 protected:
  TempDir dir;
  Side caller, answer;

  void SetUp() override {
    const Scenario& c = GetParam();
    caller.sys = lab_system(dir / "caller/", 1);
    answer.sys = lab_system(dir / "answer/", 2);
    for (Side* s : {&caller, &answer}) {
      write_system(s->sys);
      s->root = canon(s->sys.root);
      s->net = canon(s->sys.networks[0].dir);
      s->data = canon(s->sys.data_dir);
      s->log = canon(s->sys.log_dir);
    }
    caller.partner = 2;
    answer.partner = 1;
    write_file(caller.net + "/CALLOUT.NET", std::string(c.caller_callout).insert(2, c.method.flags));
    write_file(answer.net + "/CALLOUT.NET", std::string(c.answer_callout).insert(2, c.method.flags));
    caller.packet = c.caller_packet ? pattern_text(c.caller_packet, 1) : "";
    answer.packet = c.answer_packet ? pattern_text(c.answer_packet, 2) : "";
    for (Side* s : {&caller, &answer}) {
      if (!s->packet.empty()) write_file(s->net + "/S" + std::to_string(s->partner) + ".net", s->packet);
      write_file(s->log + "/NET.LOG", old_net_log(20000, s == &caller ? 1 : 2));
    }
    write_file(caller.net + "/CONTACT.NET", contacts_of(c.caller_contacts));
    write_file(answer.net + "/CONTACT.NET", contacts_of(c.answer_contacts));
    if (c.local_net) write_file(caller.net + "/LOCAL.NET", local_message(1, "an earlier notice"));
    if (c.kept_network_log)
      write_file(answer.net + "/NETL001.LOG",
                 "\r\n=01/02/03 04:05:06 Fr     1, BAD PW ,        \r\n\n an earlier call\r\n");
  }

  LabCallSettings settings(const std::vector<std::pair<std::string, std::string>>& env) const {
    const Scenario& c = GetParam();
    LabCallSettings s;
    s.relayer = RELAYER_BIN;
    s.caller_dir = caller.sys.root;
    s.answer_dir = answer.sys.root;
    s.caller_args = {"-N2", "-PCON"};
    if (c.pickup) s.caller_args.push_back("-A1");
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    if (*c.method.program) {
      const std::string tools = dir / "tools/";
      make_dirs(tools);
      EXPECT_EQ(symlink((std::string(TOOLS_DIR) + "/" + c.method.program).c_str(), (tools + c.method.program).c_str()),
                0);
      path = tools + ":" + path;
    }
    s.caller_env = {{"PATH", path}};
    s.door.env = {{"PATH", path}};
    s.caller_env.insert(s.caller_env.end(), env.begin(), env.end());
    s.door.env.insert(s.door.env.end(), env.begin(), env.end());
    s.line.bit_rate = c.bit_rate;
    s.line.cut_after_bytes = c.cut_after_bytes;
    s.timeout = 200;
    return s;
  }

  // The books of both sides, with their whole states.
  std::vector<Book> books(const powercut::Log& log) const {
    std::vector<Book> out;
    for (const Side* s : {&caller, &answer}) {
      out.push_back({"CALLOUT.NET", s->net + "/CALLOUT.NET", 0, {}});
      out.push_back({"CONTACT.NET", s->net + "/CONTACT.NET", s->partner, {}});
      out.push_back({"STATUS.DAT", s->data + "/STATUS.DAT", 0, {}});
      out.push_back({"NET.LOG", s->log + "/NET.LOG", 0, {}});
      out.push_back({"LOCAL.NET", s->net + "/LOCAL.NET", 0, {}});
    }
    find_whole_states(out, log);
    return out;
  }

  // The checks after both starts on the disk `cut` left; "" when all is
  // well.
  std::string check(const powercut::Crash& cut, const std::vector<Book>& all, bool password_acknowledged,
                    const std::string& password) const {
    std::string what;
    auto bad = [&](const std::string& text) { what += (what.empty() ? "" : "; ") + text; };
    for (const Book& b : all)
      if (const std::string why = book_check(cut, b); !why.empty()) bad(why);
    for (const Side* s : {&caller, &answer})
      for (const std::string& name : names_in(s->net + "/")) {
        if (!std::regex_match(name, std::regex(R"(.*\.log)", std::regex::icase))) continue;
        if (file_text(s->net + "/" + name).find('\0') != std::string::npos)
          bad(s->net + "/" + name + " holds zero bytes");
      }
    if (password_acknowledged && password_in(file_text(caller.net + "/CALLOUT.NET")) != password)
      bad("the answering side stores the new password, the caller's CALLOUT.NET lacks it: " +
          file_text(caller.net + "/CALLOUT.NET"));
    for (const Side* from : {&caller, &answer}) {
      const Side* to = from == &caller ? &answer : &caller;
      bool kept = from->packet.empty();
      const std::regex finder("[ZS]" + std::to_string(from->partner) + R"(\.(net|\d\d\d))", std::regex::icase);
      for (const std::string& name : names_in(from->net + "/")) {
        if (!std::regex_match(name, finder)) continue;
        const std::string bytes = file_text(from->net + "/" + name);
        if (bytes == from->packet)
          kept = true;
        else if (!bytes.empty())
          bad("outbound packet " + from->net + "/" + name + " holds " + std::to_string(bytes.size()) + " other bytes");
      }
      for (const FiledPacket& p : filed_packets(to->net + "/")) kept = kept || p.packet == from->packet;
      for (const FiledPacket& p : filed_packets(from->net + "/")) {
        if (!from->packet.empty() && p.packet == from->packet)
          bad("its own packet filed as inbound at " + from->net + "/" + p.name);
        else if (!p.packet.empty() && p.packet != to->packet)
          bad("packet " + from->net + "/" + p.name + " filed with " + std::to_string(p.packet.size()) +
              " bytes, not the partner's");
      }
      if (!kept) bad("the packet of " + from->root + " is lost");
    }
    return what;
  }

  void replay_call();
};

void PowercutBooksCall::replay_call() {
  const Scenario& c = GetParam();
  powercut::Recording rec(dir / "ops.log", {caller.root, answer.root});
  rec.snapshot();
  const LabCallResult r = lab_call(settings(rec.environment()));
  rec.finish();
  ASSERT_EQ(r.error, "");
  const std::string report = lab_call_report(r);
  if (const char* keep = getenv("POWERCUT_KEEP_LOG"))
    write_file(std::string(keep) + "/" + c.name + ".log", read_file(rec.log));
  std::string error;
  const powercut::Log log = powercut::read_log(rec.log, &error);
  ASSERT_EQ(error, "");

  // The call did what the replay is about.
  const std::vector<Book> all = books(log);
  for (const char* name : c.changed_books) {
    bool changed = false;
    for (const Book& b : all) changed = changed || (std::string(b.name) == name && b.whole.size() > 1);
    EXPECT_TRUE(changed) << name << " was not changed by the call\n" << report;
  }
  const std::string caller_outbound = caller.net + "/S2.net";
  if (!c.delivers) {
    EXPECT_TRUE(file_text(caller_outbound) == caller.packet) << "the packet is kept\n" << report;
  }
  if (c.send_cut) {
    bool renamed = false;
    for (const powercut::Record& rr : log) renamed = renamed || (rr.op == 'R' && rr.path == caller_outbound);
    EXPECT_TRUE(renamed) << "the send never began\n" << report;
  }
  for (const Side* s : {&caller, &answer}) {
    if (s->packet.empty() || !c.delivers) continue;
    const Side* to = s == &caller ? &answer : &caller;
    bool delivered = false;
    for (const FiledPacket& p : filed_packets(to->net + "/")) delivered = delivered || p.packet == s->packet;
    EXPECT_TRUE(delivered) << "the packet of " << s->root << " was not delivered\n" << report;
  }
  const std::string password = password_in(file_text(caller.net + "/CALLOUT.NET"));
  const std::string answer_callout = answer.net + "/CALLOUT.NET";
  const std::string answer_inode = powercut::inode_of(answer_callout);

  for (const auto& model : kModels) {
    size_t starts = 0;
    const powercut::Verdict v = replay_started(
        log, model.model, {caller.net, answer.net}, {caller.root, answer.root},
        [&](const powercut::Crash& cut) {
          // The answering side begins to store the password only once the
          // caller's acknowledgement is in.
          bool acknowledged = false;
          for (size_t i = 0; i < cut.prefix && !password.empty(); ++i) {
            const powercut::Record& rr = log[i];
            acknowledged = acknowledged || (rr.op == 'W' && rr.inode == answer_inode) ||
                           (rr.op == 'O' && rr.b && rr.path == answer_callout + ".rewrite");
          }
          std::string key = acknowledged ? "acknowledged" : "";
          for (const Book& b : all) key += cut.torn(b.path) ? " torn " + b.path : "";
          return key;
        },
        [&](const powercut::Crash& cut, const std::string& key) {
          std::string what = start_system(caller.root, caller.partner);
          if (what.empty()) what = start_system(answer.root, answer.partner);
          if (what.empty()) what = check(cut, all, key.compare(0, 12, "acknowledged") == 0, password);
          return what;
        },
        starts);
    report_verdict(v, c.name, model.name, starts);
  }
}

const Method kFdsz = {"Fdsz", "FDSZ.EXE", ""};
const Method kFhslink = {"Fhslink", "FHSLINK.EXE", "^"};

class PowercutBooks : public PowercutBooksCall {};
TEST_P(PowercutBooks, EveryPrefixStartsWhole) { replay_call(); }

// The calls of a few seconds: a refused password (the caller's notice
// appended to LOCAL.NET, the answering side's network log kept and appended
// to), and a send cut in the middle with each kind of transfer (the
// journal; a new password agreed).
const Scenario kQuick[] = {
    {.name = "PasswordRefused",
     .caller_callout = "@2 \"GUESSEDWRONG\"\r\n",
     .answer_callout = "@1 \"THERIGHTONE\"\r\n",
     .caller_packet = 3000,
     .answer_packet = 2000,
     .caller_contacts = {9, 2},
     .answer_contacts = {9, 1},
     .local_net = true,
     .kept_network_log = true,
     .changed_books = {"CONTACT.NET", "NET.LOG", "LOCAL.NET"},
     .delivers = false},
    {.name = "YmodemSendCut",
     .caller_packet = 40000,
     .pickup = false,
     .cut_after_bytes = 20000,
     .caller_contacts = {9, 2},
     .answer_contacts = {9, 1},
     .changed_books = {"CALLOUT.NET", "CONTACT.NET", "NET.LOG"},
     .delivers = false,
     .send_cut = true},
    {.name = "FdszSendCut",
     .method = kFdsz,
     .caller_packet = 40000,
     .pickup = false,
     .cut_after_bytes = 20000,
     .caller_contacts = {9, 2},
     .answer_contacts = {9, 1},
     .changed_books = {"CALLOUT.NET", "CONTACT.NET", "NET.LOG"},
     .delivers = false,
     .send_cut = true},
    {.name = "FhslinkSendCut",
     .method = kFhslink,
     .caller_packet = 40000,
     .answer_packet = 30000,
     .cut_after_bytes = 40000,
     .caller_contacts = {9, 2},
     .answer_contacts = {9, 1},
     .changed_books = {"CALLOUT.NET", "CONTACT.NET", "NET.LOG"},
     .delivers = false,
     .send_cut = true},
};

INSTANTIATE_TEST_SUITE_P(Calls, PowercutBooks, ::testing::ValuesIn(kQuick),
                         [](const auto& info) { return std::string(info.param.name); });

// A call of over a minute on a 9600 bit/s line, so that STATUS.DAT's call
// minutes change too, on a new link: a password agreed, the caller's
// CONTACT.NET grows by the partner's record, both NET.LOG are rolled, a
// packet each way.
class PowercutBooksSlow : public PowercutBooksCall {};
TEST_P(PowercutBooksSlow, EveryPrefixStartsWhole) { replay_call(); }

const Scenario kLong[] = {
    {.name = "NewLinkOverAMinute",
     .caller_packet = 32000,
     .answer_packet = 32000,
     .bit_rate = 9600,
     .caller_contacts = {9, 7},
     .answer_contacts = {9, 1},
     .changed_books = {"CALLOUT.NET", "CONTACT.NET", "STATUS.DAT", "NET.LOG"}},
};

INSTANTIATE_TEST_SUITE_P(Calls, PowercutBooksSlow, ::testing::ValuesIn(kLong),
                         [](const auto& info) { return std::string(info.param.name); });

// relayer-config add-partner lists a partner in CALLOUT.NET and gives it a
// CONTACT.NET record, whatever relayers are at work meanwhile: a power cut
// anywhere in it leaves both books whole for the next start.
TEST(PowercutConfig, AddPartnerLeavesTheBooksWhole) {
  TempDir dir;
  LabSystem sys = lab_system(dir / "sys/", 1);
  write_system(sys);
  const std::string root = canon(sys.root), net = canon(sys.networks[0].dir);
  write_file(net + "/CALLOUT.NET", "@2 \"LINKWORD\"\r\n");
  write_file(net + "/CONTACT.NET", contacts_of({9, 2}));
  powercut::Recording rec(dir / "ops.log", {root});
  rec.snapshot();
  const std::string relayer = RELAYER_BIN;
  ChildLaunch launch;
  launch.argv = {relayer.substr(0, relayer.rfind('/') + 1) + "relayer-config",
                 "add-partner",
                 root,
                 "--node",
                 "5",
                 "--password",
                 "NEWWORD"};
  launch.env = rec.environment();
  const ChildResult r = run_child(launch, 30);
  rec.finish();
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string error;
  const powercut::Log log = powercut::read_log(rec.log, &error);
  ASSERT_EQ(error, "");
  std::vector<Book> all = {{"CALLOUT.NET", net + "/CALLOUT.NET", 0, {}}, {"CONTACT.NET", net + "/CONTACT.NET", 2, {}}};
  find_whole_states(all, log);
  for (const Book& b : all) EXPECT_GT(b.whole.size(), 1u) << b.name << " was not changed";
  for (const auto& model : kModels) {
    size_t starts = 0;
    const powercut::Verdict v = replay_started(
        log, model.model, {}, {root},
        [&](const powercut::Crash& cut) {
          std::string key;
          for (const Book& b : all) key += cut.torn(b.path) ? " torn " + b.path : "";
          return key;
        },
        [&](const powercut::Crash& cut, const std::string&) {
          std::string what = start_system(root, 2);
          for (const Book& b : all)
            if (what.empty()) what = book_check(cut, b);
          return what;
        },
        starts);
    report_verdict(v, "add-partner", model.name, starts);
  }
}

}  // namespace
