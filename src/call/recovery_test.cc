#include "call/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>

#include "netfiles/callout_list.h"
#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "state/call_state.h"
#include "support/os/test_support.h"
#include "transfer/hslink.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The journal's check, computed here by its definition (FNV-1a, 32 bits).
std::string with_check(const std::string& body) {
  uint32_t h = 2166136261u;
  for (char c : body) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  char line[32];
  snprintf(line, sizeof line, "check=%08x\n", h);
  return body + line;
}

const char kTitle[] = "relayer recovery journal 1\n";

// Every value a field can hold comes back as it was written: any size, and
// names with the bytes a line cannot hold as they are.
TEST(Journal, RoundTripsEveryValue) {
  const RecoveryJournal cases[] = {
      {"N/P1-0-2.001", "N/S2.net", "N/P1-0-1.001", 40000, true, "N/HSLINK$$.001", false, "", ""},
      {"", "", "N/P1-0-1.001", 0, false, "", false, "", ""},
      {"", "", "N/P1-0-1.001", -1, false, "", false, "", ""},
      {"", "", "N/P1-0-1.001", INT32_MIN, true, "", false, "", ""},
      {"", "", "N/P1-0-1.001", INT32_MAX, false, "", false, "", ""},
      {"100%/new\nline=/P1-0-2.001", "%41%/S2.net", "", 0, false, "", false, "", ""},
      {"", "", "", 0, false, std::string("N/\x01\x1b[2J\x7f\xe9\xff\t\r/HSLINK$$.001"), false, "", ""},
      {std::string(255, '%'), std::string(255, '\n'), std::string(255, 'x'), 7, true, std::string(255, '\x7f'), true,
       std::string(255, '\x01'), std::string(255, '\r')},
      {"", "", "N/P1-0-1.net", 0, false, "", true, "", "N/P1-0-2.net"},
      {"", "", "", 0, false, "", false, "N/P1-0-1.001", "N/P1-0-2.001"},
  };
  for (const RecoveryJournal& j : cases) {
    const std::string text = encode_journal(j);
    RecoveryJournal back;
    EXPECT_TRUE(decode_journal(text, back)) << text;
    EXPECT_EQ(back, j) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              2 + (j.send_temp.empty() ? 0 : 2) + (j.receive_path.empty() ? 0 : 3 + j.receive_filing) +
                  !j.staging.empty() + !j.reserved_receive.empty() + !j.reserved_send.empty())
        << "one line per field: " << text;
  }
}

TEST(Journal, DamagedOnesAreRefused) {
  const std::string good = encode_journal({"N/P1-0-2.001", "N/S2.net", "N/P1-0-1.001", 500, false, "", false, "", ""});
  std::string flipped = good;
  flipped[40] ^= 0x01;
  const std::string bad_texts[] = {
      "",
      good.substr(0, good.size() - 1),                                         // cut in its last line
      good.substr(0, good.size() / 2),                                         // cut in the middle
      flipped,                                                                 // a changed byte
      good + "x\n",                                                            // something after the check
      with_check(std::string(kTitle) + "send-temp=N/P1-0-2.001\n"),            // without its send-path
      with_check(std::string(kTitle) + "receive-size=5\nreceive-done=0\n"),    // without the path
      with_check(std::string(kTitle) + "receive-path=N/a\nreceive-done=0\n"),  // without the size
      with_check(std::string(kTitle) + "staging=N/a\nstaging=N/b\n"),          // twice
      with_check(std::string(kTitle) + "colour=N/a\n"),                        // unknown key
      with_check(std::string(kTitle) + "staging=\n"),                          // empty value
      with_check(std::string(kTitle) + "staging=N/\x1b[2J\n"),                 // a control byte
      with_check(std::string(kTitle) + "receive-path=N/a\nreceive-size=012\nreceive-done=0\n"),
      with_check(std::string(kTitle) + "receive-path=N/a\nreceive-size=-0\nreceive-done=0\n"),
      with_check(std::string(kTitle) + "receive-path=N/a\nreceive-size=+1\nreceive-done=0\n"),
      with_check(std::string(kTitle) + "receive-path=N/a\nreceive-size=--1\nreceive-done=0\n"),
      with_check(std::string(kTitle) + "receive-path=N/a\nreceive-size=2147483648\nreceive-done=0\n"),
      with_check(std::string(kTitle) + "receive-path=N/a\nreceive-size=-2147483649\nreceive-done=0\n"),
      with_check(std::string(kTitle) + "staging=N/%4\n"),                           // an escape cut short
      with_check(std::string(kTitle) + "staging=N/%41\n"),                          // a byte that needs none
      with_check(std::string(kTitle) + "staging=N/%0a\n"),                          // not upper case
      with_check(std::string(kTitle) + "staging=" + std::string(256, 'x') + "\n"),  // too long
      with_check(std::string(kTitle) + "receive-path=N/a\nreceive-size=1\nreceive-done=2\n"),
      with_check(std::string(kTitle) + "receive-filing=1\n"),  // without the path
      with_check(std::string(kTitle) + "receive-path=N/a\nreceive-size=1\nreceive-done=0\nreceive-filing=0\n"),
      with_check(std::string(kTitle) + "reserved-send=N/a\nreserved-send=N/b\n"),  // twice
      with_check("relayer recovery journal 2\nstaging=N/a\n"),                     // another format
      with_check(std::string(kTitle) + "\n"),                                      // an empty line
  };
  for (const std::string& text : bad_texts) {
    RecoveryJournal j{"unchanged", "", "", 0, false, "", false, "", ""};
    EXPECT_FALSE(decode_journal(text, j)) << text;
    EXPECT_EQ(j.send_temp, "unchanged");
  }
}

