// CRC-32 (the IEEE 802.3 polynomial, reflected, as zip and Ethernet use it):
// the check of every fhslink frame and of every whole file it moves. Used by
// the frame layer and by the sending and receiving sides of a transfer.
#pragma once

#include <cstddef>
#include <cstdint>

/// Continues a CRC-32 over `n` more bytes; start with crc = 0.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t n);
