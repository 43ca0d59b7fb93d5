#include "link/caller_login.h"

// Not built yet: arrives with the link work.

uint16_t caller_handshake() { return 0; }
