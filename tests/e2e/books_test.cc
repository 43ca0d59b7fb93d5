// Whole calls between two real relayers on the lab line, checked by the books
// they leave on both systems: the NET.LOG line, the network log filed beside
// the received packet, the partner note, CALLOUT.NET, every CONTACT.NET field,
// STATUS.DAT's minutes, LOCAL.NET, and that nothing else appears. Only the
// values a real clock makes vary are masked (date, time, cps, minutes, build
// stamp) together with free-space figures of the disk; their format and the
// column the minutes end in are checked.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/call/lab_call.h"
#include "support/os/test_support.h"

namespace {

constexpr int32_t kCallerTime = 1700000000;  // -T of the calling relayer
constexpr int32_t kAnswerTime = 1700000500;  // -T of the answering one
constexpr int kMinutesBefore = 7;
constexpr size_t kBigPacket = 150000;  // more than a 300 KB disk takes

// The books' figures that a real clock or disk makes vary, each replaced by a
// fixed text of its format. A figure in another format stays as it is and
// fails the comparison.
std::string masked(std::string text) {
  static const std::pair<std::regex, const char*> kMasks[] = {
      {std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d (To |Fr ))"), "MM/DD/YY hh:mm:ss $1"},
      {std::regex(R"(, [ \d]{3}\d cps)"), ", #### cps"},
      // A rate of five digits (a call of a fraction of a second) takes the
      // column the minutes' padding would have had.
      {std::regex(R"(, \d{5} cps)"), ", #### cps "},
      {std::regex(R"([ \d]\d\.\d min)"), "##.# min"},
      {std::regex(R"(\d\d:\d\d:\d\d - net37)"), "hh:mm:ss - net37"},
      {std::regex(R"(relayer\.exe: \([A-Z][a-z]{2} [ \d]\d \d{4}, \d\d:\d\d:\d\d\))"), "relayer.exe: (BUILD)"},
      {std::regex(R"(CPS rate: [ \d]{3}\d+)"), "CPS rate: ####"},
      {std::regex(R"(Free space here is: \d+k)"), "Free space here is: #k"},
      {std::regex(R"(can take a \d+ byte packet)"), "can take a # byte packet"},
      {std::regex(R"(could only receive \d+ bytes)"), "could only receive # bytes"},
      {std::regex(R"(with only [ \d]{3}\d*k free)"), "with only ####k free"},
      {std::regex(R"(had \d+k\))"), "had #k)"},
  };
  for (const auto& [pattern, replacement] : kMasks) text = std::regex_replace(text, pattern, replacement);
  return text;
}

// The NET.LOG line of a call whose fields after the time are `body`: the
// minutes end at column 63.
std::string net_log_line(const std::string& body) {
  std::string line = "MM/DD/YY hh:mm:ss " + body;
  const std::string minutes = "##.# min";
  while (line.size() + minutes.size() < 63) line += ' ';
  return line + minutes + "\r\n";
}

// The first number `pattern` finds in `text`, or -1.
long figure(const std::string& text, const char* pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? std::stol(m[1]) : -1;
}

// The masked disk figures of a network log agree with each other: the room
// the partner announced is named in kilobytes and in bytes, and the free
// space of a full disk is that of the 300 KB disk, the same in every line
// written after the log was opened.
void expect_disk_figures(const std::string& log) {
  if (log.find("Remote Disk FULL") != std::string::npos) {
    const long k = figure(log, R"(with only +(\d+)k free)");
    const long bytes = figure(log, R"(could only receive (\d+) bytes)");
    EXPECT_EQ((bytes + 1023) / 1024, k) << log;
    EXPECT_GT(k, 0) << log;
    EXPECT_LE(k, 100) << "a third of the partner's 300 KB\n" << log;
  }
  if (log.find("Local Disk FULL") != std::string::npos) {
    const long before = figure(log, R"(with only +(\d+)k free)");
    const long had = figure(log, R"(had (\d+)k\))");
    EXPECT_EQ(figure(log, R"(Free space here is: (\d+)k)"), had) << log;
    EXPECT_GE(before, had) << log;
    EXPECT_GT(had, 0) << log;
    EXPECT_LE(before, 300) << log;
  }
}

// Which of a contact record's times become the call's time stamp.
enum : unsigned { kFirst = 1, kContact = 2, kDelivery = 4, kAttempt = 8 };
constexpr int kResetFails = -100;

struct ContactChange {
  int connects = 0;
  int fails = 0;  // added, or kResetFails
  unsigned times = 0;
  uint32_t received = 0, sent = 0;
  bool pending_cleared = false;
};

// What one side's books should hold after the call.
struct SideBooks {
  const char* net_log = nullptr;        // the NET.LOG line after the time; null: no NET.LOG
  std::vector<std::string> early = {};  // network log lines written while the NET.LOG line is built
  std::vector<std::string> log = {};    // network log lines after its header; empty: nothing filed
  const char* partner_note = nullptr;   // the .LSY text; null: none
  bool log_unfiled = false;             // nothing filed; the network log (`log`) stays for the next call
  bool receives = false;                // the partner's packet is filed
  bool keeps_packet = false;            // its own packet is still outbound
  bool local_notice = false;            // LOCAL.NET holds the refused-password notice
  ContactChange contact = {};
  bool partner_lock = false;  // the partner's busy lock file is there: the call knew its partner
  // The console's last line, {NET} standing for the network folder and # for
  // the figure of a disk's free space; null: the side did not run.
  const char* ends = nullptr;
};

enum LineKind { CLEAN, NOISY_HEADERS, NO_ANSWER, BUSY };
enum SmallDisk { NO_SMALL_DISK, CALLER_SMALL_DISK, ANSWER_SMALL_DISK };

struct BooksCase {
  const char* name;
  std::vector<std::string> args = {};           // the calling relayer's, besides -T
  size_t caller_packet = 0, answer_packet = 0;  // 0: none
  const char* caller_callout = "@2 \"LINKWORD\"\r\n";
  const char* answer_callout = "@1 \"LINKWORD\"\r\n";
  LineKind line = CLEAN;
  SmallDisk small_disk = NO_SMALL_DISK;
  bool long_net_log = false;     // the caller's NET.LOG holds 20000 bytes before the call
  bool agrees_password = false;  // both CALLOUT.NET get the same new password; else neither changes
  const char* caller_says = "";  // a text on the calling relayer's console
  SideBooks caller = {}, answer = {};
};
void PrintTo(const BooksCase& c, std::ostream* os) { *os << c.name; }

const std::string kHeader = "\xfe hh:mm:ss - net37\x9f relayer.exe: (BUILD) [labnet]";
const std::vector<std::string> kCon = {"-N2", "-PCON"};
const std::vector<std::string> kPickup = {"-N2", "-PCON", "-A1"};

const BooksCase kCases[] = {
    {.name = "DeliversBothWays",
     .args = kPickup,
     .caller_packet = 3000,
     .answer_packet = 2000,
     .caller_callout = "@2\r\n",
     .answer_callout = "@1\r\n",
     .long_net_log = true,
     .agrees_password = true,
     .caller = {.net_log = "To     2, S:   3k, R:   2k, #### cps",
                .log = {"  - To:   @    2.labnet,   Sent:    3k,   Rec:    2k", "  - Duration: ##.# min",
                        "  - Instance: 1", "  - New password established", "  - @    2 can take a # byte packet.",
                        "  - Remote net version: 37", "  - Free space here is: #k"},
                .partner_note = "2",
                .receives = true,
                .contact = {1, kResetFails, kFirst | kContact | kDelivery | kAttempt, 2000, 3000, true},
                .partner_lock = true,
                .ends = "Delivered: sent 3k to @2, received 2k from @2."},
     .answer = {.net_log = "Fr     1, S:   2k, R:   3k, #### cps",
                .log = {"  - From: @    1.labnet,   Sent:    2k,   Rec:    3k",
                        "  - Connected at 'socket' CPS rate: ####", "  - Duration: ##.# min", "  - Instance: 1",
                        "  - New password established", "  - @    1 can take a # byte packet.",
                        "  - Remote net version: 37", "  - Free space here is: #k"},
                .partner_note = "1",
                .receives = true,
                .contact = {1, 0, kFirst | kContact | kDelivery | kAttempt, 3000, 2000, true},
                .partner_lock = true,
                .ends = "Delivered: sent 2k to @1, received 3k from @1."}},
    {.name = "NothingToSend",
     .args = kPickup,
     .caller = {.net_log = "To     2,        ,        ",
                .log = {"  - To:   @    2.labnet,   Sent:    0k,   Rec:    0k", "  - Duration: ##.# min",
                        "  - Instance: 1", "  - @    2 can take a # byte packet.", "  - Remote net version: 37",
                        "  - Free space here is: #k"},
                .partner_note = "2",
                .contact = {1, 0, kFirst | kContact | kDelivery | kAttempt},
                .partner_lock = true,
                .ends = "Call with @2 done: nothing to send, nothing to receive."},
     .answer = {.net_log = "Fr     1,        ,        ",
                .log = {"  - From: @    1.labnet,   Sent:    0k,   Rec:    0k", "  - Connected at 'socket'",
                        "  - Duration: ##.# min", "  - Instance: 1", "  - @    1 can take a # byte packet.",
                        "  - Remote net version: 37", "  - Free space here is: #k"},
                .partner_note = "1",
                .contact = {1, 0, kFirst | kContact | kDelivery | kAttempt},
                .partner_lock = true,
                .ends = "Call with @1 done: nothing to send, nothing to receive."}},
    {.name = "PasswordRefused",
     .args = kPickup,
     .caller_packet = 3000,
     .answer_packet = 2000,
     .caller_callout = "@2 \"GUESSEDWRONG\"\r\n",
     .answer_callout = "@1 \"THERIGHTONE\"\r\n",
     .caller_says = "Waiting for data... <HANGUP>\n",
     .caller = {.net_log = "To     2, BAD PW ,        ",
                .log = {"  - To:   @    2.labnet,   Sent:    0k,   Rec:    0k", "  - Duration: ##.# min",
                        "  - Instance: 1", "  ! Receive data failure (4): Hangup", "  ! Maybe wrong password",
                        "  - Free space here is: #k"},
                .partner_note = "2",
                .keeps_packet = true,
                .local_notice = true,
                .contact = {0, 1, kContact | kDelivery | kAttempt},
                .partner_lock = true,
                .ends = "Partner @2 refused our password: check its entry in {NET}CALLOUT.NET (and that @2 lists us); "
                        "our packet waits as {NET}Z2.net for the next call."},
     // A caller the answering side did not accept files nothing there: no
     // stranger can use up the filing names so. Its network log stays.
     .answer = {.net_log = "Fr     1, BAD PW ,        ",
                .log = {"  - From: @    1.labnet,   Sent:    0k,   Rec:    0k", "  - Connected at 'socket'",
                        "  - Duration: ##.# min", "  - Instance: 1", "  ! Send data failure (0): Didn't get there",
                        "  ! WRONG PASSWORD", "  - @    1 can take a # byte packet.", "  - Remote net version: 37",
                        "  - Free space here is: #k"},
                .log_unfiled = true,
                .keeps_packet = true,
                .contact = {0, 0, kContact | kDelivery},
                .ends = "Node @1 called with a wrong password: refused; check its entry in {NET}CALLOUT.NET."}},
    // A caller the answering side does not list at all: booked as a wrong
    // password in NET.LOG (its line has no word for it), told apart in the
    // network log and on the console.
    {.name = "UnknownNode",
     .args = kPickup,
     .caller_packet = 3000,
     .answer_packet = 2000,
     .caller_callout = "@2 \"GUESSEDWRONG\"\r\n",
     .answer_callout = "@7 \"THERIGHTONE\"\r\n",
     .caller_says = "Waiting for data... <HANGUP>\n",
     .caller = {.net_log = "To     2, BAD PW ,        ",
                .log = {"  - To:   @    2.labnet,   Sent:    0k,   Rec:    0k", "  - Duration: ##.# min",
                        "  - Instance: 1", "  ! Receive data failure (4): Hangup", "  ! Maybe wrong password",
                        "  - Free space here is: #k"},
                .partner_note = "2",
                .keeps_packet = true,
                .local_notice = true,
                .contact = {0, 1, kContact | kDelivery | kAttempt},
                .partner_lock = true,
                .ends = "Partner @2 refused our password: check its entry in {NET}CALLOUT.NET (and that @2 lists us); "
                        "our packet waits as {NET}Z2.net for the next call."},
     .answer = {.net_log = "Fr     1, BAD PW ,        ",
                .log = {"  - From: @    1.labnet,   Sent:    0k,   Rec:    0k", "  - Connected at 'socket'",
                        "  - Duration: ##.# min", "  - Instance: 1", "  ! Send data failure (0): Didn't get there",
                        "  ! Unknown node @1: not in CALLOUT.NET", "  - @    1 can take a # byte packet.",
                        "  - Remote net version: 37", "  - Free space here is: #k"},
                .log_unfiled = true,
                .keeps_packet = true,
                .contact = {0, 0, kContact | kDelivery},
                .ends = "Unknown node @1 called: it is not in {NET}CALLOUT.NET; refused (relayer-config add-partner "
                        "takes it in)."}},
    {.name = "NoiseInTheHeaders",
     .args = kPickup,
     .caller_packet = 3000,
     .answer_packet = 2000,
     .line = NOISY_HEADERS,
     .caller_says = "Sending data... Too many errors.\n",
     .caller = {.net_log = "To     2, NOISE  ,        ",
                .log = {"  - To:   @    2.labnet,   Sent:    0k,   Rec:    0k", "  - Duration: ##.# min",
                        "  - Instance: 1", "  ! Send data failure (3): Errors/Abort",
                        "  ! Receive data failure (0): Didn't get there", "  ! LINE NOISE",
                        "  - Free space here is: #k"},
                .partner_note = "2",
                .keeps_packet = true,
                .contact = {0, 1, kContact | kDelivery | kAttempt},
                .partner_lock = true,
                .ends =
                    "Line noise in the headers with @2: nothing moved; our packet waits as {NET}Z2.net for the next "
                    "call."},
     // The caller's header never came through: the answering side does not
     // know who called, so it has no NET.LOG line, no partner note and no
     // statistics to change, and files nothing.
     .answer = {.log = {"  - From: @    0.labnet,   Sent:    0k,   Rec:    0k", "  - Connected at 'socket'",
                        "  - Duration: ##.# min", "  - Instance: 1", "  ! Send data failure (0): Didn't get there",
                        "  ! Receive data failure (3): Errors/Abort", "  ! LINE NOISE", "  - Free space here is: #k"},
                .log_unfiled = true,
                .keeps_packet = true,
                .ends = "Line noise in the headers: nothing moved."}},
    {.name = "PartnerWithoutRoom",
     .args = kCon,
     .caller_packet = kBigPacket,
     .small_disk = ANSWER_SMALL_DISK,
     .caller = {.net_log = "To     2, >FULL< ,        ",
                .early = {"  ! Remote Disk FULL -  147k to send with only ####k free"},
                .log = {"  - To:   @    2.labnet,   Sent:    0k,   Rec:    0k", "  - Duration: ##.# min",
                        "  - Instance: 1", "  ! Tried send (150000 bytes)",
                        "  ! @    2 could only receive # bytes, wanted to send 150000", "  - Remote net version: 37",
                        "  - Free space here is: #k"},
                .partner_note = "2",
                .keeps_packet = true,
                .contact = {1, 0, kFirst | kContact | kDelivery | kAttempt},
                .partner_lock = true,
                .ends = "Transfer failed: @2 has no room for our 147k packet (#k free there): it waits as {NET}Z2.net; "
                        "nothing to receive."},
     .answer = {.net_log = "Fr     1,        , >FULL< ",
                .early = {"  ! Local Disk FULL -  147k to receive with only ####k free"},
                .log = {"  - From: @    1.labnet,   Sent:    0k,   Rec:    0k", "  - Connected at 'socket'",
                        "  - Duration: ##.# min", "  - Instance: 1", "  ! Tried receive (150000 bytes)",
                        "  ! DISK FULL (needed 441k, had #k)", "  - @    1 can take a # byte packet.",
                        "  - Remote net version: 37", "  - Free space here is: #k"},
                .partner_note = "1",
                .contact = {1, 0, kFirst | kContact | kDelivery | kAttempt},
                .partner_lock = true,
                .ends =
                    "Transfer failed: nothing to send; no room here for @1's 147k packet (see the free space of the "
                    "network folder): it waits there."}},
    {.name = "LocalDiskWithoutRoom",
     .args = kPickup,
     .answer_packet = kBigPacket,
     .small_disk = CALLER_SMALL_DISK,
     .caller = {.net_log = "To     2,        , >FULL< ",
                .early = {"  ! Local Disk FULL -  147k to receive with only ####k free"},
                .log = {"  - To:   @    2.labnet,   Sent:    0k,   Rec:    0k", "  - Duration: ##.# min",
                        "  - Instance: 1", "  ! Tried receive (150000 bytes)", "  ! DISK FULL (needed 441k, had #k)",
                        "  - @    2 can take a # byte packet.", "  - Remote net version: 37",
                        "  - Free space here is: #k"},
                .partner_note = "2",
                .contact = {1, 0, kFirst | kContact | kDelivery | kAttempt},
                .partner_lock = true,
                .ends =
                    "Transfer failed: nothing to send; no room here for @2's 147k packet (see the free space of the "
                    "network folder): it waits there."},
     .answer = {.net_log = "Fr     1, >FULL< ,        ",
                .early = {"  ! Remote Disk FULL -  147k to send with only ####k free"},
                .log = {"  - From: @    1.labnet,   Sent:    0k,   Rec:    0k", "  - Connected at 'socket'",
                        "  - Duration: ##.# min", "  - Instance: 1", "  ! Tried send (150000 bytes)",
                        "  ! @    1 could only receive # bytes, wanted to send 150000", "  - Remote net version: 37",
                        "  - Free space here is: #k"},
                .partner_note = "1",
                .keeps_packet = true,
                .contact = {1, 0, kFirst | kContact | kDelivery | kAttempt},
                .partner_lock = true,
                .ends = "Transfer failed: @1 has no room for our 147k packet (#k free there): it waits as {NET}Z1.net; "
                        "nothing to receive."}},
    {.name = "LineBusy",
     .args = {"-N2", "-P212-555-0002"},
     .caller_packet = 3000,
     .line = BUSY,
     .caller_says = "Dialing: 'ATDT555-0002{', 'H' to abort.\nNo connection.\n",
     .caller = {.keeps_packet = true,
                .contact = {0, 1, kAttempt},
                .partner_lock = true,
                .ends = "No connection to @2: the packet waits for the next call."},
     .answer = {}},
    {.name = "NobodyAtTheFarEnd",
     .args = kCon,
     .caller_packet = 3000,
     .line = NO_ANSWER,
     .caller_says = "Waiting for NN:... <HANGUP>\n",
     .caller = {.net_log = "To     2, NO NET ,        ",
                .log = {"  - To:   @    2.labnet,   Sent:    0k,   Rec:    0k", "  - Duration: ##.# min",
                        "  - Instance: 1", "  ! Connection failure: Connected to system",
                        "  ! Send data failure (0): Didn't get there", "  ! Receive data failure (0): Didn't get there",
                        "  - Free space here is: #k"},
                .partner_note = "2",
                .keeps_packet = true,
                .contact = {0, 1, kContact | kDelivery | kAttempt},
                .partner_lock = true,
                .ends = "Login at @2 failed (the line went before its logon prompt): the packet waits for the next "
                        "call."},
     .answer = {}},
    {.name = "NoPhoneNumber",
     .args = {"-N2"},
     .caller_packet = 3000,
     .caller_says = "\nNeed to specify system number and phone number.\n",
     .caller = {.keeps_packet = true,
                .contact = {0, 0, kAttempt},
                .ends = "No call made: give the partner's node (-N) and its phone number (-P, or -PCON on a connected "
                        "line)."},
     .answer = {}},
};

// A record for `node` with counters and times that a call can only move.
ContactEntry old_record(uint16_t node) {
  ContactEntry e;
  e.node = node;
  e.connect_count = 5;
  e.fail_count = 3;
  e.first_contact_time = 0;
  e.last_contact_time = 1000000;
  e.last_delivery_time = 1000001;
  e.last_attempt_time = 1000002;
  e.total_received = 700;
  e.total_sent = 800;
  e.pending = 1;
  return e;
}

ContactEntry changed(ContactEntry e, const ContactChange& c, int32_t t) {
  e.connect_count = static_cast<uint16_t>(e.connect_count + c.connects);
  e.fail_count = c.fails == kResetFails ? 0 : static_cast<uint16_t>(e.fail_count + c.fails);
  if (c.times & kFirst) e.first_contact_time = t;
  if (c.times & kContact) e.last_contact_time = t;
  if (c.times & kDelivery) e.last_delivery_time = t;
  if (c.times & kAttempt) e.last_attempt_time = t;
  e.total_received += c.received;
  e.total_sent += c.sent;
  if (c.pending_cleared) e.pending = 0;
  return e;
}

std::string contact_text(const ContactEntry& e) {
  char buf[200];
  snprintf(buf, sizeof buf,
           "node %u connects %u fails %u first %d contact %d delivery %d attempt %d rx %u tx %u pending %d", e.node,
           e.connect_count, e.fail_count, e.first_contact_time, e.last_contact_time, e.last_delivery_time,
           e.last_attempt_time, e.total_received, e.total_sent, e.pending);
  return buf;
}

// Old NET.LOG text of `size` bytes whose 12288th byte is the LF of a line,
// with the next line end one line further: exactly the first 12288 bytes
// are to be kept.
std::string old_net_log(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    char line[64];
    snprintf(line, sizeof line, "01/02/03 04:05:06 To   %3d, old %05d\r\n", i % 1000, i);
    text += line;
    if (text.size() < 12288 && text.size() + 2 * strlen(line) > 12288) {
      text += std::string(12288 - text.size() - 2, '-') + "\r\n";
      text += "\r\n";
    }
  }
  text.resize(size);
  return text;
}

