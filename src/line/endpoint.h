// A connection to a partner over the internet, opened by its address:
// "telnet:HOST:PORT" (the telnet protocol on it, the data escaped both ways by
// line/telnet_codec.h) or "tcp:HOST:PORT" (raw bytes). The telnet: line kind
// is one endpoint; a modem inside the program dials endpoints. Nothing here
// blocks for long but the opening (bounded) and an external program's turn.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "line/telnet_codec.h"
#include "os/line_driver.h"

/// How long the opening may take to connect, and to settle the telnet
/// negotiation (bytes sent before it has settled go as NVT, since the peer
/// has not agreed to BINARY yet).
constexpr double kEndpointConnectSeconds = 10.0;
constexpr double kTelnetSettleSeconds = 2.0;

struct EndpointPump;  // an external program's turn on the connection
struct EndpointPumpFree {
  void operator()(EndpointPump* p) const;
};

struct Endpoint {
  bool telnet = false;
  int fd = -1;  // the socket; -1 once hung up
  bool ended = false;
  TelnetCodec codec;
  std::vector<uint8_t> early;    // telnet: data that came while the negotiation settled
  std::vector<uint8_t> held;     // taken for sending, not yet sent (telnet form)
  std::vector<uint8_t> decoded;  // endpoint_read's room, kept between reads
  std::unique_ptr<EndpointPump, EndpointPumpFree> pump;
};

/// Opens `address`, connecting within `connect_seconds`; null with `error`
/// (an errno: ECONNREFUSED for a refused connection, ETIMEDOUT, EINVAL for an
/// address that does not parse...) and `text` (the system's text for it)
/// when it cannot be opened.
std::unique_ptr<Endpoint> endpoint_open(const std::string& address, int& error, std::string& text,
                                        double connect_seconds = kEndpointConnectSeconds);

/// Received data, without blocking: the count, 0 once the connection has
/// ended, -1 with errno EAGAIN when none is there yet (the commands of the
/// telnet protocol are taken out; a read that brought only those is EAGAIN).
/// A peer whose negotiation makes the answers waiting for it pass 64 KiB,
/// since it does not read them, has the connection ended.
ssize_t endpoint_read(Endpoint& e, uint8_t* p, size_t n);
/// Takes what it can of `n` data bytes for sending (n may be 0: moves on what
/// it holds): the count taken, -1 with errno EAGAIN when it can take nothing
/// now, another errno when the connection is broken. What it holds stays
/// bounded (twice its chunk of 4 KiB at most).
ssize_t endpoint_write(Endpoint& e, const uint8_t* p, size_t n);
/// Bytes taken that have not gone out yet.
size_t endpoint_unsent(const Endpoint& e);
/// Sends what it holds, waiting in poll() at most `seconds`; false when
/// something is left.
bool endpoint_flush(Endpoint& e, double seconds);
/// The descriptor to poll for input and room for output; -1 once hung up.
int endpoint_fd(const Endpoint& e);
/// Connected: not hung up and the far side has not closed.
bool endpoint_connected(const Endpoint& e);

/// Standard input and output for an external program: the socket itself for
/// tcp:, for telnet: one end of a socket pair, with a thread carrying the
/// bytes between it and the connection (escaping them both ways) until
/// endpoint_take_back.
LineChildFds endpoint_lend(Endpoint& e);
/// After the program: what came for it that it did not read is appended to
/// `input`, and what it wrote and was not sent yet goes out now.
void endpoint_take_back(Endpoint& e, std::vector<uint8_t>& input);

/// Hangs up (what it holds is sent first, for a moment at most).
void endpoint_close(Endpoint& e);
