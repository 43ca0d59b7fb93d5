/*
 * Tests the decoding and matching of the modem profile and of the results table by encoding small
 * samples, loading them into the global call state and checking what a line or an entry changes
 * there. The encoders build the input, and some tests then cut or overwrite the bytes to imitate
 * damaged files. The fixture resets call and port before each test; table-driven tests reset what
 * they need again for each row. Port speed is checked through port.com_speed, which shows that the
 * new speed reached the port and not just the call.
 */
#include "line/modem_profile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "line/serial_port.h"
#include "netfiles/config_records.h"
#include "state/call_state.h"
#include "support/os/test_support.h"

namespace {

// flags_and defaults to 0xFFFF here, which keeps the flags already set. The struct's own default
// is 0, which would clear them, so entries built by hand need care.
ModemResult entry(const char* text, uint16_t kind, const char* description = "", uint16_t flags_or = 0,
                  uint16_t connect_speed = 0, uint16_t port_speed = 0, uint16_t flags_and = 0xFFFF) {
  ModemResult r;
  r.text = text;
  r.description = description;
  r.kind = kind;
  r.flags_and = flags_and;
  r.flags_or = flags_or;
  r.port_speed = port_speed;
  r.connect_speed = connect_speed;
  return r;
}

// Sets the flag as well as the bytes, since the profile functions treat a block without the flag
// as absent.
void load_profile(const std::vector<uint8_t>& bytes) {
  call.modem_profile = bytes;
  call.has_modem_profile = true;
}

void load_results(const std::vector<uint8_t>& bytes) {
  call.results_table = bytes;
  // The count agrees with the block here; a test that wants a mismatch changes it after this call.
  call.results_table_count = static_cast<unsigned>(bytes.size() / kResultsRecordSize);
  call.has_results_table = true;
}

// A profile of a typical modem: words split at spaces and slashes.
ModemProfileImage typical_profile() {
  ModemProfileImage p;
  p.separators = " /";
  // Tests depend on this order: index 2 must be 14400, and the second ARQ entry must follow the
  // first to show that it is never reached. Entries of kind 0 add speeds, flags or text without
  // ending the wait themselves.
  p.results = {
      entry("CONNECT", 6),
      entry("9600", 0, "9600", 0, 9600),
      entry("14400", 0, "14400", 0, 14400, 19200),
      entry("ARQ", 0, "/ARQ", 0x10 | MODEM_ERROR_CORRECTION),
      entry("V42BIS", 0, "/V42BIS", 0x10 | MODEM_COMPRESSION),
      entry("CARRIER", 5, "carrier", 0, 2400),
      entry("RING", 9),
      entry("BUSY", 7),
      entry("NO", 3),
      entry("v32", 6),
      entry("ARQ", 0, "/second", 0x10 | MODEM_HARDWARE_FLOW),
  };
  return p;
}

// Gives each test a cleared call and port, because both are globals and would otherwise carry
// state from one test to the next.
class ModemProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    call = {};
    port = {};
  }
  void match(const char* line) {
    // Matching writes NULs into the line, so a string literal has to be copied first. Lines longer
    // than 63 characters would be cut by snprintf.
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%s", line);
    match_modem_result(buffer);
  }
};

TEST_F(ModemProfile, FieldsAreReadFromTheirOffsets) {
  ModemProfileImage p = typical_profile();
  p.hangup_cmd = "ATH0\r";
  p.dial_cmd = "ATX4DT";
  p.reset_result = entry("ignored", 0, "start", 0, 1200, 0, 0);
  load_profile(encode_modem_profile(p));
  EXPECT_EQ(profile_hangup_cmd(), "ATH0\r");
  EXPECT_EQ(profile_dial_cmd(), "ATX4DT");
  EXPECT_EQ(profile_separators(), " /");
  EXPECT_EQ(profile_result_count(), p.results.size());
  ModemResult reset = profile_reset_result();
  EXPECT_EQ(reset.description, "start");
  EXPECT_EQ(reset.connect_speed, 1200);
  EXPECT_EQ(reset.flags_and, 0);
  // Entry 2 lies at 823 + 2 * 82 = 987. Its two speeds differ, so a mix-up of port_speed and
  // connect_speed would show.
  ModemResult r = profile_result(2);
  EXPECT_EQ(r.text, "14400");
  EXPECT_EQ(r.port_speed, 19200);
  EXPECT_EQ(r.connect_speed, 14400);
  EXPECT_EQ(r.flags_and, 0xFFFF);
}

