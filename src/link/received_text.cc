#include "link/received_text.h"

// Not built yet: arrives with the link work.

char received_text[251];
uint16_t received_len = 0;

int received_contains(const char*) { return 0; }
