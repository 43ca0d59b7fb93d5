// The answering side's login: announce this program with NET_IDENT, wait for
// the caller's NET_RESP, give the start signal.
#pragma once

#include <cstdint>

/// 1 when the caller is logged in, 0 when not (the line is then hung up).
uint16_t answer_handshake();
