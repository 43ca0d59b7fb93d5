// The detailed log of this call (NETLnnn.LOG in the current network's
// directory): appended to during and after the call, filed with the packet.
#pragma once

/// Appends `text`; opens the log on the first write. nullptr closes it.
void network_log_write(const char* text);
