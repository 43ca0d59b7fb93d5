// Modem macro text from anywhere: the statement reader must take any bytes,
// move forward on every statement, and keep keywords and arguments within
// their limits; a command line cut into words must join back to itself; a
// number read from it is always a finite one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "line/dialer.h"
#include "line/line_launch.h"
#include "line/modem_macro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  dialed_number = {"212", "555-1234"};
  size_t pos = 0;
  MacroStatement st;
  for (;;) {
    const size_t before = pos;
    if (!next_macro_statement(text, pos, st)) break;
    if (pos <= before || pos > text.size()) __builtin_trap();
    if (st.keyword.empty() || st.keyword.size() > kMacroTextMax || st.argument.size() > kMacroTextMax) __builtin_trap();
    for (char c : st.keyword)
      if (c >= 'a' && c <= 'z') __builtin_trap();
  }
  if (expand_macro_argument(text).size() > kMacroTextMax) __builtin_trap();
  if (!std::isfinite(macro_number(text))) __builtin_trap();
  std::string joined;
  for (const std::string& w : command_words(text)) joined += w + " ";
  joined.pop_back();  // there is always at least one word
  if (joined != text) __builtin_trap();
  return 0;
}
