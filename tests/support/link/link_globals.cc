// The link layer's globals, put back before each test (support/os/process_state.h).
// A module of the layer that gains one adds it here, so that no test sees what
// an earlier test left in it.
#include "link/answer_login.h"
#include "link/caller_login.h"
#include "link/exchange_header.h"
#include "support/os/process_state.h"

namespace {

auto globals() { return std::tie(answer_login_times, caller_login_times, exchange_times, received_header); }
SavedGlobals<decltype(globals())> saved;

void remember() { saved.take(globals()); }
void release() {}
void reset() { saved.put_back(globals()); }

}  // namespace

const LayerGlobals link_globals = {&line_globals, remember, release, reset};
