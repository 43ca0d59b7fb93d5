// What a caller may send to the logon front door before it is identified,
// in pieces of any size, with or without telnet in front: the door answers
// with nothing but its prompts, at most one per piece, keeps no more than its
// small tail, and is identified exactly when the plain data so far holds the
// identification string, checked here by a plain search of all of it.
//
// Input: byte 0 picks the UNIX login (bit 0) and telnet (bit 1) and seeds
// the piece sizes; the rest is what the caller sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "line/telnet_codec.h"
#include "link/link_strings.h"
#include "link/logon_door.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool unix_login = data[0] & 1, telnet = data[0] & 2;
  uint32_t seed = data[0] * 2654435761u + 1;
  ++data;
  --size;
  TelnetCodec tc;
  if (telnet) telnet_codec_start(tc, TELNET_SERVER);
  LogonDoor door;
  door.unix_login = unix_login;
  std::string reply;
  logon_start(door, 0, reply);
  if (reply != (unix_login ? kLogonUnixPrompt : "")) abort();
  const std::string ident = link_ident_string();
  const std::string prompt = kLogonPromptLine;
  std::string all;  // every plain byte so far
  size_t pieces = 0;
  for (size_t at = 0; at < size;) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 97;
    if (n > size - at) n = size - at;
    std::vector<uint8_t> plain, answers;
    if (telnet) {
      telnet_decode(tc, data + at, n, plain, answers);
    } else {
      plain.assign(data + at, data + at + n);
    }
    at += n;
    ++pieces;
    all.append(plain.begin(), plain.end());
    reply.clear();
    LogonStep step = logon_take(door, reinterpret_cast<const char*>(plain.data()), plain.size(), 1.0 * pieces, reply);
    // Identified exactly when the identification is in the data (so in the
    // piece that completed it, since the loop ends there).
    const bool holds = all.find(ident) != std::string::npos;
    if ((step == LOGON_IDENTIFIED) != holds) abort();
    if (step == LOGON_IDENTIFIED) {
      if (!reply.empty()) abort();
      break;
    }
    if (!reply.empty() && reply != prompt) abort();
    if (door.tail.size() > 15) abort();
    if (door.prompts > static_cast<int>(pieces)) abort();
    if (unix_login && !door.unix_answered && door.prompts) abort();
  }
  return 0;
}
