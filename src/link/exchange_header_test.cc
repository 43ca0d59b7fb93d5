#include "link/exchange_header.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "line/block_layer.h"
#include "netfiles/network_table.h"
#include "os/console.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/line/test_line.h"
#include "support/os/line_pump.h"
#include "support/os/test_support.h"

namespace {

// ---- Header text -----------------------------------------------------------

std::string block_text(const uint8_t* block) {
  const char* text = reinterpret_cast<const char*>(block);
  return std::string(text, strnlen(text, kHeaderSize));
}

std::vector<uint8_t> block_of(const std::string& text) {
  std::vector<uint8_t> b(kHeaderSize, 0);
  memcpy(b.data(), text.data(), text.size() < kHeaderSize ? text.size() : kHeaderSize);
  return b;
}

ExchangeHeader header(uint16_t node, int32_t pickup, int32_t figure, uint32_t flags, int32_t size, const char* password,
                      int32_t free_space, int32_t version, const char* net) {
  ExchangeHeader h;
  h.node = node;
  h.pickup = pickup;
  h.figure = figure;
  h.flags = flags;
  h.size = size;
  h.password = password;
  h.has_free_space = (flags & PROTO_FREE_SPACE) != 0;
  h.free_space = free_space;
  h.version = version;
  h.net_name = net;
  return h;
}

void expect_same(const ExchangeHeader& got, const ExchangeHeader& want) {
  EXPECT_EQ(got.node, want.node);
  EXPECT_EQ(got.pickup, want.pickup);
  EXPECT_EQ(got.figure, want.figure);
  EXPECT_EQ(got.flags, want.flags);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.password, want.password);
  EXPECT_EQ(got.has_free_space, want.has_free_space);
  EXPECT_EQ(got.free_space, want.free_space);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.net_name, want.net_name);
}

