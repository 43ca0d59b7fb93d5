/*
 * Moves waiting characters from the port into a bounded, NUL-terminated buffer and searches that,
 * trimming it to its tail after the search.
 */
#include "line/received_text.h"

#include <cstring>

#include "line/serial_port.h"

char received_text[kReceivedTextSize];
uint16_t received_len = 0;

int received_contains(const char* text) {
  if (!com_char_ready()) return strstr(received_text, text) != nullptr;
  if (received_len > kReceivedTextSize - 1) received_len = kReceivedTextSize - 1;
  while (com_char_ready() && received_len < kReceivedTextSize - 1)
    received_text[received_len++] = static_cast<char>(com_get_char());
  received_text[received_len] = '\0';
  // Searched before the trim, so text about to be cut off still counts in this pass.
  int found = strstr(received_text, text) != nullptr;
  // Keep the tail, so that a text arriving over two calls is still found.
  if (received_len >= kReceivedTextTrim) {
    // The ranges overlap (with 250 held, 123 to 249 move to 0), hence memmove.
    memmove(received_text, received_text + received_len - kReceivedTextKeep, kReceivedTextKeep);
    received_len = kReceivedTextKeep;
    received_text[received_len] = '\0';
  }
  return found;
}
