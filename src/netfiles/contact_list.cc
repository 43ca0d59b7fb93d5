#include "netfiles/contact_list.h"

// Not built yet: contact statistics arrive with the network-files work.

void decode_contact(const uint8_t*, ContactEntry& out) { out = {}; }
void encode_contact(const ContactEntry&, uint8_t*) {}
void free_contacts() {}
void load_contacts() {}
int find_contact(uint16_t) { return -1; }
void save_contacts() {}