struct TextCase {
  const char* name;
  ExchangeHeader fields;
  const char* text;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class HeaderText : public testing::TestWithParam<TextCase> {};

TEST_P(HeaderText, EncodesAndDecodesEveryField) {
  const TextCase& c = GetParam();
  uint8_t block[kHeaderSize];
  memset(block, 0xEE, sizeof block);
  encode_exchange_header(c.fields, block);
  EXPECT_EQ(block_text(block), c.text);
  for (size_t i = strlen(c.text); i < kHeaderSize; ++i) ASSERT_EQ(block[i], 0) << i;
  // The partner reads it back; our own flags hold every bit.
  expect_same(decode_exchange_header(block, 7), c.fields);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderText,
    testing::Values(
        TextCase{"WithFreeSpace", header(2, 1, 150, 7, 1000, "SECRET", 12345, 37, "labnet"),
                 "2 1 150 7 1000 SECRET 12345 37 labnet"},
        TextCase{"WithoutFreeSpace", header(12, 0, 0, 5, 0, "NONE", 0, 0, "QUORnet"), "12 0 0 5 0 NONE QUORnet"},
        TextCase{"HighNodeGoesOutSigned", header(40000, 0, -250, 2, 7, "P", 0, 37, "n"), "-25536 0 -250 2 7 P 0 37 n"},
        TextCase{"LargestNumbers", header(65535, 1, 32767, 0xFFFFFFFFu, INT32_MAX, "X", INT32_MAX, 37, "net"),
                 "-1 1 32767 4294967295 2147483647 X 2147483647 37 net"}),
    [](const testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

TEST(HeaderText, FieldsThatDoNotFitAreCutInsideTheBlock) {
  std::string long_name(200, 'n');
  uint8_t block[kHeaderSize + 8];
  memset(block, 0xEE, sizeof block);
  encode_exchange_header(header(1, 0, 0, 2, 0, "NONE", 5, 37, long_name.c_str()), block);
  EXPECT_EQ(block_text(block).size(), kHeaderSize - 1);
  for (size_t i = kHeaderSize; i < sizeof block; ++i) EXPECT_EQ(block[i], 0xEE);
}

TEST(HeaderText, PartnerWithoutFreeSpaceBitSendsNameInField6) {
  // Partner flags 1, ours 7: no bit 2 in common, so field 6 is the name.
  ExchangeHeader h = decode_exchange_header(block_of("5 1 0 1 300 PW labnet").data(), 7);
  EXPECT_FALSE(h.has_free_space);
  EXPECT_EQ(h.net_name, "labnet");
  EXPECT_EQ(h.free_space, 0);
  // Our side without the bit reads a partner's field 6 as the name as well.
  h = decode_exchange_header(block_of("5 1 0 7 300 PW 99 37 labnet").data(), 1);
  EXPECT_EQ(h.net_name, "99");
}

struct HostileCase {
  const char* name;
  std::string text;  // up to 128 bytes; a full 128 leaves no NUL
  uint16_t node;
  int32_t pickup, figure;
  uint32_t flags;
  int32_t size;
  size_t password_length;
  int32_t free_space, version;
  size_t name_length;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileHeader : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileHeader, NumbersThatDoNotFitReadAsZero) {
  const HostileCase& c = GetParam();
  ASSERT_LE(c.text.size(), kHeaderSize);
  // The block sits inside a larger buffer whose next bytes are not text.
  std::vector<uint8_t> buffer(kHeaderSize + 16, 'Z');
  memcpy(buffer.data(), c.text.data(), c.text.size());
  if (c.text.size() < kHeaderSize) memset(buffer.data() + c.text.size(), 0, kHeaderSize - c.text.size());
  ExchangeHeader h = decode_exchange_header(buffer.data(), 7);
  EXPECT_EQ(h.node, c.node);
  EXPECT_EQ(h.pickup, c.pickup);
  EXPECT_EQ(h.figure, c.figure);
  EXPECT_EQ(h.flags, c.flags);
  EXPECT_EQ(h.size, c.size);
  EXPECT_EQ(h.password.size(), c.password_length);
  EXPECT_EQ(h.free_space, c.free_space);
  EXPECT_EQ(h.version, c.version);
  EXPECT_EQ(h.net_name.size(), c.name_length);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileHeader,
    testing::Values(
        HostileCase{"Empty", "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        // 128 digits, no space, no NUL: one field, far too large for a node.
        HostileCase{"NoNulNoSpace", std::string(128, '9'), 0, 0, 0, 0, 0, 0, 0, 0, 0},
        // Each number as written when it fits its field (the node signed or
        // not), else 0; never what it would wrap to.
        HostileCase{"NegativeAndHuge", "-5 -1 -99999999999 4294967295 -2147483649 pw -7 65537 net", 65531, -1, 0,
                    0xFFFFFFFFu, 0, 2, -7, 65537, 3},
        // Flags of -1 are none, so field 6 is the name.
        HostileCase{"JustOutside", "65536 2147483648 -2147483649 -1 4294967297 pw 2147483648 -2147483649 net", 0, 0, 0,
                    0, 0, 2, 0, 0, 10},
        HostileCase{"JustInside", "-32768 2147483647 -2147483648 4294967295 2147483647 pw -2147483648 65535 net", 32768,
                    INT32_MAX, INT32_MIN, 0xFFFFFFFFu, INT32_MAX, 2, INT32_MIN, 65535, 3},
        HostileCase{"UnsignedNode", "65535 +1 0 7 0007 pw 1 37 n", 65535, 1, 0, 7, 7, 2, 1, 37, 1},
        HostileCase{"ManyFields", "1 2 3 7 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26", 1, 2, 3, 7, 5,
                    1, 7, 8, 1},
        HostileCase{"EmptyFields", "3  0 7", 3, 0, 0, 7, 0, 0, 0, 0, 0},
        HostileCase{"LongPasswordAndName", "1 1 0 7 10 " + std::string(40, 'P') + " 1 37 " + std::string(71, 'N'), 1, 1,
                    0, 7, 10, 40, 1, 37, 71},
        HostileCase{"NonDigits", "abc 1x -+3 0x10 12e3 pw", 0, 1, 0, 0, 12, 2, 0, 0, 0}),
    [](const testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.name); });

TEST(HeaderNumbers, FigureIsTruncatedAndHeldTo16Bits) {
  struct {
    float value;
    int16_t figure;
  } cases[] = {{1.5f, 150}, {-0.019f, -1}, {0.0f, 0}, {327.67f, 32767}, {1000.0f, 32767}, {-1e30f, -32768}};
  for (const auto& c : cases) EXPECT_EQ(header_figure(c.value), c.figure) << c.value;
}

TEST(HeaderNumbers, ClampAndKilobytes) {
  EXPECT_EQ(clamp_to_int32(3e12), INT32_MAX);
  EXPECT_EQ(clamp_to_int32(-3e12), INT32_MIN);
  EXPECT_EQ(clamp_to_int32(-2.9), -2);
  EXPECT_EQ(clamp_to_int32(std::nan("")), 0);
  struct {
    int64_t bytes;
    long kb;
  } cases[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {INT32_MAX, 2097152}, {int64_t{1} << 40, 1L << 30}};
  for (const auto& c : cases) EXPECT_EQ(kilobytes_up(c.bytes), c.kb) << c.bytes;
}

// ---- Call state: own header, applying the partner's, passwords --------------

// A system with networks under a temporary folder, each with a callout list.
class LinkState : public testing::Test {
 protected:
  TempDir dir;
  TestLine line;  // a refusal hangs this up
  std::string console;
  void SetUp() override {
    line.open_port();
    networks = {};
    console_capture = &console;
  }
  void TearDown() override { console_capture = nullptr; }
  void add_network(const std::string& name, uint16_t node, const std::string& callouts) {
    NetworkEntry e;
    e.name = name;
    e.dir = dir.path + name + "/";
    e.node = node;
    make_dirs(e.dir);
    write_file(e.dir + "CALLOUT.NET", callouts);
    networks.entries.push_back(e);
    select_network(0);
  }
};

TEST_F(LinkState, OwnHeaderTakesTheCallAndTheNetwork) {
  add_network("labnet", 7, "");
  call.pickup_requested = 1;
  call.c_switch_value = 2.5f;
  call.protocol_flags = 7;
  call.send_size = 4000;
  ExchangeHeader h = own_exchange_header();
  EXPECT_EQ(h.node, 7);
  EXPECT_EQ(h.pickup, 1);
  EXPECT_EQ(h.figure, 250);
  EXPECT_EQ(h.size, 4000);
  EXPECT_EQ(h.password, "NONE");
  EXPECT_TRUE(h.has_free_space);
  EXPECT_EQ(h.version, 37);
  EXPECT_GE(h.free_space, 0);
  EXPECT_EQ(h.net_name, "labnet");
  call.link_password = "ABC";
  call.protocol_flags = 1;
  h = own_exchange_header();
  EXPECT_EQ(h.password, "ABC");
  EXPECT_FALSE(h.has_free_space);
}

struct PasswordCase {
  const char* name;
  bool answering;
  const char* ours;
  std::string sent;
  bool accepted;
  const char* after;  // link_password afterwards; nullptr: 15 new capital letters
  uint16_t new_state;
};
void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class PasswordCheck : public LinkState, public testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordCheck, FollowsTheLinkRules) {
  const PasswordCase& c = GetParam();
  call.calling_out = c.answering ? 0 : 1;
  call.link_password = c.ours;
  call.c_switch_value = 1.5f;
  EXPECT_EQ(check_link_password(c.sent), c.accepted ? 1 : 0);
  EXPECT_EQ(call.new_password_state, c.new_state);
  EXPECT_EQ(call.bad_password, c.accepted ? 0 : 1);
  EXPECT_EQ(call.carrier_lost, c.accepted ? 0 : 1);
  EXPECT_EQ(console, c.accepted ? "" : "Wrong password.\n");
  EXPECT_EQ(call.c_switch_value, c.accepted ? 1.5f : 0.0f);
  if (c.after) {
    EXPECT_EQ(call.link_password, c.after);
  } else {
    ASSERT_EQ(call.link_password.size(), 15u);
    for (char ch : call.link_password) EXPECT_TRUE(ch >= 'A' && ch <= 'Z') << call.link_password;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordCheck,
    testing::Values(PasswordCase{"SameOnBothSides", true, "ZYXWV", "ZYXWV", true, "ZYXWV", 0},
                    PasswordCase{"SameOnCaller", false, "ZYXWV", "ZYXWV", true, "ZYXWV", 0},
                    PasswordCase{"NewLinkAnswerMakesOne", true, "", "NONE", true, nullptr, 1},
                    PasswordCase{"CallerAdoptsPartners", false, "", "QWERTYUIOPASDFG", true, "QWERTYUIOPASDFG", 1},
                    PasswordCase{"CallerAdoptsFirst19", false, "", std::string(40, 'K'), true, "KKKKKKKKKKKKKKKKKKK",
                                 1},
                    PasswordCase{"CallerRefusesUnstorable", false, "", "AB\"@5^\"", false, "", 0},
                    PasswordCase{"CallerRefusesControlBytes", false, "", "AB\rC", false, "", 0},
                    PasswordCase{"AnswerWithoutEntryKeepsStartupPassword", true, "RANDOMSTARTUPPW", "NONE", false,
                                 "RANDOMSTARTUPPW", 0},
                    PasswordCase{"AnswerNeverAdopts", true, "", "GUESS", false, "", 0},
                    PasswordCase{"CaseMatters", true, "Secret", "SECRET", false, "Secret", 0},
                    PasswordCase{"CallerWithPasswordRefusesOther", false, "MINE", "THEIRS", false, "MINE", 0}),
    [](const testing::TestParamInfo<PasswordCase>& i) { return std::string(i.param.name); });

TEST_F(LinkState, CallerTakesCommonFlagsCapacityPickupAndSize) {
  add_network("labnet", 1, "@2\r\n");
  call.calling_out = 1;
  call.partner_node = 2;
  call.protocol_flags = 7;
  call.pickup_requested = 1;
  call.link_password = "PW";
  apply_exchange_header(decode_exchange_header(block_of("2 1 0 3 5000 PW 100 37 labnet").data(), 7));
  EXPECT_EQ(call.protocol_flags, 3u);
  EXPECT_EQ(call.partner_capacity, 102400);
  EXPECT_EQ(call.partner_version, 37);
  EXPECT_EQ(call.pickup_requested, 1);
  EXPECT_EQ(call.receive_size, 5000);
  EXPECT_EQ(call.carrier_lost, 0);
  EXPECT_EQ(console, "");
}

// A caller receives only what it asked for and the partner agreed to send:
// without both, the size the partner announces is not taken.
struct NoPickupCase {
  const char* name;
  int caller_asks;   // the caller's pickup_requested before the header
  const char* text;  // the partner's header, announcing 5000 bytes
};
void PrintTo(const NoPickupCase& c, std::ostream* os) { *os << c.name; }

class CallerWithoutPickup : public LinkState, public testing::WithParamInterface<NoPickupCase> {};

TEST_P(CallerWithoutPickup, ReceivesNothing) {
  const NoPickupCase& c = GetParam();
  add_network("labnet", 1, "");
  call.calling_out = 1;
  call.partner_node = 2;
  call.protocol_flags = 7;
  call.pickup_requested = c.caller_asks;
  call.link_password = "PW";
  // Partner flags 1: no free space in common, capacity stays unknown.
  apply_exchange_header(decode_exchange_header(block_of(c.text).data(), 7));
  EXPECT_EQ(call.protocol_flags, 1u);
  EXPECT_EQ(call.partner_capacity, -1);
  EXPECT_EQ(call.partner_version, 0);
  EXPECT_EQ(call.pickup_requested, 0);
  EXPECT_EQ(call.receive_size, 0);
  EXPECT_EQ(call.carrier_lost, 0);
}

INSTANTIATE_TEST_SUITE_P(Headers, CallerWithoutPickup,
                         testing::Values(NoPickupCase{"PartnerDoesNotAgree", 1, "2 0 0 1 5000 PW labnet"},
                                         NoPickupCase{"CallerDidNotAsk", 0, "2 1 0 1 5000 PW labnet"}),
                         [](const testing::TestParamInfo<NoPickupCase>& i) { return std::string(i.param.name); });

TEST_F(LinkState, HugeFreeSpaceIsHeldToTheLargestCapacity) {
  add_network("labnet", 1, "");
  call.calling_out = 1;
  call.partner_node = 2;
  call.protocol_flags = 7;
  call.link_password = "PW";
  apply_exchange_header(decode_exchange_header(block_of("2 0 0 7 0 PW 2147483647 37 labnet").data(), 7));
  EXPECT_EQ(call.partner_capacity, INT32_MAX);
}

struct AppliedCase {
  const char* name;
  std::string text;
  int32_t receive_size, capacity;
  uint16_t version;
  uint16_t carrier_lost;  // 1: the node is not the one called
};
void PrintTo(const AppliedCase& c, std::ostream* os) { *os << c.name; }

class AppliedNumbers : public LinkState, public testing::WithParamInterface<AppliedCase> {};

// The partner's size, free space, version and node as the call takes them:
// none below 0, none wrapped into something the partner did not write.
TEST_P(AppliedNumbers, AreTakenConservatively) {
  const AppliedCase& c = GetParam();
  add_network("labnet", 1, "");
  call.calling_out = 1;
  call.partner_node = 2;
  call.protocol_flags = 7;
  call.pickup_requested = 1;
  call.link_password = "PW";
  apply_exchange_header(decode_exchange_header(block_of(c.text).data(), 7));
  EXPECT_EQ(call.receive_size, c.receive_size);
  EXPECT_EQ(call.partner_capacity, c.capacity);
  EXPECT_EQ(call.partner_version, c.version);
  EXPECT_EQ(call.carrier_lost, c.carrier_lost);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppliedNumbers,
    testing::Values(AppliedCase{"Honest", "2 1 0 7 5000 PW 100 37 labnet", 5000, 102400, 37, 0},
                    AppliedCase{"NegativeSizeAndSpace", "2 1 0 7 -1 PW -7 37 labnet", 0, 0, 37, 0},
                    AppliedCase{"MostNegative", "2 1 0 7 -2147483648 PW -2147483648 -1 labnet", 0, 0, 0, 0},
                    AppliedCase{"SizeBeyond32Bits", "2 1 0 7 4294967297 PW 4294967297 65537 labnet", 0, 0, 0, 0},
                    AppliedCase{"LargestVersion", "2 1 0 7 1 PW 1 65535 labnet", 1, 1024, 65535, 0},
                    AppliedCase{"NodeThatOnlyWrapsToOurs", "65538 1 0 7 10 PW 1 37 labnet", 10, 1024, 37, 1}),
    [](const testing::TestParamInfo<AppliedCase>& i) { return std::string(i.param.name); });

TEST_F(LinkState, CallerNoticesTheWrongSystem) {
  add_network("labnet", 1, "");
  call.calling_out = 1;
  call.partner_node = 3;
  call.protocol_flags = 7;
  call.link_password = "PW";
  apply_exchange_header(decode_exchange_header(block_of("2 0 0 7 0 PW 1 37 labnet").data(), 7));
  EXPECT_EQ(call.carrier_lost, 1);
  EXPECT_EQ(call.bad_password, 0);
  EXPECT_EQ(console, "Called wrong system?\n");
}

TEST_F(LinkState, AnswerSwitchesToTheCallersNetworkAndEntry) {
  add_network("first", 10, "@5 \"OTHERPW\"\r\n");
  add_network("second", 20, "@5 \"SHARED\"\r\n@6\r\n");
  call.calling_out = 0;
  call.protocol_flags = 7;
  call.link_password = "STARTUPRANDOMPW";
  apply_exchange_header(decode_exchange_header(block_of("5 1 -150 7 77 SHARED 3 37 SECOND").data(), 7));
  EXPECT_EQ(networks.current_net_name, "second");
  EXPECT_EQ(call.partner_net_name, "SECOND");
  EXPECT_EQ(call.partner_node, 5);
  EXPECT_EQ(call.connected_node, 5);
  EXPECT_EQ(call.link_password, "SHARED");
  EXPECT_EQ(call.pickup_requested, 1);
  EXPECT_FLOAT_EQ(call.c_switch_value, -1.5f);
  EXPECT_EQ(call.receive_size, 77);
  EXPECT_EQ(call.carrier_lost, 0);
  EXPECT_EQ(call.new_password_state, 0);
}

TEST_F(LinkState, AnswerWithEntryWithoutPasswordMakesANewOne) {
  add_network("labnet", 10, "@6\r\n");
  call.calling_out = 0;
  call.protocol_flags = 7;
  call.link_password = "STARTUPRANDOMPW";
  // An unknown network name of 100 characters changes nothing but the copy.
  std::string text = "6 0 0 7 0 NONE 3 37 " + std::string(100, 'x');
  apply_exchange_header(decode_exchange_header(block_of(text).data(), 7));
  EXPECT_EQ(networks.current_net_name, "labnet");
  EXPECT_EQ(call.partner_net_name, std::string(48, 'x'));
  EXPECT_EQ(call.new_password_state, 1);
  EXPECT_EQ(call.link_password.size(), 15u);
  EXPECT_NE(call.link_password, "STARTUPRANDOMPW");
  EXPECT_EQ(call.carrier_lost, 0);
}

// Where new links are not taken (relayer-door by default), a caller that
// claims a node whose entry has no password is refused, and told so.
TEST_F(LinkState, AnswerRefusesANewLinkWhereNoneAreTaken) {
  for (const char* setting : {"refuse", "agree"}) {
    networks = {};
    add_network("labnet", 10, "@6\r\n");
    call = {};
    console.clear();
    call.calling_out = 0;
    call.protocol_flags = 7;
    call.link_password = "STARTUPRANDOMPW";
    setenv(kNewLinksVariable, setting, 1);
    apply_exchange_header(decode_exchange_header(block_of("6 0 0 7 0 NONE 3 37 labnet").data(), 7));
    unsetenv(kNewLinksVariable);
    const bool refused = std::string(setting) == "refuse";
    EXPECT_EQ(call.new_link_refused, refused ? 1 : 0) << setting;
    EXPECT_EQ(call.bad_password, refused ? 1 : 0) << setting;
    EXPECT_EQ(call.carrier_lost, refused ? 1 : 0) << setting;
    EXPECT_EQ(call.new_password_state, refused ? 0 : 1) << setting;
    EXPECT_EQ(console, refused ? "New link refused: @6 has no password in CALLOUT.NET.\nWrong password.\n" : "")
        << setting;
  }
}

TEST_F(LinkState, AnswerKeepsControlBytesOfTheNetworkNameOutOfItsCopy) {
  add_network("labnet", 10, "@6\r\n");
  call.calling_out = 0;
  call.protocol_flags = 7;
  apply_exchange_header(decode_exchange_header(block_of("6 0 0 7 0 NONE 3 37 net\r\n!FAKE\x7f").data(), 7));
  EXPECT_EQ(call.partner_net_name,
            "net?"
            "?!FAKE?");
}

TEST_F(LinkState, AnswerWithoutEntryRefusesTheCaller) {
  add_network("labnet", 10, "@6\r\n");
  call.calling_out = 0;
  call.protocol_flags = 7;
  call.link_password = "STARTUPRANDOMPW";
  apply_exchange_header(decode_exchange_header(block_of("9 0 0 7 0 NONE 3 37 labnet").data(), 7));
  EXPECT_EQ(console, "Wrong password.\n");
  EXPECT_EQ(call.bad_password, 1);
  EXPECT_EQ(call.partner_node, 9);
}

struct HslinkCase {
  const char* name;
  uint32_t flags;
  uint16_t modem_flags;
  uint16_t node;
  uint32_t flags_after;
  const char* console;
};
void PrintTo(const HslinkCase& c, std::ostream* os) { *os << c.name; }

class HslinkAllowed : public LinkState, public testing::WithParamInterface<HslinkCase> {};

TEST_P(HslinkAllowed, WithdrawsWhereNotAllowed) {
  const HslinkCase& c = GetParam();
  add_network("labnet", 1, "@2 ^\r\n@3\r\n@3 ^\r\n");
  networks.entries[0].callouts_loaded = false;
  call.protocol_flags = c.flags;
  call.modem_flags = c.modem_flags;
  check_hslink_allowed(c.node);
  EXPECT_TRUE(networks.entries[0].callouts_loaded);
  EXPECT_EQ(call.protocol_flags, c.flags_after);
  EXPECT_EQ(console, c.console);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HslinkAllowed,
    testing::Values(HslinkCase{"AllowedPartner", 7, 0, 2, 7, ""},
                    HslinkCase{"FirstEntryDecides", 7, 0, 3, 3, "HS/Link not allowed for @3\n"},
                    HslinkCase{"NoEntryKeepsIt", 7, 0, 4, 7, ""}, HslinkCase{"NodeZero", 7, 0, 0, 7, ""},
                    HslinkCase{"Asymmetric", 7, 1, 2, 3, "Asymmetrical protocol: HS/Link disabled\n"},
                    HslinkCase{"NotOffered", 3, 1, 3, 3, ""}),
    [](const testing::TestParamInfo<HslinkCase>& i) { return std::string(i.param.name); });

TEST_F(LinkState, ConnectedLineNamesTheNetworkOnlyWhenThereAreTwo) {
  add_network("labnet", 1, "");
  call.partner_node = 2;
  call.send_size = 0;
  call.receive_size = 1;
  show_connected_line();
  EXPECT_EQ(console, "\nConnected to @2, Sending: 0k, Receiving: 1k.\n");
  console.clear();
  add_network("othernet", 5, "");
  select_network(1);
  call.send_size = 1025;
  call.receive_size = 1024;
  show_connected_line();
  EXPECT_EQ(console, "\nConnected to othernet @2, Sending: 2k, Receiving: 1k.\n");
}

TEST_F(LinkState, ConnectedLineWritesNoScreenCodesOffATerminal) {
  add_network("labnet", 1, "");
  call.protocol_flags = PROTO_HSLINK;
  call.partner_node = 9;
  show_connected_line();
  EXPECT_EQ(console, "\nConnected to @9, Sending: 0k, Receiving: 0k.\n");
}

// ---- The two phases on a line ----------------------------------------------

class HeaderPhase : public testing::Test {
 protected:
  TestLine line;
  std::string console;
  void SetUp() override {
    line.open_port();
    signal(SIGPIPE, SIG_IGN);  // the peer may still write after the hang-up
    networks = {};
    exchange_times = {0.3, 90.0};
    console_capture = &console;
    call.protocol_flags = 7;
    call.partner_node = 2;
    call.link_password = "PW";
  }
  void TearDown() override {
    console_capture = nullptr;
    os_clock_offset = 0;
  }
  void answer(uint8_t byte) { peer_write(line.peer, {byte}); }
  // One header block from the program, checked here: lead, number, its
  // complement and the CRC. An empty result when no whole block came.
  Bytes read_header_block(double timeout) {
    Bytes f;
    if (!peer_read(line.peer, 3 + kHeaderSize + 2, f, timeout)) return {};
    uint16_t crc = reference_crc16(f.data() + 3, kHeaderSize);
    EXPECT_EQ(f[0], 0x01);
    EXPECT_EQ(f[1], 0);
    EXPECT_EQ(f[2], 0xFF);
    EXPECT_EQ(f[3 + kHeaderSize], crc >> 8);
    EXPECT_EQ(f[4 + kHeaderSize], crc & 0xFF);
    return Bytes(f.begin() + 3, f.begin() + 3 + kHeaderSize);
  }
  // SOH, block 0, its complement, the 128 bytes, CRC high and low.
  Bytes header_frame(const std::string& text, bool good_crc = true) {
    Bytes data = block_of(text);
    Bytes f(3 + kHeaderSize + 2);
    f[0] = 0x01;
    f[2] = 0xFF;
    memcpy(f.data() + 3, data.data(), kHeaderSize);
    uint16_t crc = reference_crc16(data.data(), kHeaderSize);
    f[3 + kHeaderSize] = static_cast<uint8_t>(crc >> 8);
    f[4 + kHeaderSize] = static_cast<uint8_t>(crc & 0xFF);
    if (!good_crc) f.back() ^= 0x55;
    return f;
  }
};

TEST_F(HeaderPhase, SendRepeatsAfterNakUntilAck) {
  call.pickup_requested = 1;
  std::vector<Bytes> blocks;
  PeerThread peer([&] {
    for (uint8_t reply : {uint8_t{CH_NAK}, uint8_t{CH_NAK}, uint8_t{CH_ACK}}) {
      blocks.push_back(read_header_block(2.0));
      answer(reply);
    }
  });
  send_exchange_header();
  peer.thread.join();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(block_text(blocks[0].data()).rfind("0 1 0 7 0 PW ", 0), 0u) << block_text(blocks[0].data());
  for (const Bytes& b : blocks) EXPECT_EQ(b, blocks[0]);
  EXPECT_EQ(console, "Sending data... Sent.\n");
  EXPECT_EQ(call.send_header_result, 2);
  EXPECT_EQ(call.connected_node, 2);
  EXPECT_EQ(call.carrier_lost, 0);
}

TEST_F(HeaderPhase, SendGivesUpAfterSixUnansweredBlocks) {
  int blocks = 0;
  PeerThread peer([&] {
    while (!read_header_block(1.0).empty()) ++blocks;
  });
  send_exchange_header();
  peer.thread.join();
  EXPECT_EQ(blocks, 6);
  EXPECT_EQ(console, "Sending data... Too many errors.\n");
  EXPECT_EQ(call.send_header_result, 3);
  EXPECT_EQ(call.line_noise, 1);
  EXPECT_EQ(call.carrier_lost, 1);
  EXPECT_EQ(call.connected_node, 0);
}

TEST_F(HeaderPhase, SendSeesTheCarrierGo) {
  PeerThread peer([&] {
    read_header_block(2.0);
    line.hang_up();
  });
  send_exchange_header();
  peer.thread.join();
  EXPECT_EQ(console, "Sending data... <HANGUP>\n");
  EXPECT_EQ(call.send_header_result, 4);
  EXPECT_EQ(call.line_noise, 0);
}

TEST_F(HeaderPhase, SendDoesNothingOnALostLine) {
  call.carrier_lost = 1;
  send_exchange_header();
  receive_exchange_header();
  EXPECT_EQ(call.send_header_result, 0);
  EXPECT_EQ(call.receive_header_result, 0);
  EXPECT_EQ(console, "");
}

TEST_F(HeaderPhase, ReceiveNaksABadBlockAndAcksTheGoodOne) {
  call.calling_out = 1;
  call.pickup_requested = 1;
  std::string replies;
  PeerThread peer([&] {
    peer_write(line.peer, header_frame("2 1 0 7 3000 PW 10 37 labnet", false));
    replies += static_cast<char>(peer_read_byte(line.peer, 2.0));
    peer_write(line.peer, header_frame("2 1 0 7 3000 PW 10 37 labnet"));
    replies += static_cast<char>(peer_read_byte(line.peer, 2.0));
  });
  receive_exchange_header();
  peer.thread.join();
  EXPECT_EQ(replies, "\x15\x06");
  EXPECT_EQ(console, "Waiting for data... Got it.\n");
  EXPECT_EQ(call.receive_header_result, 2);
  EXPECT_EQ(call.receive_size, 3000);
  EXPECT_EQ(call.partner_capacity, 10240);
}

TEST_F(HeaderPhase, ReceiveGivesUpAfterSixBadBlocks) {
  std::string replies;
  PeerThread peer([&] {
    for (int i = 0; i < 6; ++i) {
      peer_write(line.peer, header_frame("2 1 0 7 0 PW 1 37 labnet", false));
      replies += static_cast<char>(peer_read_byte(line.peer, 2.0));
    }
  });
  receive_exchange_header();
  peer.thread.join();
  EXPECT_EQ(replies, std::string(6, '\x15'));
  EXPECT_EQ(console, "Waiting for data... Too many errors.\n");
  EXPECT_EQ(call.receive_header_result, 3);
  EXPECT_EQ(call.line_noise, 1);
  EXPECT_EQ(call.carrier_lost, 1);
}

TEST_F(HeaderPhase, ReceiveAnswersCancelWithCancel) {
  int reply = -1;
  PeerThread peer([&] {
    answer(CH_CAN);
    reply = peer_read_byte(line.peer, 2.0);
  });
  receive_exchange_header();
  peer.thread.join();
  EXPECT_EQ(reply, CH_CAN);
  EXPECT_EQ(console, "Waiting for data... <ABORTED>\n");
  EXPECT_EQ(call.receive_header_result, 3);
  EXPECT_EQ(call.line_noise, 1);
  EXPECT_EQ(call.carrier_lost, 1);
}

TEST_F(HeaderPhase, ReceiveSeesTheCarrierGo) {
  PeerThread peer([&] { line.hang_up(); });
  receive_exchange_header();
  peer.thread.join();
  EXPECT_EQ(console, "Waiting for data... <HANGUP>\n");
  EXPECT_EQ(call.receive_header_result, 4);
  EXPECT_EQ(call.line_noise, 0);
}

TEST_F(HeaderPhase, ReceiveTimeLimitHoldsAcrossMidnight) {
  // Start 0.1 s before midnight with a 0.5 s limit; a bad block every 0.3 s
  // keeps each pass short. The limit ends the phase as a lost line, not
  // before 0.5 s and not through the error count.
  os_clock_offset = 0;
  os_clock_offset = 86399.9 - os_seconds_since_midnight();
  exchange_times.receive_limit = 0.5;
  std::atomic<bool> stop{false};
  PeerThread peer([&] {
    while (!stop) {
      peer_write(line.peer, header_frame("garbage", false));
      os_sleep(0.3);
    }
  });
  double started = os_monotonic();
  receive_exchange_header();
  double took = os_monotonic() - started;
  stop = true;
  peer.thread.join();
  EXPECT_EQ(console, "Waiting for data... <HANGUP>\n");
  EXPECT_EQ(call.receive_header_result, 4);
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 5.0);
}

TEST_F(HeaderPhase, ReceiveLimitHoldsAgainstATrickle) {
  // A good header one byte every 0.2 s: each byte comes well within the
  // byte wait, but the limit counts from the start of the phase.
  exchange_times.receive_limit = 1.0;
  std::atomic<bool> stop{false};
  PeerThread peer([&] {
    for (uint8_t b : header_frame("2 1 0 7 3000 PW 10 37 labnet")) {
      if (stop) break;
      peer_write(line.peer, {b});
      os_sleep(0.2);
    }
  });
  double started = os_monotonic();
  receive_exchange_header();
  double took = os_monotonic() - started;
  stop = true;
  peer.thread.join();
  EXPECT_EQ(console, "Waiting for data... <HANGUP>\n");
  EXPECT_EQ(call.receive_header_result, 4);
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 2.5);
  EXPECT_EQ(phase_deadline, 0);
}

// ---- The answering side after the caller's header --------------------------

// The caller's header came and was acknowledged; then the copies of it that
// a caller sends when it takes our other start bytes (queued behind the
// first, so still arriving when our header is due), or our header, for
// refusals.
enum CopyKind { NO_COPY, SAME_BLOCK, OTHER_BLOCK };
struct RepeatCase {
  const char* name;
  int copies_at_once;     // sent back to back with the first
  CopyKind after_ours;    // sent on seeing our header
  double reaction = 0;    // seconds the caller takes to send its first copy
  double copy_pause = 0;  // and from our ACK to its next copies
};
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class AnswerRepeats : public HeaderPhase, public testing::WithParamInterface<RepeatCase> {};

TEST_P(AnswerRepeats, AreNoAnswersToOurHeader) {
  const RepeatCase& c = GetParam();
  call.calling_out = 0;
  const Bytes ours = header_frame("2 1 0 7 3000 PW 10 37 labnet");
  std::string replies;  // what came back to the caller before each of our headers
  int headers = 0, stray = -2;
  PeerThread peer([&] {
    os_sleep(c.reaction);
    peer_write(line.peer, ours);
    replies += static_cast<char>(peer_read_byte(line.peer, 2.0));
    // The copies behind the first come in at about 9600 bit/s, much of them
    // after our header went out.
    if (c.copies_at_once) os_sleep(c.copy_pause);
    for (int i = 0; i < c.copies_at_once; ++i)
      for (uint8_t b : ours) {
        peer_write(line.peer, {b});
        os_sleep(0.001);
      }
    if (read_header_block(3.0).empty()) return;
    ++headers;
    if (c.after_ours != NO_COPY) {
      peer_write(line.peer, c.after_ours == SAME_BLOCK ? ours : header_frame("2 1 0 7 9999 PW 10 37 labnet"));
      // Our header again (after the ACK wait, or at once for another block);
      // an ACK first for the very same block.
      int b = peer_read_byte(line.peer, 2.0);
      if (b != 0x01) {
        replies += static_cast<char>(b);
        b = peer_read_byte(line.peer, 2.0);
      }
      Bytes rest;
      if (b != 0x01 || !peer_read(line.peer, 3 + kHeaderSize + 1, rest, 2.0)) return;
      ++headers;
    }
    answer(CH_ACK);
    // Nothing answered a copy that came before our header: the caller had
    // its ACK for the first one.
    stray = peer_read_byte(line.peer, 0.3);
  });
  receive_exchange_header();
  send_exchange_header();
  peer.thread.join();
  EXPECT_EQ(stray, -1);
  EXPECT_EQ(console, "Waiting for data... Got it.\nSending data... Sent.\n");
  EXPECT_EQ(call.send_header_result, 2);
  EXPECT_EQ(call.receive_size, 3000);
  EXPECT_EQ(replies, c.after_ours == SAME_BLOCK ? "\x06\x06" : "\x06");
  EXPECT_EQ(headers, c.after_ours == NO_COPY ? 1 : 2);
  EXPECT_EQ(phase_deadline, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerRepeats,
                         testing::Values(RepeatCase{"None", 0, NO_COPY}, RepeatCase{"TwoAtOnce", 2, NO_COPY},
                                         RepeatCase{"FiveAtOnce", 5, NO_COPY},
                                         RepeatCase{"AfterOursIsAcknowledged", 0, SAME_BLOCK},
                                         RepeatCase{"BothKinds", 2, SAME_BLOCK},
                                         RepeatCase{"OtherBlockIsARefusal", 0, OTHER_BLOCK},
                                         RepeatCase{"SlowCallerTwoAtOnce", 2, NO_COPY, 0.3, 0.2}),
                         [](const testing::TestParamInfo<RepeatCase>& i) { return std::string(i.param.name); });

// A caller with nothing to move hangs up as soon as it has acknowledged our
// header: the acknowledgement still counts, with the line up, so that a new
// password it took is the answering side's too.
TEST_F(HeaderPhase, AnswerTakesTheAcknowledgementThatCameWithTheHangup) {
  call.calling_out = 0;
  const Bytes theirs = header_frame("2 1 0 7 0 PW 10 37 labnet");
  PeerThread peer([&] {
    peer_write(line.peer, theirs);
    if (peer_read_byte(line.peer, 2.0) != CH_ACK || read_header_block(3.0).empty()) return;
    // After a round trip's while, as over a line: the wait has slept past
    // its next look at the carrier, and finds the answer and the end at once.
    os_sleep(0.03);
    answer(CH_ACK);
    line.hang_up();
  });
  receive_exchange_header();
  send_exchange_header();
  peer.thread.join();
  EXPECT_EQ(console, "Waiting for data... Got it.\nSending data... Sent.\n");
  EXPECT_EQ(call.send_header_result, 2);
  EXPECT_EQ(call.carrier_lost, 0);
}

// The answering side's header follows the caller's after a quiet line as
// long as a repeat of the caller's header could take to show: about the
// time the caller's first copy took, when it came clean; the fixed half
// second after a refusal of ours.
struct QuietCase {
  const char* name;
  bool damaged_first;  // the caller's first copy is damaged: NAK, then a good one
  double least, most;  // seconds from our ACK to our header
};
void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class AnswerQuietWait : public HeaderPhase, public testing::WithParamInterface<QuietCase> {};

TEST_P(AnswerQuietWait, IsAsLongAsARepeatCanTake) {
  const QuietCase& c = GetParam();
  call.calling_out = 0;
  const Bytes theirs = header_frame("2 1 0 7 3000 PW 10 37 labnet");
  double acked = 0, ours = 0;
  PeerThread peer([&] {
    if (c.damaged_first) {
      peer_write(line.peer, header_frame("2 1 0 7 3000 PW 10 37 labnet", false));
      if (peer_read_byte(line.peer, 2.0) != CH_NAK) return;
    }
    peer_write(line.peer, theirs);
    if (peer_read_byte(line.peer, 2.0) != CH_ACK) return;
    acked = os_monotonic();
    if (peer_read_byte(line.peer, 3.0) != 0x01) return;
    ours = os_monotonic();
    Bytes rest;
    if (!peer_read(line.peer, 2 + kHeaderSize + 2, rest, 2.0)) return;
    answer(CH_ACK);
  });
  receive_exchange_header();
  send_exchange_header();
  peer.thread.join();
  EXPECT_EQ(call.send_header_result, 2);
  ASSERT_GT(ours, 0);
  EXPECT_GE(ours - acked, c.least);
  EXPECT_LT(ours - acked, c.most);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerQuietWait,
                         testing::Values(QuietCase{"CleanQuickCopy", false, 0.04, 0.3},
                                         QuietCase{"AfterARefusal", true, 0.5, 1.0}),
                         [](const testing::TestParamInfo<QuietCase>& i) { return std::string(i.param.name); });

TEST_F(HeaderPhase, SendPhaseEndsWhateverThePartnerSends) {
  // Each of our headers is answered by a copy of the caller's own, one byte
  // every 0.1 s; the send phase still ends within its limit, seven ACK
  // waits (and the hang-up after it).
  call.calling_out = 0;
  const Bytes theirs = header_frame("2 1 0 7 3000 PW 10 37 labnet");
  std::atomic<bool> stop{false};
  PeerThread peer([&] {
    peer_write(line.peer, theirs);
    while (!stop) {
      Bytes got;
      if (!peer_read(line.peer, 1, got, 0.1) || got[0] != 0x01) continue;
      for (uint8_t b : theirs) {
        if (stop) break;
        peer_write(line.peer, {b});
        os_sleep(0.1);
      }
    }
  });
  receive_exchange_header();
  double started = os_monotonic();
  send_exchange_header();
  double took = os_monotonic() - started;
  stop = true;
  peer.thread.join();
  EXPECT_EQ(console, "Waiting for data... Got it.\nSending data... Too many errors.\n");
  EXPECT_EQ(call.send_header_result, 3);
  EXPECT_LT(took, 7 * exchange_times.ack_wait + 1.0);
  EXPECT_EQ(phase_deadline, 0);
}

}  // namespace
