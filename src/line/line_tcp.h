// The tcp: kind, "tcp:HOST:PORT" (HOST a name or an address, [IPv6] too): a
// raw TCP connection the driver opens itself, made at the initialisation
// within kTcpConnectSeconds. Carrier while connected; DTR low hangs up, and
// DTR raised again calls the same address again, as a modem is ready again
// after DTR returns.
#pragma once

#include <string>

#include "os/line_driver.h"

/// How long opening a tcp: line may take.
constexpr double kTcpConnectSeconds = 10.0;

extern const LineKindOps tcp_line_kind;

/// Connects to "HOST:PORT" (HOST a name or an address, [IPv6] too) within
/// `seconds`: a blocking socket with TCP_NODELAY, or -1 with `error` set to
/// the errno of the failure (ECONNREFUSED, ETIMEDOUT; EINVAL for a target
/// that does not parse, EHOSTUNREACH for a name that is not found) and
/// `text` to the system's text for it.
int line_tcp_connect(const std::string& target, double seconds, int& error, std::string& text);
