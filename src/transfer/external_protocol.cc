#include "transfer/external_protocol.h"

// Not built yet: transfers arrive with the Y-modem and external-program work.
// Until then nothing moves and every transfer reports failure.

void send_file(const std::string&, uint16_t& ok) { ok = 0; }
void receive_file(const std::string&, uint16_t& ok) { ok = 0; }
std::string external_command(int, const std::string&) { return ""; }
