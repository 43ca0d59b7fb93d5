/*
 * Holds the table of line kinds and registers them with the driver in table order, the device kind
 * with its empty prefix first.
 */
#include "line/line_kinds.h"

#include "line/line_device.h"
#include "line/line_fd.h"
#include "line/line_modem.h"
#include "line/line_tcp.h"
#include "line/line_telnet.h"

const LineKindOps* const kLineKinds[kLineKindCount] = {&device_line_kind, &fd_line_kind, &tcp_line_kind,
                                                       &telnet_line_kind, &modem_line_kind};

void line_kinds_install() {
  for (const LineKindOps* kind : kLineKinds) line_register_kind(kind);
}
