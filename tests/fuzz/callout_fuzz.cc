// CALLOUT.NET text from anywhere: the parser must take any bytes, and a list
// written back from the parsed entries must read back as the same entries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "netfiles/callout_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<CalloutEntry> entries = parse_callouts(reinterpret_cast<const char*>(data), size);
  std::string text;
  for (const CalloutEntry& e : entries) text += format_callout_line(e);
  std::vector<CalloutEntry> again = parse_callouts(text.data(), text.size());
  if (again.size() != entries.size()) __builtin_trap();
  for (size_t i = 0; i < entries.size(); ++i) {
    CalloutEntry want = entries[i];
    // A line shows the pair only when one of them is above 0; otherwise it
    // reads back as "none" for both.
    if (want.open_value <= 0 && want.close_value <= 0) want.open_value = want.close_value = -1;
    if (!(again[i] == want)) __builtin_trap();
  }
  return 0;
}
