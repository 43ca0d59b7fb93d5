// The transfer layer's globals, put back before each test (support/os/process_state.h).
// A module of the layer that gains one adds it here, so that no test sees what
// an earlier test left in it.
#include <unistd.h>

#include "support/os/process_state.h"
#include "transfer/call_status.h"
#include "transfer/external_protocol.h"
#include "transfer/status_window.h"
#include "transfer/transfer_limits.h"

namespace {

auto globals() { return std::tie(transfer_limit_scale, status_window, disk_full_pause_seconds, call_status); }
SavedGlobals<decltype(globals())> saved;

void remember() { saved.take(globals()); }
void release() {
  // The status file's watch.
  if (call_status.watch_fd >= 0) close(call_status.watch_fd);
}
void reset() { saved.put_back(globals()); }

}  // namespace

const LayerGlobals transfer_globals = {&link_globals, remember, release, reset};
