// The line kinds that live in the line layer, registered with the driver of
// os/line_driver.h for their prefixes: "telnet:HOST:PORT", a telnet client
// connection (line/endpoint.h). com_open registers them before the line is
// opened; the rest of the program sees a line like any other.
#pragma once

#include "os/line_driver.h"

/// Registers every kind of this layer with the driver (again: no change).
void line_kinds_install();

/// The telnet: kind: carrier while connected; DTR low hangs up, raised again
/// it calls the same address again (as for tcp:).
extern const LineKindOps telnet_line_kind;
