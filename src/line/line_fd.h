// The fd: kind, "fd:N" (one descriptor both ways) or "fd:R,W": descriptors
// the host BBS, a door or a test hands down, already connected. They are the
// host's: their flags and terminal modes are given back when the line is
// released, and they are never closed here. A socket among them is a
// connection: DTR low hangs it up for good. Console text never goes to them.
#pragma once

#include "os/line_driver.h"

extern const LineKindOps fd_line_kind;
