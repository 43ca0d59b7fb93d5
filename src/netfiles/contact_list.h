// CONTACT.NET, per-partner call statistics in 34-byte records. Loaded at
// start-up; at the end of a call the accounting reloads it, updates the
// partner's record and writes it back under one exclusive lock, so that two
// lines finishing at once both get counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

/// Forgets the current network's records.
/// Reads: networks.entries, networks.current.
/// Sets: networks.entries.
void free_contacts();
/// (Re)loads the current network's CONTACT.NET, read with sh_open; a file
/// that does not open leaves no records. A partial last record is ignored.
/// Reads: network_log_path, dos_open_calls, networks, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, networks.entries, the console, the line.
void load_contacts();
/// Index of the first record with `node`, or -1.
/// Reads: networks.entries, networks.current.
/// Sets: nothing.
int find_contact(uint16_t node);

/// The CONTACT.NET handle held between load_contacts_locked() and
/// save_contacts_locked(); -1 when none is held.
struct ContactLock {
  int handle = -1;
  std::string path;  // the file it holds
};
extern ContactLock contact_lock;

/// Opens the current network's CONTACT.NET exclusively (created when
/// missing), reads its records into the current network's list and keeps the
/// file locked while the caller changes them. 1 when the file is held; 0 when
/// it could not be opened, and the list is then empty.
/// Reads: network_log_path, contact_lock.handle, dos_open_calls, networks, os_clock_offset, the console, the line.
/// Sets: contact_lock, dos_open_calls, networks.entries, the console, the line.
int load_contacts_locked();
/// Writes the current network's records back over the start of the held file
/// and releases it; what lies behind them is left as it was, and on a disk
/// without room for them the file stays as it was. Does nothing when no file
/// is held.
/// Reads: network_log_path, contact_lock, dos_open_calls, networks.entries, networks.current, os_clock_offset,
/// the console, the line.
/// Sets: contact_lock.handle, dos_open_calls, the console, the line.
void save_contacts_locked();