// One system's network folder with the call state as preparation leaves it,
// in the system's folder as its current directory.
class Recovery : public testing::Test {
 protected:
  TempDir dir;
  std::string net = dir.path + "NET/";
  std::string console;
  const std::string ours = pattern_text(5000, 1);    // our outbound packet
  const std::string theirs = pattern_text(7000, 2);  // the partner's packet

  void start(const std::string& ext) {
    make_dirs(net);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    for (const std::string& name : held_inbound_names()) forget_inbound_name(name);
    call = {};
    recovery = {};
    networks = {};
    NetworkEntry other, e;
    other.name = "other";
    other.dir = dir.path + "OTHER/";
    e.name = "labnet";
    e.dir = net;
    networks.entries = {other, e};
    select_network(1);
    call.instance_ext = ext;
    call.link_stage = LINK_ON;  // a call that got through its login: the accounting files its packet
    call.receive_path = net + "P1-0-1." + ext;
    call.send_temp_path = net + "P1-0-2." + ext;
    call.send_path = net + "S2.net";
    call.send_size = static_cast<int32_t>(ours.size());
    call.receive_size = static_cast<int32_t>(theirs.size());
    call.network_log_path = net + "NETL001.LOG";
    write_file(call.send_path, ours);
    console_capture = &console;
  }
  void SetUp() override { start("001"); }
  void TearDown() override {
    console_capture = nullptr;
    network_log_write(nullptr);  // a test that wrote to it leaves it closed
    for (const std::string& name : held_inbound_names()) forget_inbound_name(name);
    recovery = {};  // nothing for the program's end to let go of
    EXPECT_EQ(chdir("/"), 0);
  }

  // What a new start does: the recovery in the network preparation chose.
  void restart() {
    networks.current = 0;  // the start-up network need not be the journal's
    select_network(0);
    recover_interrupted_call();
    EXPECT_EQ(networks.current, 0);
    select_network(1);
  }

  // The non-empty packets filed among the inbound ones (with the extension
  // "net" a reserved name is one too).
  std::vector<std::string> filed() {
    std::vector<std::string> out;
    for (const std::string& name : names_in(net))
      if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".NET") == 0 && name.rfind("P1-0-", 0) == 0 &&
          !file_text(net + name).empty())
        out.push_back(file_text(net + name));
    return out;
  }
};

TEST_F(Recovery, NothingToDoWithoutAJournal) {
  restart();
  EXPECT_EQ(console, "");
  EXPECT_EQ(names_in(net), std::vector<std::string>{"S2.net"});
}

