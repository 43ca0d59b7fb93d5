// The modem's compiled description (MODEM.DAT / MODEM.nnn) and the older
// RESULTS.DAT table: what the modem's answer lines mean (connection, speed,
// error correction, failure) and how a matched entry changes the call state.
// The dialer matches every modem line here; the call driver applies the reset
// entry before each attempt. Both files are read from the blocks call
// preparation loaded (call.modem_profile, call.results_table), never past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// One 82-byte result entry of the profile (also its reset entry).
struct ModemResult {
  std::string text;         // at most 40 characters
  std::string description;  // at most 30 characters
  uint16_t kind = 0;
  uint16_t flags_and = 0;
  uint16_t flags_or = 0;
  uint16_t port_speed = 0;
  uint16_t connect_speed = 0;
};

/// Result kinds that mean something to the program.
enum : uint16_t {
  RESULT_NONE = 0,
  RESULT_NO_END = 5,       // applied, but the wait goes on
  RESULT_CONNECT = 6,      // connection established
  RESULT_FAILED_65 = 7,    // call failed with call result 65
  RESULT_SKIP_LINE = 9,    // a line starting with the text is not looked at
  RESULT_SKIP_LINE2 = 10,  // the same
};

/// Bit of `flags_or` that appends the description instead of replacing it.
constexpr uint16_t kResultAppendDescription = 0x10;
/// Room of connect_description, without its terminating NUL.
constexpr size_t kConnectDescriptionMax = 79;

// Layout of the profile and its entries.
constexpr size_t kProfileHangupCmd = 567;
constexpr size_t kProfileDialCmd = 648;
constexpr size_t kProfileCmdSize = 81;
constexpr size_t kProfileSeparators = 729;
constexpr size_t kProfileSeparatorsSize = 10;
constexpr size_t kProfileResetResult = 739;
constexpr size_t kProfileResultCount = 821;
constexpr size_t kProfileResults = 823;
constexpr size_t kModemResultSize = 82;
constexpr size_t kEntryText = 0, kEntryTextSize = 41;
constexpr size_t kEntryDescription = 41, kEntryDescriptionSize = 31;
constexpr size_t kEntryKind = 72, kEntryFlagsAnd = 74, kEntryFlagsOr = 76;
constexpr size_t kEntryPortSpeed = 78, kEntryConnectSpeed = 80;

/// Decodes the entry at `offset` of a block of `size` bytes; bytes past the
/// block read as 0, so a cut entry has empty texts and zero numbers there.
ModemResult decode_modem_result(const uint8_t* block, size_t size, size_t offset);

/// Fields of the loaded profile; empty when there is no profile or the file
/// is too short to hold them.
/// Reads: has_modem_profile, modem_profile.
/// Sets: nothing.
std::string profile_hangup_cmd();
/// Reads: has_modem_profile, modem_profile.
/// Sets: nothing.
std::string profile_dial_cmd();
/// Reads: has_modem_profile, modem_profile.
/// Sets: nothing.
std::string profile_separators();
/// The entries the file holds: result_count, but never more whole entries
/// than the file contains.
/// Reads: has_modem_profile, modem_profile.
/// Sets: nothing.
size_t profile_result_count();
/// Reads: has_modem_profile, modem_profile.
/// Sets: nothing.
ModemResult profile_result(size_t index);

/// The profile's reset entry; an empty entry when no profile is loaded.
/// Reads: has_modem_profile, modem_profile.
/// Sets: nothing.
ModemResult profile_reset_result();
/// Takes one result entry into the call: its kind, modem flags, speeds and
/// connect description (the port follows a new speed).
/// Reads: calling_out, modem_flags, hardware_flow, connect_description, modem_result_kind, port, the console, the line.
/// Sets: port_speed, modem_flags, hardware_flow, connect_description, modem_result_kind, reported_speed,
/// port.com_speed, the console, the line, the idle loop.
void apply_modem_result(const ModemResult& entry);
/// Applies every entry the (upper-case, writable) line names; the line is
/// cut into words in place.
/// Reads: calling_out, modem_flags, hardware_flow, has_modem_profile, modem_profile, connect_description,
/// modem_result_kind, port, the console, the line.
/// Sets: port_speed, modem_flags, hardware_flow, connect_description, modem_result_kind, reported_speed,
/// port.com_speed, the console, the line, the idle loop.
void match_modem_result(char* line);

/// One 50-byte RESULTS.DAT record.
struct ResultsRecord {
  std::string description;  // at most 22 characters
  std::string response;     // at most 22 characters
  uint16_t connect_speed = 0;
  uint16_t value = 0;
};
constexpr size_t kResultsRecordSize = 50;
constexpr size_t kResultsMaxBytes = 2000;

/// The records of the loaded RESULTS.DAT (whole records only).
/// Reads: has_results_table, results_table, results_table_count.
/// Sets: nothing.
size_t results_record_count();
/// Reads: has_results_table, results_table, results_table_count.
/// Sets: nothing.
ResultsRecord results_record(size_t index);

/// The RESULTS.DAT rule for one modem line: every record whose response
/// equals the line ignoring case is applied, so the last equal one wins. A
/// connection record sets `*speed`, the port speed (its value) and
/// `*connect_text`; any other sets call_result to its value. 1 when at least
/// one record was equal (the dial ends), else 0.
/// Reads: calling_out, hardware_flow, has_results_table, results_table, results_table_count, port, the console,
/// the line.
/// Sets: call_result, port.com_speed, the console, the line, the idle loop.
int match_results_line(const char* line, uint16_t* speed, std::string* connect_text);

/// ASCII comparison ignoring the case of a-z (modem lines and strings).
bool equal_ignoring_case(const std::string& a, const std::string& b);

/// A profile as the host BBS's tools write it, for the lab's sample systems
/// and the tests. Texts longer than their field are cut, leaving the NUL.
struct ModemProfileImage {
  std::string hangup_cmd;
  std::string dial_cmd;
  std::string separators = " ";
  ModemResult reset_result;
  std::vector<ModemResult> results;
};
std::vector<uint8_t> encode_modem_profile(const ModemProfileImage& image);
/// RESULTS.DAT bytes: the records one after the other.
std::vector<uint8_t> encode_results_table(const std::vector<ResultsRecord>& records);
