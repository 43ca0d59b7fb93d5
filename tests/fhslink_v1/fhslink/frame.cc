/*
 * Packs frames, offers and statuses into little-endian bytes and unpacks them from a stream that
 * may be noisy or arrive in pieces. Received bytes go in through reader_push, and reader_next is
 * then called until it returns false, so that each complete frame is taken out. Both share the
 * FrameReader's buffer and its start index, which marks how much has been consumed. The offer and
 * status codecs handle payloads only, and their decoders reject any length that doesn't fit
 * exactly.
 */
#include "fhslink/frame.h"

#include <cstring>

#include "fhslink/crc32.h"

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The low 16 bits of the CRC over bytes 0 to 14, which leaves out the check's own field at 15.
uint16_t header_check(const uint8_t* header) { return uint16_t(crc32_update(0, header, 15)); }

bool known_type(uint8_t t) { return t == FRAME_OFFER || t == FRAME_DATA || t == FRAME_STATUS; }

// Checked before the payload has arrived, so a damaged length can't keep the reader waiting for
// bytes that never come.
bool header_ok(const uint8_t* h) {
  return known_type(h[2]) && get16(h + 3) <= kMaxPayload && get16(h + 15) == header_check(h);
}

}  // namespace

void frame_append(std::vector<uint8_t>& out, uint8_t type, uint16_t tsn, uint32_t offset, uint32_t ack,
                  const uint8_t* payload, size_t length) {
  if (length > kMaxPayload) length = kMaxPayload;
  size_t at = out.size();
  out.resize(at + kHeaderBytes + length + kCrcBytes);
  uint8_t* h = out.data() + at;
  h[0] = kSync0;
  h[1] = kSync1;
  h[2] = type;
  put16(h + 3, uint16_t(length));
  put16(h + 5, tsn);
  put32(h + 7, offset);
  put32(h + 11, ack);
  put16(h + 15, header_check(h));
  if (length) std::memcpy(h + kHeaderBytes, payload, length);
  // Covers the header with its check as well as the payload, so this must come after every other
  // field is written.
  put32(h + kHeaderBytes + length, crc32_update(0, h, kHeaderBytes + length));
}

void reader_push(FrameReader& r, const uint8_t* data, size_t n) {
  if (n > kMaxPush) n = kMaxPush;
  // Drop what was consumed before growing, so the buffer stays within one
  // largest frame plus one push.
  if (r.start > 0) {
    // Moves the buffer's contents, so a payload pointer from an earlier reader_next is no longer
    // valid after a push.
    r.buffer.erase(r.buffer.begin(), r.buffer.begin() + long(r.start));
    r.start = 0;
  }
  // A caller that pushes without taking frames out loses the oldest bytes,
  // never the bound.
  constexpr size_t cap = kMaxFrameBytes + kMaxPush;
  if (r.buffer.size() + n > cap) {
    size_t drop = r.buffer.size() + n - cap;
    r.buffer.erase(r.buffer.begin(), r.buffer.begin() + long(drop));
    r.noise_bytes += drop;
  }
  r.buffer.insert(r.buffer.end(), data, data + n);
}

bool reader_next(FrameReader& r, Frame& f) {
  for (;;) {
    const uint8_t* p = r.buffer.data() + r.start;
    size_t avail = r.buffer.size() - r.start;
    // Hunt for the sync pair.
    size_t i = 0;
    while (i + 1 < avail) {
      // The last byte is left out of the search so that p[i + 1] can always be read.
      const void* hit = std::memchr(p + i, kSync0, avail - i - 1);
      if (!hit) {
        i = avail - 1;
        break;
      }
      i = size_t(static_cast<const uint8_t*>(hit) - p);
      if (p[i + 1] == kSync1) break;
      ++i;
    }
    if (i + 1 >= avail) {
      // No pair yet; a last byte that may begin one stays.
      size_t keep = (avail > 0 && p[avail - 1] == kSync0) ? 1 : 0;
      r.noise_bytes += avail - keep;
      r.start += avail - keep;
      return false;
    }
    r.noise_bytes += i;
    r.start += i;
    p += i;
    avail -= i;
    // The partial frame stays at r.start, and the next call resumes there after more bytes are
    // pushed.
    if (avail < kHeaderBytes) return false;
    if (!header_ok(p)) {
      ++r.bad_frames;
      ++r.noise_bytes;
      // Only one byte is skipped, because a real frame may begin inside the false one.
      ++r.start;
      continue;
    }
    size_t length = get16(p + 3);
    size_t total = kHeaderBytes + length + kCrcBytes;
    if (avail < total) return false;
    if (crc32_update(0, p, kHeaderBytes + length) != get32(p + kHeaderBytes + length)) {
      ++r.bad_frames;
      ++r.damaged;
      // The header passed its own check, so its tsn can still tell which frame was damaged.
      r.damaged_tsn = get16(p + 5);
      ++r.noise_bytes;
      ++r.start;
      continue;
    }
    f.type = p[2];
    f.tsn = get16(p + 5);
    f.offset = get32(p + 7);
    f.ack = get32(p + 11);
    // Points into the reader's buffer without copying; use it before the next reader_push.
    f.payload = p + kHeaderBytes;
    f.length = length;
    r.start += total;
    return true;
  }
}

std::vector<uint8_t> encode_offer(const Offer& o) {
  size_t name_len = o.name.size() > kMaxName ? kMaxName : o.name.size();
  std::vector<uint8_t> p(10 + name_len);
  p[0] = o.kind;
  put32(&p[1], o.size);
  put32(&p[5], o.crc);
  p[9] = uint8_t(name_len);
  std::memcpy(p.data() + 10, o.name.data(), name_len);
  return p;
}

bool decode_offer(const uint8_t* p, size_t n, Offer& o) {
  if (n < 10 || (p[0] != OFFER_NOTHING && p[0] != OFFER_FILE) || size_t(p[9]) != n - 10) return false;
  o.kind = p[0];
  o.size = get32(p + 1);
  o.crc = get32(p + 5);
  o.name.assign(reinterpret_cast<const char*>(p + 10), n - 10);
  return true;
}

std::vector<uint8_t> encode_status(const Status& s) {
  size_t count = s.holes.size() > kMaxHoles ? kMaxHoles : s.holes.size();
  // Nine fixed bytes, then eight per hole: two holes make 25 bytes, with the second at 17.
  std::vector<uint8_t> p(9 + 8 * count);
  p[0] = s.rx_state;
  p[1] = s.flags;
  put16(&p[2], s.highest_tsn);
  put32(&p[4], s.span_end);
  p[8] = uint8_t(count);
  for (size_t i = 0; i < count; ++i) {
    put32(&p[9 + 8 * i], s.holes[i].start);
    put32(&p[13 + 8 * i], s.holes[i].end);
  }
  return p;
}

bool decode_status(const uint8_t* p, size_t n, Status& s) {
  if (n < 9 || p[0] > RX_FAILED || p[8] > kMaxHoles || n != 9 + 8 * size_t(p[8])) return false;
  s.rx_state = p[0];
  s.flags = p[1];
  s.highest_tsn = get16(p + 2);
  s.span_end = get32(p + 4);
  s.holes.clear();
  for (size_t i = 0; i < p[8]; ++i) {
    Hole h{get32(p + 9 + 8 * i), get32(p + 13 + 8 * i)};
    // Refuses empty or reversed holes and those past span_end. By now s is partly overwritten, so
    // its contents count only when true is returned.
    if (h.start >= h.end || h.end > s.span_end) return false;
    s.holes.push_back(h);
  }
  return true;
}