TEST_F(Recovery, OutboundPacketGoesBackAndTheNetworkLogSaysSo) {
  journal_send_begins();
  ASSERT_EQ(dos_rename(call.send_path, call.send_temp_path), 0);
  restart();
  EXPECT_EQ(file_text(call.send_path), ours);
  EXPECT_FALSE(exists(call.send_temp_path));
  EXPECT_FALSE(exists(journal_file_name()));
  const std::string line =
      "Interrupted call: outbound packet " + call.send_temp_path + " put back as " + call.send_path;
  EXPECT_EQ(console, line + "\n");
  recovery_write_network_log();
  EXPECT_EQ(file_text(call.network_log_path), "  - " + line + "\r\n");
}

// The host made a new packet while ours sat under its temporary name: ours
// is never filed among the inbound packets (it would be imported here), but
// waits under a name of its own that the packet finder reads after the new
// one; the sysop is told.
TEST_F(Recovery, OutboundPacketWhoseNameIsTakenAgainWaitsUnderANameOfItsOwn) {
  for (const int taken : {1, 2}) {
    SCOPED_TRACE(taken);
    console.clear();
    journal_send_begins();
    ASSERT_EQ(dos_rename(call.send_path, call.send_temp_path), 0);
    write_file(call.send_path, "newer");
    if (taken == 2) write_file(net + "S2.001", "an older one waiting");
    restart();
    const std::string held = net + (taken == 2 ? "S2.002" : "S2.001");
    EXPECT_EQ(file_text(call.send_path), "newer");
    EXPECT_EQ(file_text(held), ours);
    EXPECT_FALSE(exists(call.send_temp_path));
    EXPECT_TRUE(filed().empty()) << "nothing filed as inbound";
    EXPECT_NE(console.find("Interrupted call: outbound packet " + call.send_temp_path + " kept as " + held +
                           ": a new packet took " + call.send_path + "; it is sent after it"),
              std::string::npos)
        << console;
    // Sent in its turn: the new packet first, then the held ones in order.
    std::vector<std::string> order;
    for (int round = 0; round < 3; ++round) {
      find_outbound_packet(2);
      if (call.send_size == 0) break;
      order.push_back(call.send_path);
      unlink(call.send_path.c_str());
    }
    std::vector<std::string> want = {net + "S2.net"};
    if (taken == 2) want.push_back(net + "S2.001");
    want.push_back(held);
    EXPECT_EQ(order, want);
    call.send_path = net + "S2.net";
    write_file(call.send_path, ours);
  }
}

struct Damage {
  const char* what;
  std::function<std::string(const std::string& net)> journal;
};

TEST_F(Recovery, AJournalThatCannotBeTrustedTouchesNothing) {
  const Damage cases[] = {
      {"torn",
       [](const std::string& n) {
         return encode_journal({n + "P1-0-2.001", n + "S2.net", "", 0, false, "", false, "", ""}).substr(0, 40);
       }},
      {"outside the network folders",
       [](const std::string&) {
         return encode_journal({"/etc/P1-0-2.001", "/etc/S2.net", "", 0, false, "", false, "", ""});
       }},
      {"not a reserved name",
       [](const std::string& n) {
         return encode_journal({n + "CALLOUT.NET", n + "S2.net", "", 0, false, "", false, "", ""});
       }},
      {"another instance's name",
       [](const std::string& n) {
         return encode_journal({n + "P1-0-2.002", n + "S2.net", "", 0, false, "", false, "", ""});
       }},
      {"a folder below the network's",
       [](const std::string& n) {
         return encode_journal({n + "x/P1-0-2.001", n + "x/S2.net", "", 0, false, "", false, "", ""});
       }},
      {"not an outbound name",
       [](const std::string& n) {
         return encode_journal({n + "P1-0-2.001", n + "../S2.net", "", 0, false, "", false, "", ""});
       }},
      {"one name for both",
       [](const std::string& n) {
         return encode_journal({n + "P1-0-2.001", n + "S2.net", n + "P1-0-2.001", 1, false, "", false, "", ""});
       }},
      {"nothing in it", [](const std::string&) { return with_check(kTitle); }},
  };
  for (const Damage& c : cases) {
    console.clear();
    write_file(call.send_temp_path, "leftover");
    write_file(journal_file_name(), c.journal(net));
    restart();
    EXPECT_EQ(file_text(call.send_temp_path), "leftover") << c.what;
    EXPECT_EQ(file_text(call.send_path), ours) << c.what;
    EXPECT_EQ(file_text(journal_file_name() + ".bad"), c.journal(net)) << c.what;
    EXPECT_FALSE(exists(journal_file_name())) << c.what;
    EXPECT_NE(console.find("is damaged; kept as recovery.001.bad, files left as they are"), std::string::npos)
        << c.what << ": " << console;
  }
}

