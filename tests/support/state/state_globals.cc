// The state layer's globals, put back before each test (support/os/process_state.h).
// A module of the layer that gains one adds it here, so that no test sees what
// an earlier test left in it.
#include "state/call_state.h"
#include "support/os/process_state.h"

namespace {

auto globals() { return std::tie(call); }
SavedGlobals<decltype(globals())> saved;

void remember() { saved.take(globals()); }
void release() {}
void reset() { saved.put_back(globals()); }

}  // namespace

const LayerGlobals state_globals = {&os_globals, remember, release, reset};
