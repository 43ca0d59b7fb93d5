// The telnet: kind, "telnet:HOST:PORT": a telnet client connection
// (line/endpoint.h), the data escaped both ways. Carrier while connected; DTR
// low hangs up, raised again it calls the same address again (as for tcp:).
// An external program gets a plain stream: a socket pair whose bytes a thread
// carries to and from the connection.
#pragma once

#include "os/line_driver.h"

extern const LineKindOps telnet_line_kind;