// A partner that announces a size below 0: the journal still reads back,
// and a run killed while our packet is under its temporary name has it put
// back; also from a journal an older run wrote with the size as it came.
TEST_F(Recovery, ANegativeAnnouncedSizeStrandsNothing) {
  for (const bool older_run : {false, true}) {
    SCOPED_TRACE(older_run ? "older run's journal" : "this run's journal");
    console.clear();
    call.receive_size = -1;
    journal_send_begins();
    ASSERT_EQ(dos_rename(call.send_path, call.send_temp_path), 0);
    journal_receive_begins();
    if (older_run) {
      RecoveryJournal j = recovery.journal;
      j.receive_size = -1;
      write_file(journal_file_name(), encode_journal(j));
    }
    restart();
    EXPECT_EQ(file_text(call.send_path), ours) << console;
    EXPECT_FALSE(exists(call.send_temp_path));
    EXPECT_FALSE(exists(journal_file_name() + ".bad")) << console;
  }
}

TEST_F(Recovery, AJournalThatCannotBeWrittenLeavesNoneBehind) {
  journal_send_begins();
  ASSERT_TRUE(exists(journal_file_name()));
  ASSERT_EQ(mkdir((journal_file_name() + ".new").c_str(), 0755), 0);  // the new journal cannot be made
  journal_receive_begins();
  journal_receive_settled();
  EXPECT_FALSE(exists(journal_file_name())) << "an older journal would mislead the next start";
  EXPECT_EQ(console.find("Cannot write recovery.001"), 0u) << console;
  EXPECT_EQ(console.find("Cannot write", 1), std::string::npos) << "told once";
}

// The steps of a call as the driver, the transfers and the accounting take
// them, with what the partner knows; a kill may come after any of them.
struct World {
  bool delivered = false;       // the partner holds our packet
  bool partner_let_go = false;  // the partner deleted its packet: ours to keep now
  bool filing = false;          // the accounting has begun to file receive_path
};
using Step = std::function<void(Recovery&, World&)>;

struct Scenario {
  const char* name;
  const char* ext;
  std::vector<Step> steps;
};

std::string staging() { return hslink_staging_dir(); }
std::string staged_part() { return staging() + "/fhslink-Ab12Cd.part"; }
std::string staged_whole() { return staging() + "/P1-0-2." + call.instance_ext; }

void append(const std::string& path, const std::string& text) {
  std::string now = file_text(path);
  write_file(path, now + text);
}

// A receive into receive_path by the program's own Y-modem or by a DSZ-type
// program: the file grows, the last block is acknowledged, the transfer
// reports it whole.
std::vector<Step> receive_steps(const std::string& theirs) {
  return {
      [](Recovery&, World&) { journal_receive_begins(); },
      [](Recovery&, World&) { release_inbound_name(call.receive_path); },
      [](Recovery&, World&) { write_file(call.receive_path, ""); },
      [theirs](Recovery&, World&) { append(call.receive_path, theirs.substr(0, 1024)); },
      [theirs](Recovery&, World&) { append(call.receive_path, theirs.substr(1024)); },
      [](Recovery&, World& w) { w.partner_let_go = true; },
      [](Recovery&, World&) {
        call.packet_received = 1;
        journal_receive_settled();
      },
  };
}

