#include "netfiles/contact_list.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "netfiles/book_file.h"
#include "netfiles/config_records.h"
#include "netfiles/network_table.h"
#include "netfiles/shared_file.h"
#include "os/exit.h"

ContactLock contact_lock;

namespace {

const char kContactName[] = "CONTACT.NET";

// excl_open gives up after about half a second; the end-of-call update may
// wait a little longer for other lines rather than lose its statistics.
constexpr int kLockRounds = 4;

// Fills the current network's list from the bytes of a CONTACT.NET.
void take_records(const std::vector<uint8_t>& bytes) {
  NetworkEntry& net = current_network_entry();
  size_t count = bytes.size() / kContactRecordSize;
  net.contacts.resize(count);
  for (size_t i = 0; i < count; ++i) decode_contact(bytes.data() + i * kContactRecordSize, net.contacts[i]);
  net.contacts_loaded = true;
}

// Loads the records through `read`, which returns false when the file does
// not open; a list that does not fit in memory ends the run quietly, as the
// host BBS knows it.
template <typename Read>
void load_with(Read read) {
  try {
    std::vector<uint8_t> bytes;
    if (read(bytes)) take_records(bytes);
  } catch (const std::bad_alloc&) {
    program_exit(0);
  }
}

// Writes the current network's records over the start of `handle`'s file
// (the book at `path`), what lies behind them kept: all of them or, when
// the disk has no room for them, none.
void write_records(int handle, const std::string& path) {
  const std::vector<ContactEntry>& list = current_network_entry().contacts;
  std::vector<uint8_t> bytes(list.size() * kContactRecordSize);
  for (size_t i = 0; i < list.size(); ++i) encode_contact(list[i], bytes.data() + i * kContactRecordSize);
  const long length = dos_length(handle);
  if (length > static_cast<long>(bytes.size())) {
    std::vector<uint8_t> rest(static_cast<size_t>(length) - bytes.size());
    if (dos_read_at(handle, rest.data(), rest.size(), static_cast<long>(bytes.size())) !=
        static_cast<long>(rest.size()))
      return;  // the file cannot be read back: left as it is
    bytes.insert(bytes.end(), rest.begin(), rest.end());
  }
  book_rewrite(handle, path, bytes.data(), bytes.size());
}

}  // namespace

void decode_contact(const uint8_t* r, ContactEntry& out) {
  out.node = record_u16(r, 0);
  out.connect_count = record_u16(r, 2);
  out.fail_count = record_u16(r, 4);
  out.first_contact_time = static_cast<int32_t>(le32_at(r, 6));
  out.last_contact_time = static_cast<int32_t>(le32_at(r, 10));
  out.last_delivery_time = static_cast<int32_t>(le32_at(r, 14));
  out.last_attempt_time = static_cast<int32_t>(le32_at(r, 18));
  out.total_received = le32_at(r, 22);
  out.total_sent = le32_at(r, 26);
  out.pending = static_cast<int32_t>(le32_at(r, 30));
}

void encode_contact(const ContactEntry& e, uint8_t* r) {
  put_u16(r, 0, e.node);
  put_u16(r, 2, e.connect_count);
  put_u16(r, 4, e.fail_count);
  put_le32(r, 6, static_cast<uint32_t>(e.first_contact_time));
  put_le32(r, 10, static_cast<uint32_t>(e.last_contact_time));
  put_le32(r, 14, static_cast<uint32_t>(e.last_delivery_time));
  put_le32(r, 18, static_cast<uint32_t>(e.last_attempt_time));
  put_le32(r, 22, e.total_received);
  put_le32(r, 26, e.total_sent);
  put_le32(r, 30, static_cast<uint32_t>(e.pending));
}

void free_contacts() {
  if (network_count() == 0) return;
  NetworkEntry& net = current_network_entry();
  net.contacts = {};
  net.contacts_loaded = false;
}

void load_contacts() {
  if (network_count() == 0) return;
  free_contacts();
  load_with([](std::vector<uint8_t>& bytes) { return read_current_net_list(kContactName, bytes); });
}

int find_contact(uint16_t node) {
  if (network_count() == 0) return -1;
  const std::vector<ContactEntry>& list = current_network_entry().contacts;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].node == node) return static_cast<int>(i);
  return -1;
}

int load_contacts_locked() {
  if (network_count() == 0) return 0;
  contact_lock.handle = close_guard(contact_lock.handle);
  free_contacts();
  int h = -1;
  const std::string path = current_net_file(kContactName);
  for (int round = 0; round < kLockRounds && h < 0; ++round) {
    h = book_open(path, DOS_CREAT);
    if (h < 0 && errno != EACCES) break;
  }
  if (h < 0) return 0;
  contact_lock.handle = h;
  contact_lock.path = path;
  load_with([h](std::vector<uint8_t>& bytes) {
    read_to_end(h, bytes);
    return true;
  });
  return 1;
}

void save_contacts_locked() {
  if (contact_lock.handle < 0) return;
  if (network_count() != 0) write_records(contact_lock.handle, contact_lock.path);
  contact_lock.handle = close_guard(contact_lock.handle);
}
