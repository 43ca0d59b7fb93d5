#include "netfiles/callout_list.h"

// Not built yet: the callout list arrives with the network-files work. Until
// then every list is empty and find_partner finds nobody.

std::vector<CalloutEntry> parse_callouts(const char*, size_t) { return {}; }
std::string format_callout_line(const CalloutEntry&) { return ""; }
void free_callouts() {}
void load_callouts() {}
void find_partner(uint16_t, const char*) {}
void save_callouts() {}