// Short or damaged files: only what the block holds is used.
TEST_F(ModemProfile, ShortOrDamagedProfile) {
  ModemProfileImage p = typical_profile();
  p.dial_cmd = "ATDT";
  const std::vector<uint8_t> full = encode_modem_profile(p);
  // The sizes are chosen at field borders. 648 + 2 bytes keep "AT" of "ATDT"; 821 + 1 bytes keep
  // the low byte of the count, which still promises 11, but there is no room for an entry, so 0
  // are expected.
  struct {
    const char* what;
    size_t size;        // bytes of `full` kept
    uint16_t promised;  // result_count written into the file
    size_t expected_entries;
    const char* expected_dial;
    const char* expected_separators;
  } cases[] = {
      {"nothing", 0, 11, 0, "", ""},
      {"cut inside dial_cmd", kProfileDialCmd + 2, 11, 0, "AT", ""},
      {"cut inside result_count", kProfileResultCount + 1, 11, 0, "ATDT", " /"},
      {"count promises more than there is", full.size(), 500, 11, "ATDT", " /"},
      {"partial last entry", full.size() - 1, 11, 10, "ATDT", " /"},
      {"fewer promised than present", full.size(), 3, 3, "ATDT", " /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = full;
    // The count is written while the copy still has its full size, because in the shortest cases
    // the field no longer exists after the resize.
    put_u16(b.data(), kProfileResultCount, c.promised);
    b.resize(c.size);
    load_profile(b);
    EXPECT_EQ(profile_result_count(), c.expected_entries);
    EXPECT_EQ(profile_dial_cmd(), c.expected_dial);
    EXPECT_EQ(profile_separators(), c.expected_separators);
    // The expected count is also the first index out of range, so this checks the border itself.
    EXPECT_EQ(profile_result(c.expected_entries).text, "");  // past the end: empty
    call.connect_description.clear();
    match("CONNECT 9600");  // must not read past the block
  }
}

TEST_F(ModemProfile, ResetEntryCutShortReadsZeroPastTheFile) {
  ModemProfileImage p;
  p.reset_result = entry("", 0, "reset", 0, 0x1234, 0x5678, 0x9ABC);
  std::vector<uint8_t> b = encode_modem_profile(p);
  b.resize(kProfileResetResult + kEntryPortSpeed + 1);  // one byte of port_speed left
  load_profile(b);
  ModemResult r = profile_reset_result();
  EXPECT_EQ(r.description, "reset");
  EXPECT_EQ(r.flags_and, 0x9ABC);
  // The low byte of 0x5678 is stored first and is the one that survives the cut; the missing high
  // byte reads as 0.
  EXPECT_EQ(r.port_speed, 0x78);
  EXPECT_EQ(r.connect_speed, 0);
}

TEST_F(ModemProfile, UnterminatedTextsAreCutAtTheirSize) {
  ModemProfileImage p;
  p.results = {entry("X", 6)};
  std::vector<uint8_t> b = encode_modem_profile(p);
  // Filling whole fields leaves no NUL to stop at. The dial command ends at 648 + 81 = 729,
  // exactly where the separators begin, so a read that ran on would pick up their spaces.
  memset(b.data() + kProfileDialCmd, 'D', kProfileCmdSize);
  memset(b.data() + kProfileSeparators, ' ', kProfileSeparatorsSize);
  memset(b.data() + kProfileResults + kEntryText, 'T', kEntryTextSize);
  memset(b.data() + kProfileResults + kEntryDescription, 'd', kEntryDescriptionSize);
  load_profile(b);
  EXPECT_EQ(profile_dial_cmd(), std::string(kProfileCmdSize, 'D'));
  EXPECT_EQ(profile_separators(), std::string(kProfileSeparatorsSize, ' '));
  EXPECT_EQ(profile_result(0).text, std::string(kEntryTextSize, 'T'));
  EXPECT_EQ(profile_result(0).description, std::string(kEntryDescriptionSize, 'd'));
}

TEST_F(ModemProfile, NoProfileLoaded) {
  call.modem_profile = encode_modem_profile(typical_profile());  // present but not loaded
  EXPECT_EQ(profile_result_count(), 0u);
  EXPECT_EQ(profile_reset_result().connect_speed, 0);
  match("CONNECT 9600");
  EXPECT_EQ(call.modem_result_kind, 0);
  EXPECT_EQ(call.reported_speed, 0);
}

TEST_F(ModemProfile, ApplyEntry) {
  // Each row gives the state before, the entry, and the state expected after it. The append bit
  // 0x10 shows up in the expected flags too, because flags_or is merged into modem_flags whole.
  // The row for kind 0 starts from 6, so that a kind wrongly reset to 0 would be noticed.
  struct {
    const char* what;
    const char* start_description;
    uint16_t start_kind, start_flags;
    ModemResult e;
    const char* description;
    uint16_t kind, flags, hardware_flow, port_speed, reported_speed;
  } cases[] = {
      {"replace description", "old", 0, 0, entry("", 0, "new"), "new", 0, 0, 0, 0, 0},
      {"append description", "old", 0, 0, entry("", 0, "/EC", 0x10), "old/EC", 0, 0x10, 0, 0, 0},
      {"empty description leaves it", "old", 0, 0, entry("", 0, "", 0x10), "old", 0, 0x10, 0, 0, 0},
      {"kind 0 keeps the kind", "", 6, 0, entry("", 0), "", 6, 0, 0, 0, 0},
      {"kind 6 ends the wait", "", 0, 0, entry("", 6), "", 6, 0, 0, 0, 0},
      {"kind 5 does not", "", 0, 0, entry("", 5, "", 0, 2400), "", 0, 0, 0, 0, 2400},
      {"kind 9 does not", "", 0, 0, entry("", 9), "", 0, 0, 0, 0, 0},
      {"kind 10 does not", "", 0, 0, entry("", 10), "", 0, 0, 0, 0, 0},
      {"kind 12 fails", "", 0, 0, entry("", 12), "", 12, 0, 0, 0, 0},
      {"flags AND then OR", "", 0, 0x0F, entry("", 0, "", 0x10, 0, 0, 0x03), "", 0, 0x13, 0, 0, 0},
      {"bit 8 sets hardware flow", "", 0, 0, entry("", 0, "", 8), "", 0, 8, 1, 0, 0},
      {"speeds", "", 0, 0, entry("", 0, "", 0, 14400, 19200), "", 0, 0, 0, 19200, 14400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A full reset is needed for each row, since hardware_flow is only ever switched on and would
    // leak into the rows that follow.
    call = {};
    port = {};
    call.connect_description = c.start_description;
    call.modem_result_kind = c.start_kind;
    call.modem_flags = c.start_flags;
    apply_modem_result(c.e);
    EXPECT_EQ(call.connect_description, c.description);
    EXPECT_EQ(call.modem_result_kind, c.kind);
    EXPECT_EQ(call.modem_flags, c.flags);
    EXPECT_EQ(call.hardware_flow, c.hardware_flow);
    EXPECT_EQ(call.port_speed, c.port_speed);
    // Compared with the same expected value as call.port_speed: an entry with port speed 0 must
    // leave both at 0.
    EXPECT_EQ(port.com_speed, c.port_speed);
    EXPECT_EQ(call.reported_speed, c.reported_speed);
  }
}

TEST_F(ModemProfile, HardwareFlowIsNeverClearedByAnEntry) {
  call.hardware_flow = 1;
  call.modem_flags = 8;
  // flags_and is 0 here, which clears the flag bit while the hardware_flow setting must stay on.
  apply_modem_result(entry("", 0, "", 0, 0, 0, 0));
  EXPECT_EQ(call.modem_flags, 0);
  EXPECT_EQ(call.hardware_flow, 1);
}

TEST_F(ModemProfile, AppendedDescriptionStopsAt79Characters) {
  call.connect_description = std::string(70, 'a');
  apply_modem_result(entry("", 0, "0123456789ABCDEF", 0x10));
  // 70 + 16 characters would be 86, so 7 are dropped and the first 9 of the added text remain.
  EXPECT_EQ(call.connect_description, std::string(70, 'a') + "012345678");
  // With the description already full, a further append must leave its length at 79.
  apply_modem_result(entry("", 0, "more", 0x10));
  EXPECT_EQ(call.connect_description.size(), kConnectDescriptionMax);
}

TEST_F(ModemProfile, MatchingLines) {
  load_profile(encode_modem_profile(typical_profile()));
  // The flags value 0x16 is the append bit 0x10 together with the error correction and compression
  // bits. In "CARRIER 9600" the first word sets 2400 and "carrier", and the second replaces both,
  // so only the later values are expected.
  struct {
    const char* line;
    uint16_t kind, reported_speed, port_speed, flags;
    const char* description;
  } cases[] = {
      {"CONNECT 9600", 6, 9600, 0, 0, "9600"},
      {"CONNECT 14400/ARQ/V42BIS", 6, 14400, 19200, 0x16, "14400/ARQ/V42BIS"},
      {"  //CONNECT  9600//", 6, 9600, 0, 0, "9600"},                    // runs of separators
      {"CONNECT 9600/V42BIS/ARQ", 6, 9600, 0, 0x16, "9600/V42BIS/ARQ"},  // joined in word order
      {"V32 9600", 0, 9600, 0, 0, "9600"},                               // a lower-case entry never matches
      {"CARRIER 9600", 0, 9600, 0, 0, "9600"},                           // kind 5: applied, the wait goes on
      {"CARRIER", 0, 2400, 0, 0, "carrier"},
      {"RING CONNECT 9600", 0, 0, 0, 0, ""},  // kind 9 prefix: nothing else
      {"RINGING 9600", 0, 0, 0, 0, ""},       // a prefix, not a word
      {"BUSY", 7, 0, 0, 0, ""},
      {"NO DIALTONE", 3, 0, 0, 0, ""},            // any other kind fails
      {"CONNECTED 9600", 0, 9600, 0, 0, "9600"},  // whole words only
      {"", 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The fields are cleared one by one because the loaded profile lives in call as well and would
    // be lost with call = {}.
    call.modem_result_kind = 0;
    call.reported_speed = call.port_speed = call.modem_flags = 0;
    call.connect_description.clear();
    match(c.line);
    EXPECT_EQ(call.modem_result_kind, c.kind);
    EXPECT_EQ(call.reported_speed, c.reported_speed);
    EXPECT_EQ(call.port_speed, c.port_speed);
    EXPECT_EQ(call.modem_flags, c.flags);
    EXPECT_EQ(call.connect_description, c.description);
    EXPECT_EQ(call.hardware_flow, 0);  // the second "ARQ" entry is never reached
  }
}

TEST_F(ModemProfile, WithoutSeparatorsTheWholeLineIsOneWord) {
  ModemProfileImage p;
  p.separators = "";
  // The first entry must not match although the line begins with its text; only the entry that
  // equals the whole line may apply.
  p.results = {entry("CONNECT", 6), entry("CONNECT 2400", 0, "", 0, 2400)};
  load_profile(encode_modem_profile(p));
  match("CONNECT 2400");
  EXPECT_EQ(call.modem_result_kind, 0);
  EXPECT_EQ(call.reported_speed, 2400);
}

TEST_F(ModemProfile, LineIsCutIntoWordsInPlace) {
  load_profile(encode_modem_profile(typical_profile()));
  char line[] = "CONNECT 9600";
  match_modem_result(line);
  EXPECT_STREQ(line, "CONNECT");
  // The space at index 7 became a NUL, so the second word starts at index 8 and is still intact.
  EXPECT_STREQ(line + 8, "9600");
}

TEST_F(ModemProfile, ResultsTableRule) {
  load_results(encode_results_table({
      {"9600/ARQ", "CONNECT 9600", 9600, 19200},
      {"Busy line", "BUSY", 0, 17},
      {"", "NO ANSWER", 0, 0},
      {"second", "connect 9600", 9600, 38400},  // equal ignoring case: the last wins
  }));
  struct {
    const char* line;
    int ended;
    uint16_t speed, com_speed, call_result;
    const char* text;
  } cases[] = {
      {"CONNECT 9600", 1, 9600, 38400, 99, "second"},
      {"busy", 1, 0, 0, 17, ""},
      {"NO ANSWER", 1, 0, 0, 0, ""},
      {"CONNECT", 0, 0, 0, 99, ""},
      {"", 0, 0, 0, 99, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    port = {};
    // 99 is a value no record holds. It tells a call_result set to 0 by "NO ANSWER" from one left
    // untouched, and shows that a connection record does not write it.
    call.call_result = 99;
    uint16_t speed = 0;
    std::string text;
    EXPECT_EQ(match_results_line(c.line, &speed, &text), c.ended);
    EXPECT_EQ(speed, c.speed);
    EXPECT_EQ(port.com_speed, c.com_speed);
    EXPECT_EQ(call.call_result, c.call_result);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(ModemProfile, ResultsCountNeverPassesTheBlock) {
  load_results(encode_results_table({{"a", "X", 0, 5}}));
  // 40 is also the general upper limit on records, so here only the size of the block can bring
  // the count down to 1.
  call.results_table_count = 40;  // more than the block holds
  EXPECT_EQ(results_record_count(), 1u);
  uint16_t speed = 0;
  std::string text;
  // A record read past the block would have an empty response and equal this empty line, so 0
  // shows that none was looked at.
  EXPECT_EQ(match_results_line("", &speed, &text), 0);
}

}  // namespace
