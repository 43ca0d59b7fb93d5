/*
 * Checks the layout of the contact records, their plain loading and the locked update of
 * CONTACT.NET. Net resets the globals and points a single network at a temp directory; the tests
 * then write a file, load it, change the list in memory and compare the file's bytes. A locked
 * load has to be followed by save_contacts_locked, which writes the records and lets the file go.
 * The last test runs that cycle in several processes at once.
 */
#include "netfiles/contact_list.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netfiles/network_table.h"
#include "os/dos_file.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/os/test_support.h"

// The expected records name only the fields that differ from zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// One network whose folder is a temp dir.
struct Net {
  TempDir dir;
  Net() {
    // The network table and call state are shared by all tests in the program, so each Net starts
    // them empty.
    networks = {};
    call = {};
    NetworkEntry e;
    e.name = "net";
    e.dir = dir.path;
    e.node = 1;
    networks.entries.push_back(e);
    select_network(0);
  }
  std::string contacts() const { return dir / "CONTACT.NET"; }
};

std::vector<uint8_t> record_bytes(const ContactEntry& e) {
  std::vector<uint8_t> b(kContactRecordSize);
  encode_contact(e, b.data());
  return b;
}

// The tail stands for a last record that is incomplete: bytes that loading ignores and saving must
// carry over.
std::vector<uint8_t> file_of(const std::vector<ContactEntry>& list, const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> b;
  for (const ContactEntry& e : list) {
    std::vector<uint8_t> r = record_bytes(e);
    b.insert(b.end(), r.begin(), r.end());
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(ContactList, RecordLayoutIsLittleEndianAtItsOffsets) {
  std::vector<uint8_t> b(kContactRecordSize);
  // Bytes 1 to 34 are all different, so a field read from a wrong offset or in the wrong order
  // shows up. The node's bytes 01 02 read as 0x0201, and the last field, from offset 30, as
  // 0x2221201F.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i + 1);
  ContactEntry e;
  decode_contact(b.data(), e);
  EXPECT_EQ(e.node, 0x0201);
  EXPECT_EQ(e.connect_count, 0x0403);
  EXPECT_EQ(e.fail_count, 0x0605);
  EXPECT_EQ(e.first_contact_time, 0x0A090807);
  EXPECT_EQ(e.last_contact_time, 0x0E0D0C0B);
  EXPECT_EQ(e.last_delivery_time, 0x1211100F);
  EXPECT_EQ(e.last_attempt_time, 0x16151413);
  EXPECT_EQ(e.total_received, 0x1A191817u);
  EXPECT_EQ(e.total_sent, 0x1E1D1C1Bu);
  EXPECT_EQ(e.pending, 0x2221201F);
  // Encoding gives back all 34 bytes, so the fields leave no gap in the record.
  EXPECT_EQ(record_bytes(e), b);

  // The top of the unsigned range and a negative number, to show that the sign survives being
  // stored as an unsigned value.
  ContactEntry high{.node = 0xFFFF, .pending = -2};
  ContactEntry back;
  decode_contact(record_bytes(high).data(), back);
  EXPECT_EQ(back, high);
}

TEST(ContactList, PartialTailIsKeptAndTheLengthNeverChanges) {
  Net n;
  ContactEntry a{.node = 5, .connect_count = 2};
  ContactEntry b{.node = 7, .total_sent = 99};
  // Two bytes short of a record: the file has 2 x 34 + 32 = 100 bytes, which still makes only two
  // entries.
  const std::vector<uint8_t> tail(32, 0xAB);
  write_file(n.contacts(), file_of({a, b}, tail));
  load_contacts();
  ASSERT_EQ(current_network_entry().contacts, (std::vector<ContactEntry>{a, b}));
  ASSERT_EQ(load_contacts_locked(), 1);
  ASSERT_EQ(current_network_entry().contacts, (std::vector<ContactEntry>{a, b}));
  current_network_entry().contacts[1].total_sent = 100;
  save_contacts_locked();
  b.total_sent = 100;
  EXPECT_EQ(read_file(n.contacts()), file_of({a, b}, tail));
}

TEST(ContactList, FindTakesTheFirstRecordOfANode) {
  Net n;
  // Node 5 is there twice; the search goes from the front, so index 0 is found and the later
  // record is never reached.
  write_file(n.contacts(), file_of({{.node = 5}, {.node = 7}, {.node = 5}}));
  load_contacts();
  EXPECT_EQ(find_contact(5), 0);
  EXPECT_EQ(find_contact(7), 1);
  EXPECT_EQ(find_contact(9), -1);
}

TEST(ContactList, MissingFileGivesNoRecordsAndTheLockedLoadCreatesItEmpty) {
  Net n;
  load_contacts();
  EXPECT_TRUE(current_network_entry().contacts.empty());
  EXPECT_EQ(find_contact(5), -1);
  EXPECT_FALSE(dos_file_exists(n.contacts()));
  // Unlike the plain load above, this one creates the file, as it needs something to hold locked.
  ASSERT_EQ(load_contacts_locked(), 1);
  EXPECT_TRUE(current_network_entry().contacts.empty());
  // Saving an empty list writes no records, and it still has to release the file.
  save_contacts_locked();
  ASSERT_TRUE(dos_file_exists(n.contacts()));
  EXPECT_TRUE(read_file(n.contacts()).empty());
}

TEST(ContactList, LockedUpdateHoldsTheFileUntilSaved) {
  Net n;
  const std::vector<uint8_t> tail(5, 0xCD);
  write_file(n.contacts(), file_of({{.node = 5}, {.node = 7}}, tail));
  ASSERT_EQ(load_contacts_locked(), 1);
  // No other line can read the file meanwhile.
  int reader = dos_open(n.contacts(), DOS_RDONLY | DOS_DENYWRITE);
  EXPECT_LT(reader, 0);
  dos_close(reader);
  current_network_entry().contacts[find_contact(7)].fail_count = 3;
  save_contacts_locked();
  // The handle is reset on saving, and that is how a second save knows there is nothing to write.
  EXPECT_EQ(contact_lock.handle, -1);
  EXPECT_EQ(read_file(n.contacts()), file_of({{.node = 5}, {.node = 7, .fail_count = 3}}, tail));
  save_contacts_locked();  // nothing held: nothing happens
  EXPECT_EQ(read_file(n.contacts()), file_of({{.node = 5}, {.node = 7, .fail_count = 3}}, tail));
}

// Several lines finish calls with the same partner at the same moment, again
// and again: every one of their updates is in the file at the end.
TEST(ContactList, ConcurrentLockedUpdatesAreAllCounted) {
  Net n;
  const std::vector<uint8_t> tail(3, 0xEE);
  write_file(n.contacts(), file_of({{.node = 5}, {.node = 7}}, tail));
  constexpr int kProcesses = 6;
  constexpr int kUpdates = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Separate processes, like separate lines: each has its own copy of the list, and only the
    // file is shared. An update made outside the lock would overwrite another's count.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Failures are counted and handed over as the exit code, since a failed expectation in a
      // child would not reach the parent's results.
      int missed = 0;
      for (int u = 0; u < kUpdates; ++u) {
        if (load_contacts_locked() != 1) ++missed;
        int idx = find_contact(7);
        if (idx < 0) {
          ++missed;
        } else {
          // The list was read again under the lock, so this adds to what the other processes have
          // already written.
          ContactEntry& e = current_network_entry().contacts[static_cast<size_t>(idx)];
          e.connect_count++;
          e.total_received += 3;
        }
        save_contacts_locked();
        os_sleep(0.0005);
      }
      // _exit skips the destructors, so a child does not clean up the objects it shares with the
      // parent's test.
      _exit(missed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // All children have to be finished before the file is compared.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 6 x 150 = 900 calls and 3 x 900 = 2700 bytes received; one lost update would leave both too
  // low.
  ContactEntry want{.node = 7, .connect_count = kProcesses * kUpdates, .total_received = 3u * kProcesses * kUpdates};
  EXPECT_EQ(read_file(n.contacts()), file_of({{.node = 5}, want}, tail));
}

}  // namespace
