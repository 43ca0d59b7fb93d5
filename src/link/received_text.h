// The text most recently received from the partner, searched by the login
// handshakes and the modem macros for prompts and answers.
#pragma once

#include <cstdint>

extern char received_text[251];
extern uint16_t received_len;

/// Takes waiting characters into the buffer and searches it for `text`.
int received_contains(const char* text);
