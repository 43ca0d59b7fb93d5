// fhslink's frame reader on arbitrary line bytes: no crash and no undefined
// behaviour, the buffer stays bounded, every frame it hands out carries a
// CRC-32 that matches its header and payload, and the payload decoders keep
// to their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fhslink/crc32.h"
#include "fhslink/frame.h"

namespace {

uint32_t stored_crc(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void check_frame(const Frame& f) {
  if (f.length > kMaxPayload) abort();
  const uint8_t* header = f.payload - kHeaderBytes;
  if (header[0] != kSync0 || header[1] != kSync1 || header[2] != f.type) abort();
  if (crc32_update(0, header, kHeaderBytes + f.length) != stored_crc(f.payload + f.length)) abort();
  Offer o;
  if (f.type == FRAME_OFFER && decode_offer(f.payload, f.length, o) && o.name.size() > kMaxName) abort();
  Status s;
  if (f.type == FRAME_STATUS && decode_status(f.payload, f.length, s)) {
    if (s.holes.size() > kMaxHoles) abort();
    for (const Hole& h : s.holes)
      if (h.start >= h.end || h.end > s.span_end) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the bytes arrive: in one piece or in pieces.
  size_t chunk = data[0] == 0 ? kMaxPush : size_t(data[0]);
  FrameReader r;
  for (size_t at = 1; at < size; at += chunk) {
    reader_push(r, data + at, std::min(chunk, size - at));
    Frame f;
    while (reader_next(r, f)) check_frame(f);
    if (r.buffer.size() > kMaxFrameBytes + kMaxPush) abort();
  }
  return 0;
}
