/*
 * Checks framing, payload coding and the checksum on byte vectors in memory, with no line
 * involved. data_frame builds good frames, the tests damage them or put noise around them, and
 * read_all pushes the bytes into a FrameReader, taking out every finished frame before the next
 * push. A reader carries unfinished bytes from push to push, so each damage place or chunk size
 * starts with a new one. The checksum is held against a known value and a bitwise loop.
 */
#include "fhslink/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fhslink/crc32.h"

namespace {

// The acknowledgement is fixed at 77, which the round-trip test expects back.
std::vector<uint8_t> data_frame(uint16_t tsn, uint32_t offset, const std::string& text) {
  std::vector<uint8_t> out;
  frame_append(out, FRAME_DATA, tsn, offset, 77, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return out;
}

// Each payload is copied as soon as its frame comes out, because a Frame holds only a pointer and
// a length, and the reader goes on taking bytes. `chunk` must be above 0 or the loop never
// advances; the last push may be shorter.
std::vector<Frame> read_all(FrameReader& r, const std::vector<uint8_t>& bytes, size_t chunk,
                            std::vector<std::string>* payloads) {
  std::vector<Frame> frames;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    reader_push(r, bytes.data() + at, std::min(chunk, bytes.size() - at));
    Frame f;
    while (reader_next(r, f)) {
      frames.push_back(f);
      payloads->emplace_back(reinterpret_cast<const char*>(f.payload), f.length);
    }
  }
  return frames;
}

TEST(FhslinkFrame, RoundTripsEveryFieldInOnePushOrByteByByte) {
  std::vector<uint8_t> line = data_frame(0xBEEF, 0x12345678, "hello");
  std::vector<uint8_t> big(kMaxPayload, 0xA7);  // payload full of sync bytes
  frame_append(line, FRAME_STATUS, 2, 0, 0xFFFFFFFF, big.data(), big.size());
  // One push delivers both frames at once; chunks of 1 and 7 split headers and payloads, so the
  // reader has to resume in the middle of either.
  for (size_t chunk : {line.size(), size_t(1), size_t(7)}) {
    FrameReader r;
    std::vector<std::string> payloads;
    std::vector<Frame> frames = read_all(r, line, chunk, &payloads);
    ASSERT_EQ(frames.size(), 2u) << "chunk " << chunk;
    EXPECT_EQ(frames[0].type, FRAME_DATA);
    EXPECT_EQ(frames[0].tsn, 0xBEEF);
    EXPECT_EQ(frames[0].offset, 0x12345678u);
    EXPECT_EQ(frames[0].ack, 77u);
    EXPECT_EQ(payloads[0], "hello");
    EXPECT_EQ(frames[1].type, FRAME_STATUS);
    EXPECT_EQ(frames[1].ack, 0xFFFFFFFFu);
    EXPECT_EQ(payloads[1], std::string(big.begin(), big.end()));
    // The second payload must be taken by its length: searching it for a sync would count some of
    // it as noise.
    EXPECT_EQ(r.noise_bytes, 0u);
  }
}

// One damaged byte anywhere loses that frame only: the frame after it is
// still found, and nothing damaged is taken.
TEST(FhslinkFrame, DamagedFrameIsRefusedAndTheNextOneFound) {
  std::vector<uint8_t> first = data_frame(1, 0, "first frame payload");
  // Places 0 to 16 lie in the header, the later ones behind it.
  const size_t places[] = {0, 1, 2, 3, 4, 6, 9, 13, 15, 16, 17, 25, first.size() - 1};
  for (size_t at : places) {
    std::vector<uint8_t> line = first;
    // At place 4 this flips a bit in the length's high byte: 19 becomes 16403, and a reader that
    // believed it would wait for bytes that never come.
    line[at] ^= 0x40;
    std::vector<uint8_t> second = data_frame(2, 19, "second");
    line.insert(line.end(), second.begin(), second.end());
    FrameReader r;
    std::vector<std::string> payloads;
    std::vector<Frame> frames = read_all(r, line, 5, &payloads);
    ASSERT_EQ(frames.size(), 1u) << "damage at " << at;
    EXPECT_EQ(frames[0].tsn, 2);
    EXPECT_EQ(payloads[0], "second");
  }
}

TEST(FhslinkFrame, NoiseAndFalseSyncBetweenFramesAreSkipped) {
  // A lone first sync byte, then a full sync with a false header, then another first sync byte
  // right before the real frame. The false header would reach into that frame, so the search must
  // resume just behind the false sync, not a whole header later.
  std::vector<uint8_t> line = {0x00, kSync0, 0x13, kSync0, kSync1, 0x01, 0x02, kSync0};
  std::vector<uint8_t> f = data_frame(5, 0, "x");
  line.insert(line.end(), f.begin(), f.end());
  // The same trap with only four bytes: 0xFF stands where the length's low byte belongs, and the
  // rest of the header would be read from the real frame.
  line.insert(line.end(), {kSync0, kSync1, 'D', 0xFF});
  f = data_frame(6, 1, "y");
  line.insert(line.end(), f.begin(), f.end());
  FrameReader r;
  std::vector<std::string> payloads;
  std::vector<Frame> frames = read_all(r, line, 3, &payloads);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(payloads[0], "x");
  EXPECT_EQ(payloads[1], "y");
  EXPECT_GT(r.noise_bytes, 0u);
}

// A header that claims more than the largest payload is refused at once,
// even when its own check is right, instead of waiting for bytes.
TEST(FhslinkFrame, OversizedLengthIsRefusedWithoutWaiting) {
  std::vector<uint8_t> line = data_frame(1, 0, "");
  uint16_t length = kMaxPayload + 1;
  line[3] = uint8_t(length);
  line[4] = uint8_t(length >> 8);
  // The header's check is the low 16 bits of the CRC over its first 15 bytes, low byte first. It
  // is made again after the length was changed, so that only the length can be the reason for
  // refusal.
  uint16_t check = uint16_t(crc32_update(0, line.data(), 15));
  line[15] = uint8_t(check);
  line[16] = uint8_t(check >> 8);
  std::vector<uint8_t> next = data_frame(2, 0, "after");
  line.insert(line.end(), next.begin(), next.end());
  FrameReader r;
  std::vector<std::string> payloads;
  std::vector<Frame> frames = read_all(r, line, line.size(), &payloads);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(payloads[0], "after");
}

TEST(FhslinkFrame, BufferStaysBoundedWhateverArrives) {
  FrameReader r;
  std::vector<uint8_t> junk(kMaxPush, kSync0);
  // Built with a full payload and then cut, so the header passes its check and the reader has to
  // wait for the largest frame.
  std::vector<uint8_t> header = data_frame(1, 0, std::string(kMaxPayload, 'z'));
  header.resize(kHeaderBytes);  // a good header whose payload never comes
  for (int i = 0; i < 50; ++i) {
    reader_push(r, i % 2 ? junk.data() : header.data(), i % 2 ? junk.size() : header.size());
    Frame f;
    while (reader_next(r, f)) {
    }
    // Measured after draining: at most one unfinished frame and one push may remain.
    EXPECT_LE(r.buffer.size(), kMaxFrameBytes + kMaxPush);
  }
}

TEST(FhslinkFrame, PayloadsRoundTrip) {
  Offer o;
  o.kind = OFFER_FILE;
  o.size = 123456;
  o.crc = 0xCAFEBABE;
  o.name = "P1-0-2.002";
  std::vector<uint8_t> p = encode_offer(o);
  Offer back;
  ASSERT_TRUE(decode_offer(p.data(), p.size(), back));
  EXPECT_EQ(back.kind, o.kind);
  EXPECT_EQ(back.size, o.size);
  EXPECT_EQ(back.crc, o.crc);
  EXPECT_EQ(back.name, o.name);

  Status s;
  s.rx_state = RX_RECEIVING;
  s.flags = STATUS_FIN | STATUS_POLL;
  s.highest_tsn = 0xFFFE;
  s.span_end = 9000;
  // Holes must lie in order within the span, here below 9000, or decoding refuses them.
  s.holes = {{100, 200}, {4000, 8000}};
  p = encode_status(s);
  Status sb;
  ASSERT_TRUE(decode_status(p.data(), p.size(), sb));
  EXPECT_EQ(sb.rx_state, s.rx_state);
  EXPECT_EQ(sb.flags, s.flags);
  EXPECT_EQ(sb.highest_tsn, s.highest_tsn);
  EXPECT_EQ(sb.span_end, s.span_end);
  ASSERT_EQ(sb.holes.size(), 2u);
  EXPECT_EQ(sb.holes[1].start, 4000u);
  EXPECT_EQ(sb.holes[1].end, 8000u);
}

TEST(FhslinkFrame, MalformedPayloadsAreRefused) {
  Offer o;
  o.kind = OFFER_FILE;
  o.name = "abc";
  std::vector<uint8_t> offer = encode_offer(o);
  Status s;
  s.span_end = 50;
  s.holes = {{10, 20}};
  std::vector<uint8_t> status = encode_status(s);
  // Offsets into the encoded bytes: an offer has its kind at 0 and its name length at 9; a status
  // has its state at 0, its hole count at 8, and the first hole's start at 9 and end at 13. So 30
  // at byte 9 turns the hole 10 to 20 into 30 to 20, and 60 at byte 13 passes the span's end of
  // 50.
  struct Case {
    const char* what;
    bool is_offer;
    size_t at;  // byte to change (or npos)
    uint8_t value;
    long resize;  // change of length
  } cases[] = {
      {"offer cut short", true, std::string::npos, 0, -1},
      {"offer name length past the end", true, 9, 4, 0},
      {"offer of an unknown kind", true, 0, 7, 0},
      {"offer with extra bytes", true, std::string::npos, 0, +1},
      {"status with too many holes", false, 8, kMaxHoles + 1, 0},
      {"status hole count past the end", false, 8, 2, 0},
      {"status of an unknown state", false, 0, 9, 0},
      {"status hole that ends before it starts", false, 9, 30, 0},
      {"status hole past the span", false, 13, 60, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> p = c.is_offer ? offer : status;
    if (c.at != std::string::npos) p[c.at] = c.value;
    // Added as a signed number so that -1 drops the last byte; +1 appends a zero.
    p.resize(size_t(long(p.size()) + c.resize));
    Offer ob;
    Status sb;
    bool ok = c.is_offer ? decode_offer(p.data(), p.size(), ob) : decode_status(p.data(), p.size(), sb);
    EXPECT_FALSE(ok) << c.what;
  }
}

TEST(FhslinkCrc32, MatchesTheStandardCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(crc32_update(0, reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xCBF43926u);
  // In pieces, the same.
  uint32_t c = crc32_update(0, reinterpret_cast<const uint8_t*>(text.data()), 4);
  EXPECT_EQ(crc32_update(c, reinterpret_cast<const uint8_t*>(text.data()) + 4, 5), 0xCBF43926u);
}

// The table-driven check, which takes many bytes per step, against the
// definition one bit at a time: every length around the step, at every
// alignment, and continued from a running value.
TEST(FhslinkCrc32, AgreesWithTheBitwiseDefinitionAtEveryLengthAndAlignment) {
  // Uses no table, so a wrong table entry cannot hide in both results.
  auto bitwise = [](uint32_t crc, const uint8_t* p, size_t n) {
    uint32_t c = ~crc;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  std::vector<uint8_t> bytes(200);
  // Each byte is 31 more, modulo 256, than the one eight before it, so mixing up neighbouring
  // groups of eight changes the data.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 3) * 7 + 0xA7);
  for (size_t start = 0; start < 8; ++start) {
    // Length 0 must give back the running value; the furthest read ends at byte 77 of the 200.
    for (size_t n = 0; n <= 70; ++n) {
      const uint8_t* p = bytes.data() + start;
      ASSERT_EQ(crc32_update(0, p, n), bitwise(0, p, n)) << "start " << start << " length " << n;
      ASSERT_EQ(crc32_update(0x12345678, p, n), bitwise(0x12345678, p, n)) << "start " << start << " length " << n;
    }
  }
}

}  // namespace
