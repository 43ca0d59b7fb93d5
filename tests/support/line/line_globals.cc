// The line layer's globals, put back before each test (support/os/process_state.h).
// A module of the layer that gains one adds it here, so that no test sees what
// an earlier test left in it.
#include <cstring>

#include "line/block_layer.h"
#include "line/dialer.h"
#include "line/modem_macro.h"
#include "line/received_text.h"
#include "line/serial_port.h"
#include "support/os/process_state.h"

namespace {

auto globals() {
  return std::tie(port, dial_timeout_seconds, dialed_number, macro_state, received_len, block_checks, phase_deadline);
}
SavedGlobals<decltype(globals())> saved;
// The received text, an array, is kept apart.
char saved_text[kReceivedTextSize] = {};

void remember() {
  saved.take(globals());
  memcpy(saved_text, received_text, sizeof saved_text);
}
void release() {}
void reset() {
  saved.put_back(globals());
  memcpy(received_text, saved_text, sizeof saved_text);
}

}  // namespace

const LayerGlobals line_globals = {&netfiles_globals, remember, release, reset};
