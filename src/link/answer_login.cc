#include "link/answer_login.h"

// Not built yet: arrives with the link work.

uint16_t answer_handshake() { return 0; }