// The ending: the accounting makes receive_path when nothing came and files
// it with the network log.
std::vector<Step> ending_steps() {
  return {
      [](Recovery&, World&) { release_inbound_name(call.send_temp_path); },
      [](Recovery&, World& w) {
        journal_filing_begins();
        forget_inbound_name(call.receive_path);
        w.filing = true;
      },
      [](Recovery&, World&) {
        if (!call.packet_received) write_file(call.receive_path, "");
      },
      [](Recovery&, World&) { file_inbound_packet(call.receive_path, 1); },
      [](Recovery&, World&) { journal_call_settled(); },
  };
}

std::vector<Step> send_steps(bool reaches) {
  std::vector<Step> s = {
      [](Recovery&, World&) { journal_send_begins(); },
      [](Recovery&, World&) { release_inbound_name(call.send_temp_path); },
      [](Recovery&, World&) { dos_rename(call.send_path, call.send_temp_path); },
  };
  if (reaches) {
    s.push_back([](Recovery&, World& w) { w.delivered = true; });
    s.push_back([](Recovery&, World&) { dos_unlink(call.send_temp_path); });
  } else {
    s.push_back([](Recovery&, World&) { dos_rename(call.send_temp_path, call.send_path); });
  }
  s.push_back([](Recovery&, World&) { journal_send_settled(); });
  return s;
}

std::vector<Step> hslink_steps(const std::string& theirs) {
  return {
      [](Recovery&, World&) { journal_hslink_begins(); },
      [](Recovery&, World&) {
        release_inbound_name(call.send_temp_path);
        release_inbound_name(call.receive_path);
      },
      [](Recovery&, World&) { mkdir(staging().c_str(), 0777); },
      [](Recovery&, World&) { dos_rename(call.send_path, call.send_temp_path); },
      [](Recovery&, World&) { write_file(hslink_log_name(), ""); },
      [theirs](Recovery&, World&) { write_file(staged_part(), theirs.substr(0, 3000)); },
      [theirs](Recovery&, World& w) {
        write_file(staged_part(), theirs);
        rename(staged_part().c_str(), staged_whole().c_str());
        w.partner_let_go = true;  // its program logged the file as sent
      },
      [](Recovery&, World& w) {
        write_file(hslink_log_name(), "s 5000 9600 bps 960 cps 0 errors 0 1024 " + call.send_temp_path + " 0\r\n");
        w.delivered = true;
      },
      [](Recovery&, World&) {
        dos_rename(staged_whole(), call.receive_path);
        call.packet_received = 1;
      },
      [](Recovery&, World&) { dos_unlink(call.send_temp_path); },
      [](Recovery&, World&) {
        rmdir(staging().c_str());
        dos_unlink(hslink_log_name());
      },
      [](Recovery&, World&) { journal_hslink_settled(); },
  };
}

