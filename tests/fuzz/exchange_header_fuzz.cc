// The partner's exchange header from anywhere: the first 128 bytes are the
// block as received (zero-filled when shorter), a 129th byte, when there is
// one, gives our own protocol flags. Reading must take any bytes, and a
// header written back from what was read must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/exchange_header.h"

namespace {

bool same(const ExchangeHeader& a, const ExchangeHeader& b) {
  return a.node == b.node && a.pickup == b.pickup && a.figure == b.figure && a.flags == b.flags && a.size == b.size &&
         a.password == b.password && a.has_free_space == b.has_free_space && a.free_space == b.free_space &&
         a.version == b.version && a.net_name == b.net_name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t block[kHeaderSize] = {};
  memcpy(block, data, size < kHeaderSize ? size : kHeaderSize);
  uint32_t own_flags = size > kHeaderSize ? data[kHeaderSize] : 7;
  ExchangeHeader h = decode_exchange_header(block, own_flags);
  if (h.password.size() > kHeaderSize || h.net_name.size() > kHeaderSize) __builtin_trap();
  if (h.has_free_space != ((own_flags & h.flags & 2) != 0)) __builtin_trap();

  // Written back for a partner whose flags are ours: the same fields, as long
  // as the text fits the block.
  ExchangeHeader sent = h;
  sent.has_free_space = (h.flags & own_flags & 2) != 0;
  uint8_t again[kHeaderSize];
  encode_exchange_header(sent, again);
  if (again[kHeaderSize - 2] == 0 && !same(decode_exchange_header(again, own_flags), sent)) __builtin_trap();
  return 0;
}
