/*
 * Decodes two binary tables held in the global call state and applies to that state what a modem's
 * answer line means. A line given to match_modem_result is first tested against the skip entries,
 * then cut into words; each word goes through apply_word to apply_modem_result, which changes the
 * result kind, flags, speeds and description. match_results_line works on the other table and
 * compares whole lines instead of words. Entries are decoded from the raw bytes at each use, so
 * the blocks in call must be loaded before matching. The encode functions write the same layouts
 * from the same offset constants.
 */
#include "line/modem_profile.h"

#include <algorithm>
#include <cstring>

#include "line/serial_port.h"
#include "netfiles/config_records.h"
#include "state/call_state.h"

namespace {

// The files come from the host BBS's tools and may be short or damaged:
// every read goes through record_text and this, which read bytes past the
// block as 0.
uint16_t block_u16(const uint8_t* block, size_t size, size_t offset) {
  // The two bytes are checked separately, so a block that ends between them still gives the low
  // one: 0x5678 cut after its first byte reads as 0x78.
  uint16_t low = offset < size ? block[offset] : 0;
  uint16_t high = offset + 1 < size ? block[offset + 1] : 0;
  return static_cast<uint16_t>(low | (high << 8));
}

const uint8_t* profile_data() { return call.modem_profile.data(); }
// The size is 0 while the flag is off, even if the vector still holds bytes, so
// profile_result_count then finds no entries.
size_t profile_size() { return call.has_modem_profile ? call.modem_profile.size() : 0; }

std::string profile_text(size_t offset, size_t field_size) {
  return record_text(profile_data(), profile_size(), offset, field_size);
}

// RESULTS.DAT record layout.
constexpr size_t kRecordDescription = 0, kRecordResponse = 23, kRecordTextSize = 23;
constexpr size_t kRecordConnectSpeed = 46, kRecordValue = 48;

// Entry 2 starts at 823 + 2 * 82 = 987. Given the number of entries as index, this is the size of
// the whole profile, which encode_modem_profile relies on.
size_t result_offset(size_t index) { return kProfileResults + index * kModemResultSize; }

bool ends_wait(uint16_t kind) { return kind != RESULT_NO_END && kind != RESULT_SKIP_LINE && kind != RESULT_SKIP_LINE2; }

void set_description(const ModemResult& entry) {
  // Returning before the append-or-replace choice lets a word without a description keep what
  // earlier words of the line built up.
  if (entry.description.empty()) return;
  if (entry.flags_or & kResultAppendDescription)
    call.connect_description += entry.description;
  else
    call.connect_description = entry.description;
  // What does not fit is dropped from the end: the start of the text says
  // the most about the connection.
  call.connect_description = cut_text(call.connect_description, kConnectDescriptionMax);
}

// The first pass: a line that begins with the text of a kind 9 or 10 entry
// is not looked at any further.
bool line_is_skipped(const char* line) {
  const size_t line_length = strlen(line);
  for (size_t i = 0, n = profile_result_count(); i < n; ++i) {
    uint16_t kind = block_u16(profile_data(), profile_size(), result_offset(i) + kEntryKind);
    if (kind != RESULT_SKIP_LINE && kind != RESULT_SKIP_LINE2) continue;
    std::string text = profile_text(result_offset(i) + kEntryText, kEntryTextSize);
    // The length test must come first, or memcmp could read past the end of the line. No word
    // boundary is needed here: a RING entry also skips "RINGING 9600".
    if (text.size() <= line_length && memcmp(text.data(), line, text.size()) == 0) return true;
  }
  return false;
}

// The second pass, for one word: the first entry in file order whose text
// equals it is applied; later entries with the same text are never reached.
void apply_word(const char* word) {
  for (size_t i = 0, n = profile_result_count(); i < n; ++i) {
    // The comparison is case-sensitive and covers the whole word, so CONNECTED does not reach a
    // CONNECT entry.
    if (profile_text(result_offset(i) + kEntryText, kEntryTextSize) == word) {
      apply_modem_result(profile_result(i));
      return;
    }
  }
}

void put_text(std::vector<uint8_t>& out, size_t offset, size_t field_size, const std::string& text) {
  // Only the characters are copied. The terminating NUL is a byte left untouched after them, so
  // out must be zero-filled and large enough beforehand.
  const std::string t = cut_text(text, field_size - 1);
  std::copy(t.begin(), t.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The mirror of decode_modem_result: a change to the entry layout must hold for both. put_u16 is
// given no size, so out must already reach the end of the entry.
void put_entry(std::vector<uint8_t>& out, size_t offset, const ModemResult& e) {
  put_text(out, offset + kEntryText, kEntryTextSize, e.text);
  put_text(out, offset + kEntryDescription, kEntryDescriptionSize, e.description);
  put_u16(out.data(), offset + kEntryKind, e.kind);
  put_u16(out.data(), offset + kEntryFlagsAnd, e.flags_and);
  put_u16(out.data(), offset + kEntryFlagsOr, e.flags_or);
  put_u16(out.data(), offset + kEntryPortSpeed, e.port_speed);
  put_u16(out.data(), offset + kEntryConnectSpeed, e.connect_speed);
}

uint8_t ascii_upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

}  // namespace

ModemResult decode_modem_result(const uint8_t* block, size_t size, size_t offset) {
  ModemResult r;
  r.text = record_text(block, size, offset + kEntryText, kEntryTextSize);
  r.description = record_text(block, size, offset + kEntryDescription, kEntryDescriptionSize);
  r.kind = block_u16(block, size, offset + kEntryKind);
  r.flags_and = block_u16(block, size, offset + kEntryFlagsAnd);
  r.flags_or = block_u16(block, size, offset + kEntryFlagsOr);
  r.port_speed = block_u16(block, size, offset + kEntryPortSpeed);
  r.connect_speed = block_u16(block, size, offset + kEntryConnectSpeed);
  return r;
}

std::string profile_hangup_cmd() { return profile_text(kProfileHangupCmd, kProfileCmdSize); }
std::string profile_dial_cmd() { return profile_text(kProfileDialCmd, kProfileCmdSize); }
std::string profile_separators() { return profile_text(kProfileSeparators, kProfileSeparatorsSize); }

size_t profile_result_count() {
  size_t size = profile_size();
  size_t promised = block_u16(profile_data(), size, kProfileResultCount);
  // The size test keeps the unsigned subtraction from wrapping on a block that ends before the
  // first entry. The division drops a partial last entry: 11 entries less one byte count as 10.
  size_t held = size > kProfileResults ? (size - kProfileResults) / kModemResultSize : 0;
  return promised < held ? promised : held;
}

ModemResult profile_result(size_t index) {
  // The empty entry is not neutral: its flags_and is 0, so applying it would clear modem_flags.
  if (index >= profile_result_count()) return {};
  return decode_modem_result(profile_data(), profile_size(), result_offset(index));
}

ModemResult profile_reset_result() {
  if (!call.has_modem_profile) return {};
  return decode_modem_result(profile_data(), profile_size(), kProfileResetResult);
}

void apply_modem_result(const ModemResult& entry) {
  set_description(entry);
  // Kind 0 leaves the kind set by an earlier word, so in "CONNECT 9600" the speed entry does not
  // undo the connection.
  if (entry.kind != RESULT_NONE) call.modem_result_kind = entry.kind;
  // Kinds 5, 9 and 10 are stored as 0 so that the wait goes on. This also replaces an ending kind
  // that an earlier word of the line had set.
  if (!ends_wait(call.modem_result_kind)) call.modem_result_kind = RESULT_NONE;
  // AND comes before OR, so an entry can clear and set bits in one step: 0x0F with AND 0x03 and OR
  // 0x10 gives 0x13.
  call.modem_flags = static_cast<uint16_t>((call.modem_flags & entry.flags_and) | entry.flags_or);
  // Only ever switched on here; the port takes it at its next line set-up.
  if (call.modem_flags & MODEM_HARDWARE_FLOW) call.hardware_flow = 1;
  if (entry.port_speed != 0) {
    call.port_speed = entry.port_speed;
    com_set_speed(entry.port_speed);
  }
  if (entry.connect_speed != 0) call.reported_speed = entry.connect_speed;
}

void match_modem_result(char* line) {
  if (!call.has_modem_profile || line_is_skipped(line)) return;
  const std::string separators = profile_separators();
  // NUL is ruled out explicitly, so the loop that skips separators stops at the end of the line
  // whatever the separators field holds.
  auto is_separator = [&](char c) { return c != '\0' && separators.find(c) != std::string::npos; };
  char* p = line;
  for (;;) {
    while (is_separator(*p)) ++p;
    if (*p == '\0') return;
    char* word = p;
    while (*p != '\0' && !is_separator(*p)) ++p;
    // This must be noted before the NUL is written, which erases the difference between a
    // separator and the end of the line. Without it the loop would step past the buffer's end.
    const bool last = *p == '\0';
    *p = '\0';
    apply_word(word);
    if (last) return;
    ++p;
  }
}

size_t results_record_count() {
  if (!call.has_results_table) return 0;
  size_t held = call.results_table.size() / kResultsRecordSize;
  size_t count = call.results_table_count < held ? call.results_table_count : held;
  const size_t most = kResultsMaxBytes / kResultsRecordSize;
  // The smallest of three limits wins: the count given at load time, the whole records in the
  // block, and 2000 / 50 = 40.
  return count < most ? count : most;
}

ResultsRecord results_record(size_t index) {
  if (index >= results_record_count()) return {};
  const uint8_t* block = call.results_table.data();
  const size_t size = call.results_table.size();
  const size_t at = index * kResultsRecordSize;
  ResultsRecord r;
  r.description = record_text(block, size, at + kRecordDescription, kRecordTextSize);
  r.response = record_text(block, size, at + kRecordResponse, kRecordTextSize);
  r.connect_speed = block_u16(block, size, at + kRecordConnectSpeed);
  r.value = block_u16(block, size, at + kRecordValue);
  return r;
}

int match_results_line(const char* line, uint16_t* speed, std::string* connect_text) {
  int ended = 0;
  // The loop runs on after a match, so a later equal record overwrites what an earlier one set.
  for (size_t i = 0, n = results_record_count(); i < n; ++i) {
    ResultsRecord r = results_record(i);
    if (!equal_ignoring_case(r.response, line)) continue;
    ended = 1;
    // A non-zero connect speed marks a connection record, whose value is then the port speed;
    // otherwise the value is the call result. Without a matching connection record *speed and
    // *connect_text keep what the caller put in them.
    if (r.connect_speed != 0) {
      *speed = r.connect_speed;
      com_set_speed(r.value);
      *connect_text = r.description;
    } else {
      call.call_result = r.value;
    }
  }
  return ended;
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  // Equal lengths are a precondition of the loop, which indexes b by the length of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(static_cast<uint8_t>(a[i])) != ascii_upper(static_cast<uint8_t>(b[i]))) return false;
  return true;
}

std::vector<uint8_t> encode_modem_profile(const ModemProfileImage& image) {
  // With n entries this is 823 + 82 * n bytes. The zero fill supplies the NUL after each text and
  // the bytes that no field covers.
  std::vector<uint8_t> out(result_offset(image.results.size()), 0);
  put_text(out, kProfileHangupCmd, kProfileCmdSize, image.hangup_cmd);
  put_text(out, kProfileDialCmd, kProfileCmdSize, image.dial_cmd);
  put_text(out, kProfileSeparators, kProfileSeparatorsSize, image.separators);
  put_entry(out, kProfileResetResult, image.reset_result);
  put_u16(out.data(), kProfileResultCount, static_cast<uint16_t>(image.results.size()));
  for (size_t i = 0; i < image.results.size(); ++i) put_entry(out, result_offset(i), image.results[i]);
  return out;
}

std::vector<uint8_t> encode_results_table(const std::vector<ResultsRecord>& records) {
  // No header or count is stored; a reader has to derive the number of records from the size, at
  // 50 bytes each.
  std::vector<uint8_t> out(records.size() * kResultsRecordSize, 0);
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t at = i * kResultsRecordSize;
    put_text(out, at + kRecordDescription, kRecordTextSize, records[i].description);
    put_text(out, at + kRecordResponse, kRecordTextSize, records[i].response);
    put_u16(out.data(), at + kRecordConnectSpeed, records[i].connect_speed);
    put_u16(out.data(), at + kRecordValue, records[i].value);
  }
  return out;
}