std::vector<Step> joined(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<Scenario> scenarios() {
  const std::string theirs = pattern_text(7000, 2);
  std::vector<Step> failed_receive = {
      [](Recovery&, World&) { journal_receive_begins(); },
      [](Recovery&, World&) { release_inbound_name(call.receive_path); },
      [](Recovery&, World&) { write_file(call.receive_path, "partial"); },
      [](Recovery&, World&) { dos_unlink(call.receive_path); },
      [](Recovery&, World&) { journal_receive_settled(); },
  };
  // The start: the two names held, the journal naming them first.
  const std::vector<Step> reserve = {[](Recovery&, World&) { claim_inbound_names(); }};
  std::vector<Scenario> out;
  for (const char* ext : {"001", "net"}) {
    out.push_back(
        {"CallerSendsThenReceives", ext, joined({reserve, send_steps(true), receive_steps(theirs), ending_steps()})});
    out.push_back(
        {"AnswerReceivesThenSends", ext, joined({reserve, receive_steps(theirs), send_steps(true), ending_steps()})});
    out.push_back({"SendFailsReceiveFails", ext, joined({reserve, send_steps(false), failed_receive, ending_steps()})});
    out.push_back({"BothWaysAtOnce", ext, joined({reserve, hslink_steps(theirs), ending_steps()})});
    out.push_back({"NothingMoves", ext, joined({reserve, ending_steps()})});
  }
  return out;
}

struct KillPoint {
  size_t scenario;
  size_t after;  // steps taken before the kill
};
void PrintTo(const KillPoint& k, std::ostream* os) {
  const Scenario s = scenarios()[k.scenario];
  *os << s.name << " on ." << s.ext << ", killed after " << k.after << " steps";
}

std::vector<KillPoint> kill_points() {
  std::vector<KillPoint> out;
  const std::vector<Scenario> all = scenarios();
  for (size_t s = 0; s < all.size(); ++s)
    for (size_t k = 0; k <= all[s].steps.size(); ++k) out.push_back({s, k});
  return out;
}

class KilledCall : public Recovery, public testing::WithParamInterface<KillPoint> {};

// Wherever the kill lands, after the next start: our packet is waiting under
// its name or the partner has it; the partner's packet is filed whole once
// when the partner let go of it, and nothing partial is ever filed; no
// reserved name, staging folder, program log or journal is left.
TEST_P(KilledCall, NothingIsLostOrLeftHalfDone) {
  const Scenario s = scenarios()[GetParam().scenario];
  start(s.ext);
  World w;
  for (size_t i = 0; i < GetParam().after; ++i) s.steps[i](*this, w);
  restart();
  restart();  // a second start finds nothing more to do
  SCOPED_TRACE(console);

  const bool waiting = file_text(call.send_path) == ours;
  EXPECT_TRUE(waiting || w.delivered) << "our packet is lost";
  const std::vector<std::string> packets = filed();
  for (const std::string& p : packets) EXPECT_EQ(p, theirs) << "only the partner's whole packet is filed";
  const size_t got = static_cast<size_t>(std::count(packets.begin(), packets.end(), theirs));
  EXPECT_LE(got, 1u);
  if (w.partner_let_go) {
    EXPECT_EQ(got, 1u) << "the partner's packet is lost";
  }
  if (std::string(s.ext) != "net") {
    for (const std::string& name : names_in(net))
      EXPECT_EQ(name.find(std::string(".") + s.ext), std::string::npos) << name;
  }
  // An empty reserved name is removed, never filed: the one empty packet
  // there may be is the accounting's, once it had begun to file it.
  if (exists(call.receive_path) && file_text(call.receive_path).empty()) {
    EXPECT_TRUE(w.filing) << "an empty reserved name left behind";
  }
  if (!w.filing) {
    for (const std::string& name : names_in(net))
      EXPECT_FALSE(name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".NET") == 0 &&
                   name.rfind("P1-0-", 0) == 0 && file_text(net + name).empty())
          << name << ": an empty reserved name filed, or left looking filed";
  }
  EXPECT_FALSE(exists(call.send_temp_path));
  EXPECT_FALSE(exists(staging()));
  EXPECT_FALSE(exists(hslink_log_name()));
  EXPECT_FALSE(exists(journal_file_name()));
  // With the program's log saying it went, the packet is not sent again.
  if (std::string(s.name) == "BothWaysAtOnce" && w.delivered) {
    EXPECT_FALSE(waiting);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, KilledCall, testing::ValuesIn(kill_points()),
                         [](const testing::TestParamInfo<KillPoint>& i) {
                           const Scenario s = scenarios()[i.param.scenario];
                           return std::string(s.name) + "_" + s.ext + "_after" + std::to_string(i.param.after);
                         });

TEST_F(Recovery, AnAgreedPasswordIsStoredAtOnce) {
  for (NewPasswordState state : {PASSWORD_UNCHANGED, PASSWORD_PROPOSED, PASSWORD_AGREED}) {
    write_file(net + "CALLOUT.NET", "@2\r\n@3\r\n");
    load_callouts();
    call.partner_node = 2;
    call.link_password = "NEWLYAGREEDWORD";
    call.new_password_state = state;
    commit_agreed_password();
    const std::string text = file_text(net + "CALLOUT.NET");
    const std::vector<CalloutEntry> e = parse_callouts(text.data(), text.size());
    ASSERT_EQ(e.size(), 2u) << text;
    EXPECT_EQ(e[0].password, state == 2 ? "NEWLYAGREEDWORD" : "") << "state " << state;
    EXPECT_EQ(e[1].password, "") << "another partner's entry";
  }
}

TEST_F(Recovery, LogOlderThanTheJournalIsNotBelieved) {
  write_file(hslink_log_name(), "s 5000 9600 bps 960 cps 0 errors 0 1024 " + call.send_temp_path + " 0\r\n");
  struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, hslink_log_name().c_str(), old, 0), 0);
  journal_hslink_begins();
  ASSERT_EQ(dos_rename(call.send_path, call.send_temp_path), 0);
  restart();
  EXPECT_EQ(file_text(call.send_path), ours);
}

