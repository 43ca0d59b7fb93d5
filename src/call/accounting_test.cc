/*
 * Checks what `account_call()` leaves behind at the end of a call by running it on a small system
 * tree in a temporary folder and reading back the files. `Tree` writes that tree and resets the
 * shared globals `call`, `networks` and `contact_lock`. A setup function such as `through_headers`
 * then fills `call` the way a finished call would, and only after that does the accounting run.
 * One parameterized test compares the results of a table of call outcomes. Separate tests cover
 * NET.LOG trimming, the new password, planted links, unknown free space, and eight processes
 * finishing at once.
 */
#include "call/accounting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/contact_list.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/call/lab_call.h"
#include "support/os/test_support.h"

namespace {

constexpr uint16_t kPartner = 123;
constexpr uint16_t kOtherPartner = 99;
constexpr uint16_t kOwnNode = 10;
constexpr int32_t kCallTime = 1700000000;
constexpr uint16_t kMinutesBefore = 100;

// The counters are all different and non-zero, so an update to the wrong field shows up.
// `first_contact_time` is left at its default, which lets the tests see when a first contact gets
// recorded.
ContactEntry partner_before() {
  ContactEntry e;
  e.node = kPartner;
  e.connect_count = 5;
  e.fail_count = 3;
  e.last_contact_time = 111;
  e.last_delivery_time = 222;
  e.last_attempt_time = 333;
  e.total_received = 1000;
  e.total_sent = 2000;
  e.pending = 7;
  return e;
}

// The neighbouring row. Its `first_contact_time` is already set to 444 and must survive later
// contacts, and the row as a whole must not change when the call was with the other partner.
ContactEntry other_before() {
  ContactEntry e = partner_before();
  e.node = kOtherPartner;
  e.first_contact_time = 444;
  return e;
}

// Encodes the rows back to back, row i at i * `kContactRecordSize`, so an expected CONTACT.NET can
// be compared with the real one byte for byte.
std::vector<uint8_t> contact_file(const std::vector<ContactEntry>& list) {
  std::vector<uint8_t> b(list.size() * kContactRecordSize);
  for (size_t i = 0; i < list.size(); ++i) encode_contact(list[i], b.data() + i * kContactRecordSize);
  return b;
}

CalloutEntry callout(uint16_t node, const char* password) {
  CalloutEntry e;
  e.node = node;
  e.password = password;
  return e;
}

// A system tree and the call state as call preparation leaves it: network
// "labnet" (and "othernet" when asked for), the partner lists loaded, the
// inbound names reserved.
struct Tree {
  TempDir dir;
  LabSystem sys;
  // The files are written first, then the globals are cleared and loaded from them. Without the
  // clearing, one case's call state would leak into the next, since the tests share these globals
  // within the process.
  explicit Tree(bool two_networks = false) {
    sys = lab_system(dir.path, kOwnNode);
    if (two_networks) sys.networks.push_back({"othernet", dir.path + "NET2/", 11, 0});
    sys.call_minutes = kMinutesBefore;
    write_system(sys);
    write_file(net("CONTACT.NET"), contact_file({partner_before(), other_before()}));
    write_file(net("CALLOUT.NET"), format_callout_line(callout(kPartner, "OLDPASS")) +
                                       format_callout_line(callout(kOtherPartner, "OTHERPW")));
    call = {};
    networks = {};
    contact_lock = {};
    // The instance number and its text form must agree, as they do in the concurrency test, where
    // both are set again for each line.
    call.instance_number = 1;
    call.instance_ext = "001";
    call.call_time = kCallTime;
    load_config(dir / "CONFIG.DAT");
    EXPECT_TRUE(load_networks());
    select_network(0);
    call.log_dir = config_netlog_dir();
    reserve_inbound_names();
    call.network_log_path = net("NETL001.LOG");
    load_callouts();
    load_contacts();
  }
  std::string net(const std::string& name) const { return sys.networks[0].dir + name; }
  std::string net_log() const { return sys.log_dir + "NET.LOG"; }
  // Reads the minutes from STATUS.DAT on disk and not from memory, so a total that was never saved
  // fails the test.
  uint16_t minutes() const { return record_u16(read_file(sys.data_dir + "STATUS.DAT").data(), ST_NET_CALL_MINUTES); }
};

// Clock readings, the build stamp and free-space figures vary from run to
// run: they become placeholders, and the free figures are handed back.
std::string masked(std::string text, std::vector<double>* free_figures = nullptr) {
  // The pattern names the wording in front of the figure so that only local free space is masked.
  // "to send with only  100k" does not match, because that figure is the partner's announced
  // capacity and has to stay exact.
  static const std::regex free_re(R"((receive with only +|had |is: )(\d+)k)");
  // The figures are collected before the replacement below removes them from the text.
  for (std::sregex_iterator it(text.begin(), text.end(), free_re), end; it != end; ++it)
    if (free_figures) free_figures->push_back(std::stod((*it)[2].str()));
  text = std::regex_replace(text, free_re, "$1<free>k");
  text = std::regex_replace(text, std::regex(R"(\([A-Z][a-z]{2} [ \d]\d \d{4}, \d\d:\d\d:\d\d\))"), "(<build>)");
  text = std::regex_replace(text, std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)"), "<stamp>");
  return std::regex_replace(text, std::regex(R"( \d\d:\d\d:\d\d - net37)"), " <time> - net37");
}

// A call whose exchange headers went through: 90 seconds on line, the last
// 3072 / 450 of them transferring.
void through_headers(uint16_t calling) {
  call.calling_out = calling;
  call.partner_node = call.connected_node = kPartner;
  call.link_stage = LINK_ON;
  call.send_header_result = call.receive_header_result = HEADER_WORKED;
  call.call_succeeded = 1;
  call.connect_time = 1000.0;
  call.carrier_lost_time = 1090.0;
  call.transfer_start_time = 1090.0 - 3072.0 / 450.0;
  call.connect_description = "2400/EC";
  call.protocol_flags = PROTO_FREE_SPACE;
  call.partner_capacity = 102400;
  call.partner_version = 37;
}

// A call that reached the partner's program but not through the headers.
void refused_after_login(uint16_t calling) {
  call.calling_out = calling;
  call.partner_node = call.connected_node = kPartner;
  call.link_stage = LINK_ON;
  call.send_header_result = HEADER_WORKED;
  call.receive_header_result = HEADER_HANGUP;
  call.call_failed = calling;
  call.bad_password = 1;
  call.connect_time = 1000.0;
  call.carrier_lost_time = 1090.0;
  call.connect_description = "2400/EC";
  call.protocol_flags = PROTO_FREE_SPACE;
}

const std::string kHead = "\n\xfe <time> - net37\x9f relayer.exe: (<build>) [labnet]\r\n";
const std::string kCanTake = "  - @  123 can take a 102400 byte packet.\r\n";
const std::string kVersion = "  - Remote net version: 37\r\n";
const std::string kFree = "  - Free space here is: <free>k\r\n";
const std::string kOnLine = "  - Connected at '2400/EC'\r\n  - Duration:  1.5 min\r\n  - Instance: 1\r\n";
// Eleven spaces bring a 44-character line to where the minutes end at 63.
const std::string kPad11(11, ' ');

// One call outcome and everything it must leave on disk. `set` runs after the tree is built, so it
// can use names such as `call.receive_path`. It and `contact` are plain function pointers, so
// their lambdas cannot capture anything.
struct BooksCase {
  const char* name;
  bool two_networks;
  void (*set)(const Tree&);
  std::string net_log;      // the NET.LOG line; empty: no NET.LOG
  std::string network_log;  // the filed network log; empty: nothing filed
  // Gives the partner's row as it must be after the call. The row of `kOtherPartner` is expected
  // unchanged in each case.
  ContactEntry (*contact)();
  uint16_t minutes_added;
  bool notice;         // a message in LOCAL.NET
  const char* packet;  // what the filed packet holds
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures where it
// would otherwise dump the bytes of the struct.
void PrintTo(const BooksCase& c, std::ostream* os) { *os << c.name; }

std::vector<BooksCase> books_cases() {
  const std::string both = "<stamp> To   123, S:   2k, R:   1k,  450 cps  1.5 min\r\n";
  const std::string nothing_to_send = "<stamp> Fr   123,        , R:   1k,  150 cps  1.5 min\r\n";
  // A real stamp has 17 characters, and the text up to the last comma and its eight blanks brings
  // the line to 44. Adding 11 for the padding and 8 for " 1.5 min" gives 63, which is
  // `kMinutesColumn`.
  const std::string bad_pw_calling = "<stamp> To   123, BAD PW ,        " + kPad11 + " 1.5 min\r\n";
  const std::string bad_pw_answer = "<stamp> Fr   123, BAD PW ,        " + kPad11 + " 1.5 min  claimed\r\n";
  const std::string noise = "<stamp> To   123, NOISE  ,        " + kPad11 + " 1.5 min\r\n";
  const std::string remote_full = "<stamp> To   123, >FULL< ,        " + kPad11 + " 1.5 min\r\n";
  const std::string local_full = "<stamp> Fr   123,        , >FULL< " + kPad11 + " 1.5 min\r\n";
  const std::string midnight = "<stamp> To   123,        ,        " + kPad11 + " 0.3 min\r\n";
  const std::string no_net = "<stamp> To   123, NO NET ,        " + kPad11 + " 1.5 min\r\n";
  return {
      {"DeliversBothWays", false,
       [](const Tree&) {
         // Totals grow by what was transferred: received 1000 + 1024 = 2024, sent 2000 + 2048 =
         // 4048. The delivered packet also clears `pending`, and the failure count goes back to 0.
         through_headers(1);
         call.send_size = call.bytes_sent = 2048;
         call.receive_size = call.bytes_received = 1024;
         call.files_received = call.packet_received = 1;
         call.protocol_flags |= PROTO_EXTERNAL;
         call.external_program = "CEXYZ.EXE";
         call.new_password_state = PASSWORD_AGREED;
         call.link_password = "NEWSECRETPW";
         write_file(call.receive_path, "PACKET");
       },
       both,
       "\r\n=" + both + kHead +
           "  - To:   @  123.labnet,   Sent:    2k,   Rec:    1k\r\n"
           "  - Connected at '2400/EC' CPS rate:  450\r\n"
           "  - Duration:  1.5 min\r\n"
           "  - Instance: 1\r\n"
           "  - Used CEXYZ.EXE\r\n"
           "  - New password established\r\n" +
           kCanTake + kVersion + kFree,
       [] {
         ContactEntry e = partner_before();
         e.connect_count = 6;
         e.fail_count = 0;  // an outgoing call delivered
         e.first_contact_time = e.last_contact_time = e.last_delivery_time = e.last_attempt_time = kCallTime;
         e.total_received = 2024;
         e.total_sent = 4048;
         e.pending = 0;
         return e;
       },
       1, false, "PACKET"},
      {"NothingToSendAnswerSide", false,
       [](const Tree&) {
         // Nothing went out, so `total_sent` stays at 2000 and `pending` at 7, although the call
         // counts as a successful contact.
         through_headers(0);
         call.receive_size = call.bytes_received = 1024;
         call.files_received = call.packet_received = 1;
         write_file(call.receive_path, "IN");
       },
       nothing_to_send,
       "\r\n=" + nothing_to_send + kHead +
           "  - From: @  123.labnet,   Sent:    0k,   Rec:    1k\r\n"
           "  - Connected at '2400/EC' CPS rate:  150\r\n"
           "  - Duration:  1.5 min\r\n"
           "  - Instance: 1\r\n" +
           kCanTake + kVersion + kFree,
       [] {
         ContactEntry e = partner_before();
         e.connect_count = 6;  // fail_count stays: only an outgoing call resets it
         e.first_contact_time = e.last_contact_time = e.last_delivery_time = e.last_attempt_time = kCallTime;
         e.total_received = 2024;
         return e;
       },
       1, false, "IN"},
      {"RefusedPasswordCalling", false, [](const Tree&) { refused_after_login(1); }, bad_pw_calling,
       "\r\n=" + bad_pw_calling + kHead + "  - To:   @  123.labnet,   Sent:    0k,   Rec:    0k\r\n" + kOnLine +
           "  ! Receive data failure (4): Hangup\r\n"
           "  ! Maybe wrong password\r\n" +
           kFree,
       [] {
         // A refused call raises `fail_count` from 3 to 4 and moves the three "last" times, but it
         // is no successful connect: `connect_count` stays at 5 and `first_contact_time` is not
         // set.
         ContactEntry e = partner_before();
         e.fail_count = 4;
         e.last_attempt_time = e.last_contact_time = e.last_delivery_time = kCallTime;
         return e;
       },
       1, true, ""},
      {"RefusedPasswordAnswerSide", true,
       [](const Tree&) {
         refused_after_login(0);
         // The answering side receives the partner's header before it sends its own, so after a
         // refusal the send never ran. That is why the log reports a send failure with result 0.
         call.send_header_result = HEADER_NOT_RUN;
         call.receive_header_result = HEADER_WORKED;
         // This name ends up at the end of the NET.LOG line, after the minutes. The case also sets
         // up a second network.
         call.partner_net_name = "claimed";
       },
       bad_pw_answer,
       "\r\n=" + bad_pw_answer + kHead + "  - From: @  123.labnet,   Sent:    0k,   Rec:    0k\r\n" + kOnLine +
           "  ! Send data failure (0): Didn't get there\r\n"
           "  ! WRONG PASSWORD\r\n" +
           kFree,
       [] {
         // The answering side made no attempt of its own, so neither `fail_count` nor
         // `last_attempt_time` moves.
         ContactEntry e = partner_before();
         e.last_contact_time = e.last_delivery_time = kCallTime;
         return e;
       },
       1, false, ""},
      {"LineNoiseCalling", false,
       [](const Tree&) {
         refused_after_login(1);
         // `bad_password` is still 1 from the setup above. Noise must win over it: the line says
         // NOISE, and the operator gets no password notice in LOCAL.NET.
         call.line_noise = 1;
         call.receive_header_result = HEADER_ERRORS;
       },
       noise,
       "\r\n=" + noise + kHead + "  - To:   @  123.labnet,   Sent:    0k,   Rec:    0k\r\n" + kOnLine +
           "  ! Receive data failure (3): Errors/Abort\r\n"
           "  ! LINE NOISE\r\n" +
           kFree,
       [] {
         ContactEntry e = partner_before();
         e.fail_count = 4;
         e.last_attempt_time = e.last_contact_time = e.last_delivery_time = kCallTime;
         return e;
       },
       1, false, ""},
      {"PartnerWithoutRoom", false,
       [](const Tree&) {
         through_headers(1);
         // 150000 bytes exceed the partner's capacity of 102400. The log shows 147k against 100k:
         // 150000 / 1024 is about 146.5 and is rounded up, while 102400 / 1024 is exactly 100.
         call.send_size = 150000;
       },
       remote_full,
       "  ! Remote Disk FULL -  147k to send with only  100k free\r\n\r\n=" + remote_full + kHead +
           "  - To:   @  123.labnet,   Sent:    0k,   Rec:    0k\r\n" + kOnLine +
           "  ! @  123 could only receive 102400 bytes, wanted to send 150000\r\n" + kVersion + kFree,
       [] {
         ContactEntry e = partner_before();
         e.connect_count = 6;
         e.first_contact_time = e.last_contact_time = e.last_delivery_time = e.last_attempt_time = kCallTime;
         return e;
       },
       1, false, ""},
      {"LocalDiskFull", false,
       [](const Tree&) {
         through_headers(0);
         // 10240 bytes are 10k, yet the expected log says 30k were needed, so the reported need
         // includes room beyond the packet itself.
         call.receive_size = 10240;
         call.disk_full = call.receive_failed = 1;
       },
       local_full,
       "  ! Local Disk FULL -   10k to receive with only <free>k free\r\n\r\n=" + local_full + kHead +
           "  - From: @  123.labnet,   Sent:    0k,   Rec:    0k\r\n" + kOnLine +
           "  ! Tried receive (10240 bytes)\r\n"
           "  ! DISK FULL (needed 30k, had <free>k)\r\n" +
           kCanTake + kVersion + kFree,
       [] {
         ContactEntry e = partner_before();
         e.connect_count = 6;
         e.first_contact_time = e.last_contact_time = e.last_delivery_time = e.last_attempt_time = kCallTime;
         return e;
       },
       1, false, ""},
      {"AcrossMidnight", false,
       [](const Tree&) {
         through_headers(1);
         // The clock counts seconds of the day and wraps at 86400. From 86390 to 10 is 10 + 10 =
         // 20 seconds, logged as 0.3 min. A plain subtraction would give a negative duration. No
         // whole minute passed, so the total in STATUS.DAT does not grow.
         call.connect_time = 86390.0;
         call.transfer_start_time = 86395.0;
         call.carrier_lost_time = 10.0;
         // A capacity of -1 and a version of 0 mean the partner told neither, and the two log
         // lines about them are left out.
         call.partner_capacity = -1;
         call.partner_version = 0;
       },
       midnight,
       "\r\n=" + midnight + kHead +
           "  - To:   @  123.labnet,   Sent:    0k,   Rec:    0k\r\n"
           "  - Connected at '2400/EC'\r\n"
           "  - Duration:  0.3 min\r\n"
           "  - Instance: 1\r\n" +
           kFree,
       [] {
         ContactEntry e = partner_before();
         e.connect_count = 6;
         e.first_contact_time = e.last_contact_time = e.last_delivery_time = e.last_attempt_time = kCallTime;
         return e;
       },
       0, false, ""},
      {"NeverConnects", false,
       [](const Tree&) {
         // With no connection there is no NET.LOG line and there are no minutes. The contact row
         // still records the attempt and the failure.
         call.calling_out = 1;
         call.partner_node = kPartner;
         call.call_failed = 1;
       },
       "", "",
       [] {
         ContactEntry e = partner_before();
         e.fail_count = 4;
         e.last_attempt_time = kCallTime;
         return e;
       },
       0, false, ""},
      {"CallingWithoutPhoneNumber", false,
       [](const Tree&) {
         // `call_failed` stays 0 here, as when the driver finds no number to dial. The attempt
         // time moves, but `fail_count` remains 3.
         call.calling_out = 1;
         call.partner_node = kPartner;
       },
       "", "",
       [] {
         ContactEntry e = partner_before();
         e.last_attempt_time = kCallTime;
         return e;
       },
       0, false, ""},
      {"ConnectedButNoLogin", false,
       [](const Tree&) {
         // The line connected, but `link_stage` never reached `LINK_ON`. NET.LOG says NO NET and
         // the minute counts, but no network log is written or filed.
         call.calling_out = 1;
         call.partner_node = call.connected_node = kPartner;
         call.call_failed = 1;
         call.connect_time = 1000.0;
         call.carrier_lost_time = 1090.0;
       },
       no_net, "",
       [] {
         ContactEntry e = partner_before();
         e.fail_count = 4;
         e.last_attempt_time = e.last_contact_time = e.last_delivery_time = kCallTime;
         return e;
       },
       1, false, ""},
      {"AnswerSideLoginFailed", false,
       [](const Tree&) {
         // No partner is known, so no contact row can be updated and no line is logged. The time
         // on the line still counts as one minute.
         call.connect_time = 1000.0;
         call.carrier_lost_time = 1090.0;
       },
       "", "", partner_before, 1, false, ""},
  };
}

class Books : public ::testing::TestWithParam<BooksCase> {};

TEST_P(Books, LeavesExactlyTheseFiles) {
  const BooksCase& c = GetParam();
  Tree tree(c.two_networks);
  c.set(tree);
  // Remembered before the accounting runs, so the check below looks at the name the packet had
  // when it arrived.
  const std::string receive_path = call.receive_path;
  std::string console;
  // The capture points at a local string, so it has to be reset to null before that string goes
  // away.
  console_capture = &console;
  // The notice carries the time it was written. Readings before and after bracket it, which avoids
  // guessing the exact second.
  uint32_t before = static_cast<uint32_t>(os_time());
  account_call();
  uint32_t after = static_cast<uint32_t>(os_time());
  console_capture = nullptr;

  std::vector<double> free_figures;
  if (c.net_log.empty()) {
    EXPECT_FALSE(dos_file_exists(tree.net_log()));
  } else {
    std::string text = file_text(tree.net_log());
    EXPECT_EQ(masked(text), c.net_log);
    // `masked` hides the stamp, so the date, the first eight characters, is checked here on the
    // raw text.
    EXPECT_EQ(text.substr(0, 8), date_text());
  }
  // Filed, or never written; a caller the answer side never accepted files
  // nothing, and its network log stays for the next call's.
  const bool unaccepted = call.calling_out == 0 && call.call_succeeded == 0;
  if (unaccepted && !c.network_log.empty())
    EXPECT_EQ(masked(file_text(call.network_log_path)), c.network_log);
  else
    EXPECT_FALSE(dos_file_exists(call.network_log_path));
  if (c.network_log.empty() || unaccepted) {
    EXPECT_FALSE(dos_file_exists(tree.net("P1-0-0.LOG")));
    EXPECT_FALSE(dos_file_exists(tree.net("P1-0-0.NET")));
  } else {
    EXPECT_EQ(masked(file_text(tree.net("P1-0-0.LOG")), &free_figures), c.network_log);
    EXPECT_EQ(file_text(tree.net("P1-0-0.NET")), c.packet);
    EXPECT_EQ(file_text(tree.net("P1-0-0.LSY")), "123");
    EXPECT_FALSE(dos_file_exists(receive_path));
  }
  // Other programs change the free space between the log line and this reading, so the figures may
  // differ by 65536k, which is 64 MB.
  for (double k : free_figures) EXPECT_NEAR(k, free_kb(tree.net("")), 65536.0);

  // Comparing the whole file also proves that the neighbouring row and the number of rows are
  // unchanged.
  EXPECT_EQ(read_file(tree.net("CONTACT.NET")), contact_file({c.contact(), other_before()}));
  EXPECT_EQ(tree.minutes(), kMinutesBefore + c.minutes_added);

  std::vector<uint8_t> local = read_file(tree.net("LOCAL.NET"));
  if (!c.notice) {
    EXPECT_TRUE(local.empty());
  } else {
    const std::string text = "BAD PW calling labnet @123";
    // Must be an ASSERT: the read at offset 14 below would run past the end of a file that is too
    // short.
    ASSERT_EQ(local.size(), kNetMessageHeaderSize + text.size());
    uint32_t sent = le32_at(local.data(), 14);
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
    NetMessageHeader h;
    // The notice goes from this node to itself, from user 1 to user 1. The time is taken from the
    // file, and everything else in the header must match exactly.
    h.dest_node = h.src_node = kOwnNode;
    h.dest_user = h.src_user = 1;
    h.msg_type = 15;
    h.time_sent = sent;
    h.data_length = static_cast<uint32_t>(text.size());
    std::vector<uint8_t> want(kNetMessageHeaderSize);
    encode_message_header(h, want.data());
    want.insert(want.end(), text.begin(), text.end());
    EXPECT_EQ(local, want);
  }
}

// GoogleTest allows only letters, digits and underscores in these generated names, so a case name
// must not contain spaces.
INSTANTIATE_TEST_SUITE_P(Calls, Books, ::testing::ValuesIn(books_cases()),
                         [](const ::testing::TestParamInfo<BooksCase>& i) { return std::string(i.param.name); });

// The new line goes to the front of NET.LOG. Of the old text behind it, at most `kNetLogKeep`
// bytes stay, cut back to the last line end so that no half line remains.
TEST(Accounting, NetLogKeepsTheNewLineAndWholeOldLinesWithinTheLimit) {
  struct {
    const char* name;
    std::string old_text;
  } cases[] = {
      {"empty", ""},
      {"short", "old line\r\n"},
      {"20000 bytes",
       [] {
         std::string t;
         // The numbers have one to three digits, so line lengths vary, and both the limit and the
         // cut at 20000 can fall in the middle of a line.
         for (int i = 0; t.size() < 20000; ++i) t += "old line " + std::to_string(i * 37 % 1000) + "\r\n";
         return t.substr(0, 20000);
       }()},
      {"no line end within the limit", std::string(20000, 'x')},
      {"line end just inside the limit", std::string(kNetLogKeep - 1, 'y') + "\n" + std::string(100, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    write_file(tree.net_log(), c.old_text);
    refused_after_login(0);
    account_call();
    std::string text = file_text(tree.net_log());
    size_t line_end = text.find("\r\n") + 2;
    std::string head = c.old_text.substr(0, static_cast<size_t>(kNetLogKeep));
    // With no line end within the limit, nothing old can be kept, and the file holds just the new
    // line.
    size_t last_lf = head.rfind('\n');
    std::string kept = last_lf == std::string::npos ? "" : head.substr(0, last_lf + 1);
    EXPECT_EQ(masked(text.substr(0, line_end)), "<stamp> Fr   123, BAD PW ,        " + kPad11 + " 1.5 min\r\n");
    EXPECT_EQ(text.substr(line_end), kept);
  }
}

// Covers an agreed password, one that was only proposed, and one that cannot be stored. The
// console shows stars, 15 for this password of 15 characters, and the clear text may stand in
// CALLOUT.NET alone.
TEST(Accounting, NewPasswordGoesIntoTheCalloutListOnly) {
  struct {
    NewPasswordState state;
    bool held;  // another line holds CALLOUT.NET all the while
    const char* console;
    const char* stored;
    const char* log_line;
  } cases[] = {
      {PASSWORD_AGREED, false, "Now using password: '***************'\n", "QWERTZUIOPASDFG",
       "  - New password established\r\n"},
      // agreed but the call did not get through: nothing changes
      {PASSWORD_PROPOSED, false, "", "OLDPASS", nullptr},
      // not stored: said so, and the old password stays
      {PASSWORD_AGREED, true, "New password NOT stored: CALLOUT.NET keeps the old one.\n", "OLDPASS",
       "  ! New password not stored in CALLOUT.NET; the old one stays\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << (c.held ? " held" : ""));
    Tree tree;
    through_headers(1);
    call.new_password_state = c.state;
    call.link_password = "QWERTZUIOPASDFG";
    // Opened with deny-all before the accounting and closed after it, so the update cannot get at
    // the file at any time during the run.
    const int holder = c.held ? dos_open(tree.net("CALLOUT.NET"), DOS_RDWR | DOS_DENYALL) : -1;
    std::string out;
    console_capture = &out;
    account_call();
    console_capture = nullptr;
    dos_close(holder);
    EXPECT_EQ(out, c.console);
    const std::string log = file_text(tree.net("P1-0-0.LOG"));
    // Both lines are checked in each case: the expected one must be there and the other must not.
    // The second text is just the start of its line, hence the comparison by prefix.
    for (const char* line : {"  - New password established\r\n", "  ! New password not stored"})
      EXPECT_EQ(log.find(line) != std::string::npos, c.log_line && std::string(c.log_line).find(line) == 0) << log;
    std::string callouts = file_text(tree.net("CALLOUT.NET"));
    std::vector<CalloutEntry> list = parse_callouts(callouts.data(), callouts.size());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].password, c.stored);
    EXPECT_EQ(list[1].password, "OTHERPW");
    // Searches each regular file in the tree, logs included, so a password leaking into a file
    // nobody thought of is found too.
    for (const auto& f : std::filesystem::recursive_directory_iterator(tree.dir.path)) {
      if (!f.is_regular_file() || f.path().filename() == "CALLOUT.NET") continue;
      EXPECT_EQ(file_text(f.path().string()).find("QWERTZUIOPASDFG"), std::string::npos) << f.path();
    }
  }
}

// The files the accounting makes for the call (the empty packet under the
// reserved name, the network log, the partner note) are never written
// through a link planted at their names, nor is a link filed as a packet.
TEST(Accounting, OwnFilesAreNeverWrittenThroughALink) {
  struct {
    const char* what;
    // A function and not a string, because the names exist only once the case's tree has been
    // built.
    std::function<std::string(const Tree&)> name;  // where the link is planted
    const char* said;                              // on the console or in the network log
  } cases[] = {
      {"the reserved name", [](const Tree&) { return call.receive_path; },
       " is a symbolic link; not followed, nothing filed\r\n"},
      {"the network log", [](const Tree&) { return call.network_log_path; }, " is a symbolic link; not followed.\n"},
      {"the partner note", [](const Tree& t) { return t.net("P1-0-0.LSY"); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree;
    through_headers(1);
    const std::string victim = tree.dir / "victim";
    write_file(victim, "not ours");
    const std::string link = c.name(tree);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    std::string out;
    console_capture = &out;
    account_call();
    console_capture = nullptr;
    EXPECT_EQ(file_text(victim), "not ours");
    for (const std::string& name : folder_names(tree.net(""))) {
      struct stat st;
      // `lstat` looks at the link itself, while `stat` would follow it to the victim and never
      // report a link. The planted link may stay where it was, but must not turn up under another
      // name.
      ASSERT_EQ(lstat(tree.net(name).c_str(), &st), 0);
      if (S_ISLNK(st.st_mode)) {
        EXPECT_EQ(tree.net(name), link) << "a link filed as " << name;
      }
    }
    if (c.said) {
      // The message can be in either place: a refused network log cannot hold its own warning, so
      // that one goes to the console.
      const std::string where = out + file_text(call.network_log_path);
      EXPECT_NE(where.find(link + c.said), std::string::npos) << where;
    }
  }
}

TEST(Accounting, FreeSpaceThatCannotBeObtainedIsLoggedAsUnknown) {
  Tree tree;
  through_headers(0);
  call.partner_node = 0;  // no partner lists in a folder that is not there
  call.receive_size = 10240;
  call.disk_full = 1;
  call.partner_capacity = -1;
  call.partner_version = 0;
  // The folder does not exist, so its free space cannot be read, and `free_kb` answers with a
  // negative number. The network log is placed in a folder that does exist, or the messages could
  // not be written.
  networks.current_net_dir = tree.dir / "GONE/";
  call.network_log_path = tree.dir / "NETL001.LOG";
  account_call();
  EXPECT_LT(free_kb(networks.current_net_dir), 0.0f);
  std::string log = file_text(call.network_log_path);
  EXPECT_NE(log.find("  ! Local Disk FULL -   10k to receive; free space unknown\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  ! DISK FULL (needed 30k, free space unknown)\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  ! Free space here is unknown\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("<free>"), std::string::npos);
  // The counterpart: an existing folder gives a positive figure, so the negative answer above
  // comes from the missing folder.
  EXPECT_GT(free_kb(tree.dir.path), 0.0f);
}

// Eight lines finishing the same moment, again and again: every call's
// minutes, NET.LOG line, contact counters and filed packet must be there.
TEST(AccountingConcurrency, EightLinesFinishingAtOnceAllCount) {
  constexpr int kLines = 8;
  constexpr int kRounds = 10;
  Tree tree;
  for (int round = 0; round < kRounds; ++round) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int line = 1; line <= kLines; ++line) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // A child has to close its own copy of the write end, or its read below would never see
        // the end of the pipe and would wait forever.
        close(gate[1]);
        char c;
        (void)!read(gate[0], &c, 1);  // returns when the parent opens the gate
        through_headers(1);
        call.partner_node = call.connected_node = line % 2 ? kPartner : kOtherPartner;
        call.instance_number = static_cast<int16_t>(line);
        call.instance_ext = "00" + std::to_string(line);
        // The child inherits the names reserved for instance 1, so it reserves its own once its
        // instance is set. Otherwise all lines would share one receive name.
        reserve_inbound_names();
        call.network_log_path = tree.net("NETL00" + std::to_string(line) + ".LOG");
        // The sizes differ by line, so a lost or doubled update changes the totals by an amount
        // that points to the line.
        call.send_size = call.bytes_sent = 1000 + line;
        call.receive_size = call.bytes_received = 2000 + line;
        call.packet_received = 1;
        write_file(call.receive_path, "packet");
        call.transfer_start_time = call.connect_time + 1.0;
        // The five extra seconds keep the duration clear of the whole minute, where rounding could
        // drop one.
        call.carrier_lost_time = call.connect_time + 60.0 * line + 5.0;  // `line` minutes
        account_call();
        // Ends the child at once, without running the destructors or exit handlers copied from the
        // parent and without going on with the parent's loop.
        _exit(0);
      }
      children.push_back(pid);
    }
    close(gate[0]);
    // Closing the last write end gives all waiting children end of file together, so they start
    // their accounting as close to the same moment as possible.
    close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  // 100 + 10 * 36 = 460 minutes. A single overwritten update makes the total smaller.
  EXPECT_EQ(tree.minutes(), kMinutesBefore + kRounds * (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8));

  std::string log = file_text(tree.net_log());
  static const std::regex line_re(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d To +(123|99), S:   1k, R:   2k,[^\r\n]*min\r\n)");
  int lines = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line_re), end; it != end; ++it) ++lines;
  // 80 lines of about 65 bytes are some 5200 bytes, well below `kNetLogKeep`, so none is trimmed.
  // With far more lines or rounds this count would no longer hold.
  EXPECT_EQ(lines, kLines * kRounds);
  // The number of line ends must equal the number of well-formed lines, which rules out torn or
  // stray ones.
  EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), static_cast<size_t>(kLines * kRounds));

