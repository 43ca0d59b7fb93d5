// Arbitrary bytes as a loaded modem profile and as a loaded RESULTS.DAT:
// decoding and matching must stay inside the block whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "line/modem_profile.h"
#include "state/call_state.h"

namespace {

const char* const kLines[] = {"CONNECT 9600/ARQ", "BUSY", "", "NO CARRIER", "RING", " / CONNECT  14400 V42BIS "};

// Copies a line into a writable buffer of the dialer's size, upper-cased
// and without control characters, as the modem reader delivers it.
void as_modem_line(const uint8_t* data, size_t size, char (&line)[42]) {
  size_t n = 0;
  for (size_t i = 0; i < size && n < 41; ++i) {
    char c = static_cast<char>(data[i]);
    if (c < 0x20) continue;
    line[n++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  line[n] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  call = {};
  call.modem_profile.assign(data, data + size);
  call.has_modem_profile = true;
  apply_modem_result(profile_reset_result());
  profile_hangup_cmd();
  profile_dial_cmd();
  char line[42];
  for (const char* text : kLines) {
    snprintf(line, sizeof line, "%s", text);
    match_modem_result(line);
  }
  // A line made of the file's own bytes, so that entry texts can match.
  const size_t tail = size > 41 ? size - 41 : 0;
  as_modem_line(data + tail, size - tail, line);
  match_modem_result(line);

  call.results_table.assign(data, data + (size < kResultsMaxBytes ? size : kResultsMaxBytes));
  call.results_table_count = static_cast<unsigned>(call.results_table.size() / kResultsRecordSize);
  call.has_results_table = true;
  uint16_t speed = 0;
  std::string text;
  for (const char* l : kLines) match_results_line(l, &speed, &text);
  for (size_t i = 0; i + kResultsRecordSize <= call.results_table.size(); i += kResultsRecordSize) {
    as_modem_line(data + i + 23, 23, line);
    match_results_line(line, &speed, &text);
  }
  return 0;
}