// The refused-password notice to the operator: a 24-byte message header
// (to and from user 1 of this system's node 1, type 15) and the text; the
// time it was written is checked separately.
std::string expected_notice(const std::string& stored) {
  const std::string text = "BAD PW calling labnet @2";
  std::string h = {1, 0, 1, 0, 1, 0, 1, 0, 15, 0, 0, 0, 0, 0};
  h += stored.size() >= 18 ? stored.substr(14, 4) : std::string(4, '?');
  h += {static_cast<char>(text.size()), 0, 0, 0, 0, 0};
  return h + text;
}

uint32_t u32_at(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// The password of a CALLOUT.NET text's first entry; "" when it has none.
std::string password_in(const std::string& callout) {
  const size_t open = callout.find('"');
  if (open == std::string::npos) return "";
  return callout.substr(open + 1, callout.find('"', open + 1) - open - 1);
}

class Books : public ::testing::TestWithParam<BooksCase> {
 protected:
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  std::string mounted;  // the small disk's mount point, when one is mounted

  void TearDown() override {
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
  }

  // Puts a system's network folder on a disk of 300 KB; 0, or why not.
  int small_disk(const LabSystem& s) {
    const std::string net = s.networks[0].dir;
    if (mount("tmpfs", net.c_str(), "tmpfs", 0, "size=300k") != 0) return errno;
    mounted = net;
    return 0;
  }

  // A system's files before the call: its callout entry for the partner,
  // contact records, minutes so far, and its packet for the partner if any.
  void prepare(const LabSystem& s, const LabSystem& partner, const char* callout, const std::string& packet) {
    write_file(callout_path(s), callout);
    write_contacts(s, {old_record(9), old_record(partner.node)});
    LabSystem with_minutes = s;
    with_minutes.call_minutes = kMinutesBefore;
    write_file(s.data_dir + "STATUS.DAT", status_bytes(with_minutes));
    if (!packet.empty()) write_file(s.networks[0].dir + "Z" + std::to_string(partner.node) + ".net", packet);
  }

  // One system's books after the call; `e` says what they should hold.
  void check_side(bool calling, const SideBooks& e, const std::string& report) {
    SCOPED_TRACE(calling ? "calling side" : "answering side");
    const LabSystem& s = calling ? pair.caller : pair.answer;
    const LabSystem& partner = calling ? pair.answer : pair.caller;
    check_net_log(s, e, calling ? net_log_before : "", report);
    std::vector<std::string> names = check_filed(e, s.networks[0].dir, calling ? answer_packet : caller_packet, report);
    const std::string outbound = "Z" + std::to_string(partner.node) + ".net";
    if (e.keeps_packet) {
      names.push_back(outbound);
      EXPECT_TRUE(file_text(s.networks[0].dir + outbound) == (calling ? caller_packet : answer_packet))
          << "the unsent packet is kept whole";
    }
    if (e.local_notice) {
      names.push_back("LOCAL.NET");
      check_notice(file_text(s.networks[0].dir + "LOCAL.NET"));
    }
    if (e.partner_lock) names.push_back("relayer-busy." + std::to_string(partner.node) + ".lock");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(folder_names(s.networks[0].dir), names) << report;

    const BooksCase& c = GetParam();
    if (!c.agrees_password) {
      EXPECT_EQ(file_text(callout_path(s)), calling ? c.caller_callout : c.answer_callout);
    }
    const std::vector<ContactEntry> contacts = read_contacts(s);
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contact_text(contacts[0]), contact_text(old_record(9))) << "another partner's record";
    EXPECT_EQ(contact_text(contacts[1]),
              contact_text(changed(old_record(partner.node), e.contact, calling ? kCallerTime : kAnswerTime)));
    EXPECT_EQ(status_call_minutes(s), kMinutesBefore) << "a call under a minute adds none";
  }

  // The console's last line: what happened, and what to do about it.
  void check_end(bool calling, const SideBooks& e, const std::string& console, const std::string& report) const {
    SCOPED_TRACE(calling ? "calling side" : "answering side");
    ASSERT_NE(e.ends, nullptr) << "every side that ran has an end line to check";
    std::string expected = e.ends;
    const std::string net = (calling ? pair.caller : pair.answer).networks[0].dir;
    for (size_t at = expected.find("{NET}"); at != std::string::npos; at = expected.find("{NET}", at))
      expected.replace(at, 5, net);
    std::string text = console;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string last =
        std::regex_replace(text.substr(text.rfind('\n') + 1), std::regex(R"(\(\d+k free there\))"), "(#k free there)");
    EXPECT_EQ(last, expected) << report;
  }

  // NET.LOG: the new line on top of what was there, cut after the last line
  // end within 12288 bytes; or no NET.LOG at all.
  static void check_net_log(const LabSystem& s, const SideBooks& e, const std::string& before,
                            const std::string& report) {
    if (!e.net_log) {
      EXPECT_EQ(folder_names(s.log_dir), std::vector<std::string>{});
      return;
    }
    EXPECT_EQ(folder_names(s.log_dir), std::vector<std::string>{"NET.LOG"});
    const std::string text = file_text(s.log_dir + "NET.LOG");
    const std::string line = text.substr(0, text.find("\r\n") + 2);
    EXPECT_EQ(masked(line), net_log_line(e.net_log)) << line << report;
    EXPECT_EQ(line.find(" min\r\n"), 59u) << "the minutes end at column 63: " << line;
    const std::string kept = before.substr(0, before.rfind('\n', 12287) + 1);
    EXPECT_TRUE(text.substr(line.size()) == kept)
        << text.size() - line.size() << " old bytes kept, " << kept.size() << " expected";
  }

  // The filed packet with the network log and the partner note beside it,
  // or nothing filed. The names of the folder's files it accounts for.
  static std::vector<std::string> check_filed(const SideBooks& e, const std::string& net,
                                              const std::string& partner_packet, const std::string& report) {
    std::vector<std::string> names = {"CALLOUT.NET", "CONTACT.NET"};
    const std::vector<FiledPacket> filed = filed_packets(net);
    std::string log;
    for (const std::string& l : e.early) log += l + "\r\n";
    if (e.net_log) log += "\r\n=" + net_log_line(e.net_log);
    log += "\n" + kHeader + "\r\n";
    for (const std::string& l : e.log) log += l + "\r\n";
    if (e.log.empty() || e.log_unfiled) {
      EXPECT_EQ(filed.size(), 0u) << report;
      if (e.log_unfiled) {
        names.push_back("NETL001.LOG");
        const std::string kept = file_text(net + "NETL001.LOG");
        EXPECT_EQ(masked(kept), log) << report;
        expect_disk_figures(kept);
      }
      return names;
    }
    if (filed.size() != 1) {
      ADD_FAILURE() << filed.size() << " packets filed\n" << report;
      return names;
    }
    const FiledPacket& p = filed[0];
    EXPECT_EQ(p.name, "P1-0-1.net");
    names.insert(names.end(), {p.name, "P1-0-1.LOG"});
    if (e.partner_note) names.push_back("P1-0-1.LSY");
    EXPECT_TRUE(p.packet == (e.receives ? partner_packet : "")) << p.packet.size() << " bytes filed\n" << report;
    EXPECT_EQ(masked(p.log), log) << report;
    expect_disk_figures(p.log);
    EXPECT_EQ(p.has_partner, e.partner_note != nullptr);
    if (e.partner_note) {
      EXPECT_EQ(p.partner, e.partner_note);
    }
    return names;
  }

  // The refused-password notice, written during the call.
  void check_notice(const std::string& notice) const {
    EXPECT_EQ(notice, expected_notice(notice));
    if (notice.size() < 18) return;
    const uint32_t sent = u32_at(notice, 14);
    EXPECT_GE(sent, started);
    EXPECT_LE(sent, static_cast<uint32_t>(time(nullptr)));
  }

  std::string caller_packet, answer_packet, net_log_before;
  uint32_t started = 0;
};

