// The byte helpers of the record files: texts and little-endian numbers read
// and written in place in a record image, byte by byte. Used by the host's
// records, the modem files, the contact list and the packet files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// The NUL-terminated text at `offset`, cut at `size` when it has no NUL.
std::string record_text(const uint8_t* record, size_t record_size, size_t offset, size_t size);
uint16_t record_u16(const uint8_t* record, size_t offset);
void put_u16(uint8_t* record, size_t offset, uint16_t value);
uint32_t le32_at(const uint8_t* record, size_t offset);
void put_le32(uint8_t* record, size_t offset, uint32_t value);
