// CONTACT.NET, per-partner call statistics in 34-byte records. Loaded at
// start-up and again at the end of a call; the accounting updates the
// partner's record and writes the file back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kContactRecordSize = 34;

struct ContactEntry {
  uint16_t node = 0;
  uint16_t connect_count = 0;
  uint16_t fail_count = 0;
  int32_t first_contact_time = 0;
  int32_t last_contact_time = 0;
  int32_t last_delivery_time = 0;
  int32_t last_attempt_time = 0;
  uint32_t total_received = 0;
  uint32_t total_sent = 0;
  int32_t pending = 0;
  bool operator==(const ContactEntry&) const = default;
};

void decode_contact(const uint8_t* record, ContactEntry& out);
void encode_contact(const ContactEntry& entry, uint8_t* record);

void free_contacts();
void load_contacts();
/// Index of the first record with `node`, or -1.
int find_contact(uint16_t node);
void save_contacts();