TEST_F(Recovery, PartialAndWholeReceivedFilesAreToldApart) {
  struct Case {
    size_t size;
    bool whole_reported;
    bool filing;  // the accounting had begun to file it
    bool filed;
    const char* told;
  } cases[] = {
      {3000, false, false, false, "partial received file"},  // mid-transfer
      {7000, false, false, true, "filed"},                   // all there, the transfer had not said so yet
      {3000, true, false, true, "filed"},  // reported whole (the partner's packet was smaller than it said)
      {0, false, false, false, "empty reserved name"},  // nothing came yet: the reservation, never a packet
      {0, false, true, true, "filed"},                  // the accounting's empty packet
  };
  for (const Case& c : cases) {
    console.clear();
    call.packet_received = 0;
    journal_receive_begins();
    write_file(call.receive_path, theirs.substr(0, c.size));
    call.packet_received = c.whole_reported;
    journal_receive_settled();
    if (c.filing) journal_filing_begins();
    restart();
    EXPECT_FALSE(exists(call.receive_path)) << c.size;
    EXPECT_EQ(exists(net + "P1-0-0.NET"), c.filed) << c.size << console;
    EXPECT_NE(console.find(c.told), std::string::npos) << console;
    unlink((net + "P1-0-0.NET").c_str());
  }
}

// A run killed while the DSZ-type wrapper received leaves the wrapper's
// private folder beside the reserved name: the next start removes it, but
// not another line's folder, and never anything a link in it points at.
TEST_F(Recovery, TheWrapperFolderOfAKilledReceiveIsRemoved) {
  const std::string ours_folder = net + ".rz-P1-0-1.001-Ab12Cd/";
  const std::string other_line = net + ".rz-P1-0-1.002-Xy34Zw/";
  const std::string outside = dir / "outside";
  make_dirs(ours_folder);
  make_dirs(other_line);
  write_file(ours_folder + "S9.NET", "half a packet");
  write_file(outside, "keep me");
  ASSERT_EQ(symlink(outside.c_str(), (ours_folder + "link").c_str()), 0);
  write_file(other_line + "S9.NET", "another line's");
  journal_receive_begins();
  restart();
  EXPECT_FALSE(exists(ours_folder));
  EXPECT_EQ(file_text(other_line + "S9.NET"), "another line's");
  EXPECT_EQ(file_text(outside), "keep me");
  EXPECT_NE(
      console.find("transfer program's folder " + net.substr(0, net.size() - 1) + "/.rz-P1-0-1.001-Ab12Cd removed"),
      std::string::npos)
      << console;
  EXPECT_TRUE(filed().empty()) << "a partial file is no packet";
}

// Killed between rz's end and the wrapper's move: the whole file may be a
// packet its sender already deleted, so it is filed, not removed.
TEST_F(Recovery, AWholeFileInTheWrapperFolderIsFiled) {
  const std::string folder = net + ".rz-P1-0-1.001-Ab12Cd/";
  make_dirs(folder);
  write_file(folder + "S9.NET", theirs);
  journal_receive_begins();
  restart();
  EXPECT_FALSE(exists(folder));
  EXPECT_EQ(filed(), std::vector<std::string>{theirs}) << console;
}

