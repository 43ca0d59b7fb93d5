// The netfiles layer's globals, put back before each test (support/os/process_state.h).
// A module of the layer that gains one adds it here, so that no test sees what
// an earlier test left in it.
#include "netfiles/config_records.h"
#include "netfiles/contact_list.h"
#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "os/dos_file.h"
#include "support/os/process_state.h"

namespace {

auto globals() { return std::tie(config, instance_override, status, contact_lock, networks); }
SavedGlobals<decltype(globals())> saved;

void remember() { saved.take(globals()); }
void release() {
  // The network log and the contacts' lock.
  network_log_reset();
  if (contact_lock.handle >= 0) dos_close(contact_lock.handle);
}
void reset() { saved.put_back(globals()); }

}  // namespace

const LayerGlobals netfiles_globals = {&state_globals, remember, release, reset};
