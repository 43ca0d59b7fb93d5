// The telnet protocol (RFC 854) for a line over a telnet connection: turns the
// program's plain bytes into the telnet stream and back and answers the peer's
// option negotiation. It does no input or output: the caller moves the bytes.
//
//   TelnetCodec tc;
//   send_all(sock, telnet_codec_start(tc, TELNET_CLIENT));  // our option requests
//   got = read(sock, buf, sizeof buf);
//   telnet_decode(tc, buf, got, data, reply);  // `data` to the program, `reply` back to the socket
//   telnet_encode(tc, bytes, n, out);          // `out` to the socket
//
// It asks for BINARY (RFC 856) in both directions and for the peer's
// SUPPRESS-GO-AHEAD (RFC 858), and suppresses its own when asked; every other
// option is refused once (a WILL with DONT, a DO with WONT) and never again,
// so that no peer can draw it into a negotiation loop. Every command is taken
// out of the data wherever it falls, also cut by a read at any byte;
// subnegotiations are dropped whole as they pass, nothing kept (no option we
// agree to has one). Each direction in which BINARY is not in force is NVT:
// CR goes out as CR NUL (CR LF stays CR LF) and CR NUL comes in as CR.
//
// The server role (the answering side of a telnet connection) also offers
// SUPPRESS-GO-AHEAD and ECHO from the start, so that a person's telnet
// terminal goes to its character mode and leaves the echo to the server
// (relayer-door echoes what is typed at its prompt); the client role refuses
// the echo, so a calling relayer sees none of its own bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

enum TelnetRole : uint8_t { TELNET_CLIENT, TELNET_SERVER };

/// libtelnet's tracker and what the codec keeps between reads (a command cut
/// by a read, the refusals given, a CR waiting for its NUL).
struct TelnetCodecState;
struct TelnetCodecStateFree {
  void operator()(TelnetCodecState* s) const;
};

struct TelnetCodec {
  TelnetRole role = TELNET_CLIENT;
  // The modes agreed so far: the peer sends binary (it does WILL BINARY); we
  // send binary (it agreed to our WILL BINARY); the peer, and we, suppress
  // go-ahead; (server role) the peer agreed to our echoing.
  bool binary_in = false;
  bool binary_out = false;
  bool sga_in = false;
  bool sga_out = false;
  bool echo_out = false;
  std::unique_ptr<TelnetCodecState, TelnetCodecStateFree> state;  // null until started
};

/// Starts (or starts afresh) a connection in `role`: the requests to send
/// first. Empty, and the codec not started, only when memory ran out.
std::vector<uint8_t> telnet_codec_start(TelnetCodec& tc, TelnetRole role);

/// Takes `n` bytes read from the connection. Appends the data they carry to
/// `data` (never more than `n` bytes) and the negotiation answers to send back
/// to `reply`. False when the codec was not started.
bool telnet_decode(TelnetCodec& tc, const uint8_t* in, size_t n, std::vector<uint8_t>& data,
                   std::vector<uint8_t>& reply);

/// Appends to `out` the telnet form of `n` data bytes: FFh doubled, and while
/// we do not send binary, CR followed by NUL unless LF follows it in `in`.
/// At most 2n bytes. False when the codec was not started.
bool telnet_encode(TelnetCodec& tc, const uint8_t* in, size_t n, std::vector<uint8_t>& out);

/// True when `n` bytes read from the connection are data just as they stand
/// (the peer sends binary, no command is under way and none starts in them):
/// telnet_decode would append them unchanged and answer nothing, so a reader
/// may take them where they are instead.
bool telnet_decode_plain(const TelnetCodec& tc, const uint8_t* in, size_t n);

/// True when `n` data bytes go on the wire just as they stand (we send binary
/// and none is FFh): what telnet_encode would append.
bool telnet_encode_plain(const TelnetCodec& tc, const uint8_t* in, size_t n);

/// True once the peer has answered every request we made, so that the mode of
/// each direction is the one the peer chose. A line may wait a moment for
/// this before it carries data, since bytes sent before then go as NVT.
bool telnet_negotiation_settled(const TelnetCodec& tc);