// Links planted where the program makes, clears or removes its own files
// are never followed: what they point at stays as it was, and the link is
// named on the console and in the network log.
TEST_F(Recovery, LinksAreNeverFollowed) {
  struct LinkCase {
    const char* what;
    std::function<void(const std::string& elsewhere)> plant_and_run;
    const char* said;  // in the console and the network log lines
  };
  const LinkCase cases[] = {
      {"the new journal",
       [](const std::string& elsewhere) {
         ASSERT_EQ(symlink((elsewhere + "victim").c_str(), (journal_file_name() + ".new").c_str()), 0);
         journal_send_begins();
         RecoveryJournal j;
         EXPECT_TRUE(decode_journal(file_text(journal_file_name()), j));
         journal_send_settled();
       },
       "recovery.001.new is a symbolic link; removed, not followed"},
      {"the journal",
       [this](const std::string& elsewhere) {
         write_file(elsewhere + "victim",
                    encode_journal({call.send_temp_path, call.send_path, "", 0, false, "", false, "", ""}));
         ASSERT_EQ(symlink((elsewhere + "victim").c_str(), journal_file_name().c_str()), 0);
         write_file(call.send_temp_path, "leftover");
         restart();
         EXPECT_EQ(file_text(call.send_temp_path), "leftover");
         unlink(call.send_temp_path.c_str());
       },
       "journal recovery.001 is a symbolic link, not followed; kept as recovery.001.bad"},
      {"the staging folder",
       [this](const std::string& elsewhere) {
         ASSERT_EQ(symlink(elsewhere.c_str(), staging().c_str()), 0);
         journal_hslink_begins();
         restart();
         EXPECT_TRUE(exists(staging())) << "left as it is";
       },
       "staging folder %S is a symbolic link; not followed, left as it is"},
      {"a file in the staging folder",
       [this](const std::string& elsewhere) {
         ASSERT_EQ(mkdir(staging().c_str(), 0755), 0);
         ASSERT_EQ(symlink((elsewhere + "victim").c_str(), staged_whole().c_str()), 0);
         journal_hslink_begins();
         restart();
         EXPECT_FALSE(exists(staging()));
         EXPECT_FALSE(exists(call.receive_path)) << "the link is not received";
       },
       "P1-0-2.001 in %S is a symbolic link; removed, not followed"},
      {"the transfer log",
       [this](const std::string& elsewhere) {
         journal_hslink_begins();
         ASSERT_EQ(dos_rename(call.send_path, call.send_temp_path), 0);
         write_file(elsewhere + "sent", "s 5000 9600 bps 960 cps 0 errors 0 1024 " + call.send_temp_path + " 0\r\n");
         ASSERT_EQ(symlink((elsewhere + "sent").c_str(), hslink_log_name().c_str()), 0);
         restart();
         EXPECT_EQ(file_text(call.send_path), ours) << "not believed: the packet is put back";
       },
       "transfer log hslinklg.001 is a symbolic link; not followed"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    console.clear();
    recovery = {};
    const std::string elsewhere = dir.path + "ELSEWHERE/";
    make_dirs(elsewhere);
    write_file(elsewhere + "victim", "not ours");
    write_file(elsewhere + "keep.part", "not ours either");
    write_file(elsewhere + "P1-0-9.001", "a file of another folder");
    c.plant_and_run(elsewhere);

    std::string said = c.said;
    if (size_t at = said.find("%S"); at != std::string::npos) said.replace(at, 2, staging());
    EXPECT_NE(console.find(said), std::string::npos) << console;
    recovery_write_network_log();
    network_log_write(nullptr);
    const std::string log = file_text(call.network_log_path);
    const size_t at = log.find(said);
    EXPECT_NE(at, std::string::npos) << log;
    if (at != std::string::npos) {
      EXPECT_EQ(log.compare(log.rfind('\n', at) + 1, 4, "  ! "), 0) << "a failure line: " << log;
    }
    for (const char* name : {"keep.part", "P1-0-9.001"}) EXPECT_TRUE(exists(elsewhere + name)) << name;
    EXPECT_EQ(file_text(elsewhere + "keep.part"), "not ours either");
    if (exists(elsewhere + "victim") && std::string(c.what) != "the journal") {
      EXPECT_EQ(file_text(elsewhere + "victim"), "not ours");
    }
    EXPECT_EQ(filed(), std::vector<std::string>{});

    // A fresh start for the next case.
    for (const std::string& name : {staging(), hslink_log_name(), journal_file_name() + ".bad"}) unlink(name.c_str());
    remove_tree(elsewhere);
    remove_tree(net);
    make_dirs(net);
    write_file(call.send_path, ours);
  }
}

}  // namespace
