#include "line/modem_profile.h"

// Not built yet: the modem profile arrives with the line work.

ModemResult profile_reset_result() { return {}; }
void apply_modem_result(const ModemResult&) {}
void match_modem_result(char*) {}
