// Any bytes from a telnet peer, in pieces of any size: the decoder must give
// exactly the data a plain reading of the stream gives (every command,
// negotiation and subnegotiation taken out wherever the pieces cut it, IAC
// IAC as FFh, CR NUL as CR while the peer does not send binary), never more
// bytes than came in, and answers that are whole negotiations, refusing an
// option at most once. What it decoded, encoded again in the mode agreed,
// decodes to the same bytes at a peer in the opposite mode.
//
// Input: byte 0 picks the role (bit 0) and seeds the piece sizes; the rest
// is the stream.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "line/telnet_codec.h"

namespace {

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kBinary = 0, kEcho = 1, kSga = 3, kCr = 13;

// A plain reading of the stream, written apart from the codec: the data it
// carries, and how many negotiations it holds.
struct Reading {
  std::vector<uint8_t> data;
  size_t negotiations = 0;
};

Reading read_plainly(const uint8_t* p, size_t n) {
  Reading r;
  bool binary = false, cr = false;
  auto data = [&](uint8_t b) {
    if (!binary) {
      if (cr && b == 0) {
        cr = false;
        return;
      }
      cr = b == kCr;
    }
    r.data.push_back(b);
  };
  size_t i = 0;
  while (i < n) {
    if (p[i] != kIac) {
      data(p[i++]);
      continue;
    }
    if (++i == n) break;
    uint8_t c = p[i++];
    // A subnegotiation runs to IAC SE; any other command after an IAC in it
    // ends it and counts as that command.
    while (c == kSb) {
      if (i < n) ++i;  // its option
      c = 0;
      while (i < n) {
        if (p[i++] != kIac) continue;
        if (i == n) break;
        const uint8_t after = p[i++];
        if (after == kIac) continue;
        c = after == kSe ? 0 : after;
        break;
      }
    }
    if (c == kIac) {
      data(kIac);
    } else if (c >= kWill && c <= kDont) {
      if (i == n) break;
      const uint8_t option = p[i++];
      r.negotiations++;
      // We take the peer's BINARY whenever it offers it, so its last word on
      // BINARY is the mode it sends in.
      if (option == kBinary && (c == kWill || c == kWont) && binary != (c == kWill)) {
        binary = c == kWill;
        cr = false;
      }
    }
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size == 0) return 0;
  const TelnetRole role = (input[0] & 1) ? TELNET_SERVER : TELNET_CLIENT;
  uint32_t seed = input[0] * 2654435761u + 1;
  const uint8_t* stream = input + 1;
  const size_t n = size - 1;

  TelnetCodec tc;
  telnet_codec_start(tc, role);
  std::vector<uint8_t> data, reply;
  for (size_t i = 0; i < n;) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % 64;
    if (piece > n - i) piece = n - i;
    const size_t before = data.size();
    if (!telnet_decode(tc, stream + i, piece, data, reply)) __builtin_trap();
    if (data.size() - before > piece) __builtin_trap();
    i += piece;
  }

  const Reading plain = read_plainly(stream, n);
  if (data != plain.data) __builtin_trap();

  // Answers: whole negotiations, at most one per negotiation received, and a
  // refused option refused once.
  if (reply.size() % 3 != 0 || reply.size() > 3 * plain.negotiations) __builtin_trap();
  std::bitset<256> dont, wont;
  for (size_t i = 0; i < reply.size(); i += 3) {
    const uint8_t verb = reply[i + 1], option = reply[i + 2];
    if (reply[i] != kIac || verb < kWill || verb > kDont) __builtin_trap();
    const bool agreed_him = option == kBinary || option == kSga;
    const bool agreed_us = agreed_him || (role == TELNET_SERVER && option == kEcho);
    if (verb == kDont && !agreed_him) {
      if (dont[option]) __builtin_trap();
      dont.set(option);
    }
    if (verb == kWont && !agreed_us) {
      if (wont[option]) __builtin_trap();
      wont.set(option);
    }
  }

  // Back the other way: what we send decodes to the same bytes at a peer
  // that reads in the mode we send in.
  std::vector<uint8_t> wire, back, ignored;
  if (!telnet_encode(tc, data.data(), data.size(), wire)) __builtin_trap();
  if (wire.size() > 2 * data.size()) __builtin_trap();
  TelnetCodec peer;
  telnet_codec_start(peer, role == TELNET_CLIENT ? TELNET_SERVER : TELNET_CLIENT);
  if (tc.binary_out) {
    const uint8_t offer[3] = {kIac, kWill, kBinary};
    telnet_decode(peer, offer, 3, ignored, ignored);
  }
  telnet_decode(peer, wire.data(), wire.size(), back, ignored);
  if (back != data || peer.binary_in != tc.binary_out) __builtin_trap();
  return 0;
}