TEST_P(Books, EveryFileTheCallLeaves) {
  const BooksCase& c = GetParam();
  if (c.small_disk != NO_SMALL_DISK) {
    const int err = small_disk(c.small_disk == CALLER_SMALL_DISK ? pair.caller : pair.answer);
    if (err == EPERM || err == EACCES) GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
    ASSERT_EQ(err, 0) << "mounting a small tmpfs: " << strerror(err);
  }
  caller_packet = pattern_text(c.caller_packet, 1);
  answer_packet = pattern_text(c.answer_packet, 2);
  prepare(pair.caller, pair.answer, c.caller_callout, caller_packet);
  prepare(pair.answer, pair.caller, c.answer_callout, answer_packet);
  if (c.long_net_log) {
    net_log_before = old_net_log(20000);
    write_file(pair.caller.log_dir + "NET.LOG", net_log_before);
  }

  LabCallSettings s;
  s.relayer = RELAYER_BIN;
  s.caller_dir = pair.caller.root;
  s.answer_dir = pair.answer.root;
  s.caller_args = c.args;
  s.caller_args.push_back("-T" + std::to_string(kCallerTime));
  s.door.args = {"-T" + std::to_string(kAnswerTime)};
  s.line.bit_rate = 115200;
  if (c.line == NOISY_HEADERS) {
    // The login's hundred bytes go through; the headers that follow do not.
    s.line.errors_after_bytes = 100;
    s.line.error_rate = 0.05;
    s.line.seed = 3;
  }
  s.no_answer = c.line == NO_ANSWER;
  if (c.line == BUSY) {
    s.use_modem = true;
    s.modem.book = {{"555-0002", "BUSY"}};
    s.modem.answer_delay = 0.1;
  }
  s.timeout = 60;
  started = static_cast<uint32_t>(time(nullptr));
  const LabCallResult r = lab_call(s);
  ASSERT_EQ(r.error, "");
  const std::string report = lab_call_report(r);
  EXPECT_EQ(r.caller.exit_code, 0) << report;
  // A partner that refuses our header acknowledges it and hangs up at once;
  // when both arrive together the caller sees the hang-up already at the end
  // of its send phase, and its books say so.
  SideBooks caller = c.caller;
  const bool early_hangup = r.caller.output.find("Sending data... Sent.\n<HANGUP>\n") != std::string::npos &&
                            c.caller_says == std::string("Waiting for data... <HANGUP>\n");
  if (early_hangup) {
    auto at = std::find(caller.log.begin(), caller.log.end(), "  ! Receive data failure (4): Hangup");
    ASSERT_NE(at, caller.log.end()) << report;
    at = caller.log.erase(at);
    caller.log.insert(at, {"  ! Send data failure (4): Hangup", "  ! Receive data failure (0): Didn't get there"});
  } else {
    EXPECT_NE(r.caller.output.find(c.caller_says), std::string::npos) << report;
  }
  const bool answered = !c.answer.log.empty();
  EXPECT_EQ(r.door.started, answered) << report;
  if (answered) {
    EXPECT_EQ(r.door.answer.exit_code, 0) << report;
  }

  check_side(true, caller, report);
  check_side(false, c.answer, report);
  check_end(true, caller, r.caller.output, report);
  if (answered) check_end(false, c.answer, r.door.answer.output, report);
  if (c.agrees_password) {
    const std::string agreed = password_in(file_text(callout_path(pair.caller)));
    EXPECT_EQ(agreed.size(), 15u);
    EXPECT_EQ(agreed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << agreed;
    EXPECT_EQ(password_in(file_text(callout_path(pair.answer))), agreed);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, Books, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BooksCase>& i) { return i.param.name; });

// ---- Eight lines of one system calling at the same moment ----------------

constexpr int kLines = 8;

// Runs the calls at once, each in a process of its own as on a multi-line
// system; one failure text per call that did not go through.
std::vector<std::string> run_at_once(const std::vector<LabCallSettings>& calls, const std::string& dir) {
  std::vector<pid_t> pids;
  for (size_t i = 0; i < calls.size(); ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const LabCallResult r = lab_call(calls[i]);
      const bool ok = r.error.empty() && r.caller.exit_code == 0 && r.door.started && r.door.answer.exit_code == 0;
      if (!ok) write_file(dir + "report-" + std::to_string(i), lab_call_report(r));
      _exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  std::vector<std::string> failures;
  for (size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    if (pids[i] < 0 || waitpid(pids[i], &status, 0) != pids[i] || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      failures.push_back("call " + std::to_string(i) + ":\n" + file_text(dir + "report-" + std::to_string(i)));
  }
  return failures;
}

// What one system's books must add up to after all the calls.
struct SystemBooks {
  int minutes = kMinutesBefore;
  std::multiset<std::string> net_log_lines;  // masked
  std::vector<ContactEntry> contacts;
  // Per filed packet: its bytes, the partner note and the instance whose
  // network log lies beside it.
  std::multiset<std::tuple<std::string, std::string, int>> filed;
  std::vector<uint16_t> partners;  // each has its busy lock file in the network folder
};

void expect_books(const char* who, const LabSystem& s, const SystemBooks& e) {
  SCOPED_TRACE(who);
  EXPECT_EQ(status_call_minutes(s), e.minutes);

  std::multiset<std::string> lines;
  const std::string net_log = file_text(s.log_dir + "NET.LOG");
  for (size_t at = 0, end; (end = net_log.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.insert(masked(net_log.substr(at, end + 2 - at)));
  EXPECT_EQ(lines, e.net_log_lines);

  const std::vector<ContactEntry> contacts = read_contacts(s);
  ASSERT_EQ(contacts.size(), e.contacts.size());
  for (size_t i = 0; i < contacts.size(); ++i) EXPECT_EQ(contact_text(contacts[i]), contact_text(e.contacts[i]));

  std::multiset<std::tuple<std::string, std::string, int>> filed;
  std::set<std::string> names = {"CALLOUT.NET", "CONTACT.NET"};
  static const std::regex kInstance("  - Instance: (\\d+)\r\n");
  for (const FiledPacket& p : filed_packets(s.networks[0].dir)) {
    std::smatch m;
    const int instance = std::regex_search(p.log, m, kInstance) ? std::stoi(m[1]) : -1;
    filed.insert({p.packet, p.partner, instance});
    const std::string base = p.name.substr(0, p.name.size() - 4);
    names.insert({p.name, base + ".LOG", base + ".LSY"});
  }
  EXPECT_TRUE(filed == e.filed) << filed.size() << " packets filed, " << e.filed.size() << " expected";
  for (uint16_t node : e.partners) names.insert("relayer-busy." + std::to_string(node) + ".lock");
  // Nothing else: no outbound packet, reserved name or open network log left.
  const std::vector<std::string> all = folder_names(s.networks[0].dir);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), names);
}

// The record of `node` after `calls` calls that each made `change`.
ContactEntry after_calls(uint16_t node, int calls, const ContactChange& change, int32_t t) {
  ContactEntry e = old_record(node);
  for (int i = 0; i < calls; ++i) e = changed(e, change, t);
  return e;
}

// The masked NET.LOG line of a call that moved `sent` and `received` bytes.
std::string transfer_line(const char* dir_node, size_t sent, size_t received) {
  char body[80];
  if (sent || received)
    snprintf(body, sizeof body, "%s, S:%4zuk, R:%4zuk, #### cps", dir_node, (sent + 1023) / 1024,
             (received + 1023) / 1024);
  else
    snprintf(body, sizeof body, "%s,        ,        ", dir_node);
  return net_log_line(body);
}

class EightLines : public ::testing::Test {
 protected:
  TempDir dir;
  LabSystem caller = lab_system(dir / "caller/", 1);
  std::vector<LabSystem> answers;

  // The caller and `count` answering systems (nodes 2, 3, ...), each side
  // with a password in common and contact records for its partners.
  void make_systems(int count) {
    std::vector<ContactEntry> records;
    std::string callout;
    for (int i = 0; i < count; ++i) {
      const uint16_t node = static_cast<uint16_t>(2 + i);
      answers.push_back(lab_system(dir / ("answer" + std::to_string(node) + "/"), node));
      records.push_back(old_record(node));
      callout += "@" + std::to_string(node) + " \"LINKWORD\"\r\n";
    }
    for (LabSystem* sys : all_systems()) {
      sys->call_minutes = kMinutesBefore;
      write_system(*sys);
    }
    write_file(callout_path(caller), callout);
    write_contacts(caller, records);
    for (const LabSystem& a : answers) {
      write_file(callout_path(a), "@1 \"LINKWORD\"\r\n");
      write_contacts(a, {old_record(1)});
    }
  }
  std::vector<LabSystem*> all_systems() {
    std::vector<LabSystem*> out = {&caller};
    for (LabSystem& a : answers) out.push_back(&a);
    return out;
  }
  // Line `instance` of the caller calling `to`, the answering relayer on
  // line `answer_instance` of its system (0: a system with one line).
  LabCallSettings call_on_line(int instance, const LabSystem& to, int answer_instance) {
    LabCallSettings s;
    s.relayer = RELAYER_BIN;
    s.caller_dir = caller.root;
    s.answer_dir = to.root;
    s.caller_args = {"-N" + std::to_string(to.node), "-PCON", "-A1", "-T" + std::to_string(kCallerTime)};
    s.caller_env = {{"QUOR_INSTANCE", std::to_string(instance)}};
    s.door.args = {"-T" + std::to_string(kAnswerTime)};
    if (answer_instance) s.door.env = {{"QUOR_INSTANCE", std::to_string(answer_instance)}};
    s.line.bit_rate = 115200;
    s.timeout = 120;
    return s;
  }

  // Eight lines call eight systems at once, a packet each way on each call;
  // `rounds` times, at `bit_rate` with packets of about `size` bytes.
  void eight_systems_at_once(int rounds, uint32_t bit_rate, size_t size, int minutes_per_call) {
    make_systems(kLines);
    // Each partner's packets have sizes and bytes of their own.
    auto out_size = [size](uint16_t node) { return size + 10 * node; };
    auto in_size = [size](uint16_t node) { return size - 1000 + 10 * node; };
    SystemBooks caller_books;
    std::vector<SystemBooks> answer_books(kLines);
    caller_books.minutes += rounds * kLines * minutes_per_call;
    for (int i = 0; i < kLines; ++i) {
      const uint16_t node = answers[i].node;
      const uint32_t out = static_cast<uint32_t>(out_size(node)), in = static_cast<uint32_t>(in_size(node));
      const unsigned all_times = kFirst | kContact | kDelivery | kAttempt;
      // A delivery on a call this side placed clears its failures.
      caller_books.contacts.push_back(
          after_calls(node, rounds, {1, kResetFails, all_times, in, out, true}, kCallerTime));
      answer_books[i].contacts = {after_calls(1, rounds, {1, 0, all_times, out, in, true}, kAnswerTime)};
      caller_books.partners.push_back(node);
      answer_books[i].partners = {1};
      answer_books[i].minutes += rounds * minutes_per_call;
      char to[16];
      snprintf(to, sizeof to, "To %5u", node);
      for (int round = 0; round < rounds; ++round) {
        caller_books.net_log_lines.insert(transfer_line(to, out, in));
        answer_books[i].net_log_lines.insert(transfer_line("Fr     1", in, out));
      }
    }
    for (int round = 0; round < rounds; ++round) {
      std::vector<LabCallSettings> calls;
      for (int i = 0; i < kLines; ++i) {
        const LabSystem& a = answers[i];
        const std::string out = pattern_text(out_size(a.node), 100 * round + a.node);
        const std::string in = pattern_text(in_size(a.node), 1000 + 100 * round + a.node);
        write_file(caller.networks[0].dir + "Z" + std::to_string(a.node) + ".net", out);
        write_file(a.networks[0].dir + "Z1.net", in);
        caller_books.filed.insert({in, std::to_string(a.node), i + 1});
        answer_books[i].filed.insert({out, "1", 1});
        calls.push_back(call_on_line(i + 1, a, 0));
        calls.back().line.bit_rate = bit_rate;
      }
      const std::vector<std::string> failures = run_at_once(calls, dir.path);
      for (const std::string& f : failures) ADD_FAILURE() << "round " << round << ", " << f;
    }
    expect_books("calling system", caller, caller_books);
    for (int i = 0; i < kLines; ++i) expect_books(answers[i].root.c_str(), answers[i], answer_books[i]);
  }
};

TEST_F(EightLines, CallEightSystemsAtOnce) { eight_systems_at_once(3, 115200, 3000, 0); }

// Calls of a little over a minute each, so that every line adds a minute:
// slow (the suite's name puts it in the slow tier).
using EightLinesSlow = EightLines;
TEST_F(EightLinesSlow, LongCallsAddAMinuteEach) { eight_systems_at_once(1, 9600, 31000, 1); }

// Eight systems call eight lines of one system at once, all sharing that
// system's files; nothing to send, so every call is the same. (Eight lines
// calling one partner at once are what the partner's busy lock refuses: one
// call per partner, see runs_meet_test.)
TEST_F(EightLines, EightSystemsCallEightLinesOfOneSystem) {
  constexpr int kRounds = 3;
  make_systems(kLines);  // node 1 lists nodes 2 to 9, each of them node 1
  const LabSystem& shared = caller;
  SystemBooks shared_books;
  std::vector<SystemBooks> books(kLines);
  const ContactChange change = {1, 0, kFirst | kContact | kDelivery | kAttempt};
  for (int i = 0; i < kLines; ++i) {
    const uint16_t node = answers[i].node;
    shared_books.contacts.push_back(after_calls(node, kRounds, change, kAnswerTime));
    shared_books.partners.push_back(node);
    books[i].contacts = {after_calls(1, kRounds, change, kCallerTime)};
    books[i].partners = {1};
  }
  for (int round = 0; round < kRounds; ++round) {
    std::vector<LabCallSettings> calls;
    for (int i = 0; i < kLines; ++i) {
      const uint16_t node = answers[i].node;
      LabCallSettings s;
      s.relayer = RELAYER_BIN;
      s.caller_dir = answers[i].root;
      s.answer_dir = shared.root;
      s.caller_args = {"-N1", "-PCON", "-A1", "-T" + std::to_string(kCallerTime)};
      s.door.args = {"-T" + std::to_string(kAnswerTime)};
      s.door.env = {{"QUOR_INSTANCE", std::to_string(i + 1)}};
      s.line.bit_rate = 115200;
      s.timeout = 120;
      calls.push_back(s);
      char from[16];
      snprintf(from, sizeof from, "Fr %5u", node);
      shared_books.net_log_lines.insert(transfer_line(from, 0, 0));
      shared_books.filed.insert({"", std::to_string(node), i + 1});
      books[i].net_log_lines.insert(transfer_line("To     1", 0, 0));
      books[i].filed.insert({"", "1", 1});
    }
    for (const std::string& f : run_at_once(calls, dir.path)) ADD_FAILURE() << "round " << round << ", " << f;
  }
  expect_books("system called on eight lines", shared, shared_books);
  for (int i = 0; i < kLines; ++i) expect_books(answers[i].root.c_str(), answers[i], books[i]);
}

}  // namespace