  // Odd lines called 123, even lines 99; each delivered both ways.
  ContactEntry odd = partner_before(), even = other_before();
  for (ContactEntry* e : {&odd, &even}) {
    // Four of the eight lines call each partner, so ten rounds add 40 connects: 5 becomes 45.
    e->connect_count = static_cast<uint16_t>(e->connect_count + kRounds * kLines / 2);
    e->fail_count = 0;
    e->pending = 0;
    e->last_contact_time = e->last_delivery_time = e->last_attempt_time = kCallTime;
  }
  // Only the odd partner gets a first contact time. The even one keeps its 444.
  odd.first_contact_time = kCallTime;
  odd.total_sent += kRounds * (4000 + 1 + 3 + 5 + 7);
  odd.total_received += kRounds * (8000 + 1 + 3 + 5 + 7);
  even.total_sent += kRounds * (4000 + 2 + 4 + 6 + 8);
  even.total_received += kRounds * (8000 + 2 + 4 + 6 + 8);
  EXPECT_EQ(read_file(tree.net("CONTACT.NET")), contact_file({odd, even}));

  // The filed names must run from 0 to 79 without a gap. Which partner has which number depends on
  // who finished first, so either note is accepted.
  for (int n = 0; n < kLines * kRounds; ++n) {
    std::string base = tree.net("P1-0-" + std::to_string(n));
    EXPECT_EQ(file_text(base + ".NET"), "packet") << n;
    EXPECT_TRUE(dos_file_exists(base + ".LOG")) << n;
    std::string note = file_text(base + ".LSY");
    EXPECT_TRUE(note == "123" || note == "99") << n;
  }
  // Number 80 must be free, or some packet was filed twice.
  EXPECT_FALSE(dos_file_exists(tree.net("P1-0-" + std::to_string(kLines * kRounds) + ".NET")));
}

}  // namespace
