// The door's book of callers' addresses: the keys (an IPv6 caller by its
// /64), the share of connections one address may hold, the pause after
// failed identifications in a row, and the bound on the book's size.
#include "door/door_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace {

std::string key_of(const char* text) {
  struct sockaddr_storage ss = {};
  if (strchr(text, ':')) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a->sin6_addr), 1) << text;
    return address_key(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  EXPECT_EQ(inet_pton(AF_INET, text, &a->sin_addr), 1) << text;
  return address_key(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
}

TEST(DoorAddresses, KeysAreTheAddressOrTheSixtyFourOfIpv6) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::1", "::/64"},
  };
  for (auto [address, key] : cases) EXPECT_EQ(key_of(address), key) << address;
  struct sockaddr_un u = {};
  u.sun_family = AF_UNIX;
  EXPECT_EQ(address_key(reinterpret_cast<sockaddr*>(&u), sizeof u), "-");
  struct sockaddr_in shorter = {};
  shorter.sin_family = AF_INET;
  EXPECT_EQ(address_key(reinterpret_cast<sockaddr*>(&shorter), 4), "-");
}

TEST(DoorAddresses, OneAddressHoldsItsShareAndGetsItBack) {
  AddressBook book;
  book.limits.per_address = 2;
  EXPECT_EQ(address_admit(book, "a", 0), ADDRESS_ADMITTED);
  EXPECT_EQ(address_admit(book, "a", 0), ADDRESS_ADMITTED);
  EXPECT_EQ(address_admit(book, "a", 0), ADDRESS_CROWDED);
  EXPECT_EQ(address_admit(book, "b", 0), ADDRESS_ADMITTED);
  address_left(book, "a", 1);
  EXPECT_EQ(address_admit(book, "a", 1), ADDRESS_ADMITTED);
  for (int i = 0; i < 2; ++i) address_left(book, "a", 2);
  address_left(book, "b", 2);
  EXPECT_TRUE(book.entries.empty());  // nothing held: nothing kept
}

TEST(DoorAddresses, FailuresInARowPauseTheAddress) {
  AddressBook book;
  book.limits = {4, 3, 100};
  address_failed(book, "a", 10);
  address_failed(book, "a", 11);
  address_identified(book, "a");  // a caller that got through: the run starts again
  address_failed(book, "a", 12);
  address_failed(book, "a", 13);
  EXPECT_EQ(address_admit(book, "a", 14), ADDRESS_ADMITTED);
  address_left(book, "a", 14);
  address_failed(book, "a", 14);  // the third in a row
  EXPECT_EQ(address_admit(book, "a", 15), ADDRESS_PAUSED);
  EXPECT_EQ(address_admit(book, "a", 113.9), ADDRESS_PAUSED);
  EXPECT_EQ(address_admit(book, "b", 15), ADDRESS_ADMITTED);
  EXPECT_EQ(address_admit(book, "a", 114), ADDRESS_ADMITTED);
  address_left(book, "a", 114);
  // Failures farther apart than the pause make no run.
  address_failed(book, "c", 0);
  address_failed(book, "c", 200);
  address_failed(book, "c", 400);
  EXPECT_EQ(address_admit(book, "c", 401), ADDRESS_ADMITTED);
  // With no limit of failures nothing is ever paused.
  AddressBook open;
  open.limits.failures = 0;
  for (int i = 0; i < 100; ++i) address_failed(open, "a", i);
  EXPECT_EQ(address_admit(open, "a", 100), ADDRESS_ADMITTED);
}

TEST(DoorAddresses, TheBookStaysBounded) {
  AddressBook book;
  book.limits = {1, 1, 100};
  for (size_t i = 0; i < kAddressBookMax; ++i) address_failed(book, "x" + std::to_string(i), 0);
  EXPECT_EQ(book.entries.size(), kAddressBookMax);
  // One more address is not kept: admitted by nothing but the other bounds.
  EXPECT_EQ(address_admit(book, "new", 1), ADDRESS_ADMITTED);
  EXPECT_EQ(address_admit(book, "new", 1), ADDRESS_ADMITTED);
  EXPECT_EQ(book.entries.size(), kAddressBookMax);
  EXPECT_EQ(address_admit(book, "x5", 1), ADDRESS_PAUSED);
  // Once their pauses are over the entries are dropped.
  address_prune(book, 99);
  EXPECT_EQ(book.entries.size(), kAddressBookMax);
  address_prune(book, 100);
  EXPECT_TRUE(book.entries.empty());
}

}  // namespace
