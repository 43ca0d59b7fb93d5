// The calling side's login: from the partner BBS's logon prompt to the
// partner's copy of this program (NN:, identification, NET_IDENT, NET_RESP,
// start byte).
#pragma once

#include <cstdint>

/// 1 when the line is ready for the packet exchange, 0 when the handshake
/// failed (the line is then hung up). Identify-only mode ends the process.
uint16_t caller_handshake();
