// The text most recently received from the partner, searched by the login
// handshakes and the modem macros for prompts and answers.
#pragma once

#include <cstdint>

/// The buffer's size: at most 250 characters and their NUL.
constexpr uint16_t kReceivedTextSize = 251;
/// Once this many characters are held, only the last kReceivedTextKeep stay.
constexpr uint16_t kReceivedTextTrim = 128;
constexpr uint16_t kReceivedTextKeep = 127;

/// Recent received characters, always NUL-terminated. Setting received_len
/// to 0 starts a new search without clearing the old text, which stays
/// searchable up to its NUL until the next character arrives.
extern char received_text[kReceivedTextSize];
extern uint16_t received_len;

/// Takes the characters waiting at the port into the buffer and searches it
/// for `text` (plain, case-sensitive). 1 when found. Never waits.
/// Reads: port.com_port_index, the console, the line, the received text.
/// Sets: the console, the line, the idle loop, the received text.
int received_contains(const char* text);
