/*
 * Packs and unpacks record fields byte by byte, low byte first on any host; only the text read is
 * given the record's size, so offsets of numbers must already be in range.
 */
#include "os/record_bytes.h"

#include <cstring>

std::string record_text(const uint8_t* record, size_t record_size, size_t offset, size_t size) {
  if (offset >= record_size) return "";
  if (offset + size > record_size) size = record_size - offset;
  const char* p = reinterpret_cast<const char*>(record + offset);
  // Text ends at the first zero byte or at `size`, so a completely filled field needs no
  // terminator.
  return std::string(p, strnlen(p, size));
}

uint16_t record_u16(const uint8_t* record, size_t offset) {
  return static_cast<uint16_t>(record[offset] | (record[offset + 1] << 8));
}

void put_u16(uint8_t* record, size_t offset, uint16_t value) {
  record[offset] = static_cast<uint8_t>(value & 0xFF);
  record[offset + 1] = static_cast<uint8_t>(value >> 8);
}

uint32_t le32_at(const uint8_t* record, size_t offset) {
  // Widening before the shift keeps a top byte of 0x80 or more out of int's sign bit.
  return static_cast<uint32_t>(record[offset]) | static_cast<uint32_t>(record[offset + 1]) << 8 |
         static_cast<uint32_t>(record[offset + 2]) << 16 | static_cast<uint32_t>(record[offset + 3]) << 24;
}

void put_le32(uint8_t* record, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
