// The modem: kind, "modem:PHONEBOOK" or "modem:PHONEBOOK,RATE": a Hayes
// modem inside the program, so that the dialing of a serial modem (configured
// strings, MODEM.DAT, RESULTS.DAT, dial macros, the hang-up) reaches partners
// over the internet. ATD looks the number up in the phone book
// (line/phone_book.h) and connects to the telnet: or tcp: address found
// (line/endpoint.h); the commands are line/hayes_command.h.
//
// The modem runs in a thread of its own at the far end of a socket pair, whose
// near end is the line the driver and an external program use; so the escape
// is timed as the bytes come and an external program has a plain stream.
// Answers: CONNECT <RATE> (default 19200, what the usual connect strings
// know), BUSY when the connection is refused, NO ANSWER when it is not made
// within S7 seconds (30 unless set), NO CARRIER when there is nowhere to go
// (the number is not in the book, the book cannot be read or has a bad line:
// one console line names the file and the line) and when the far side closes.
// Carrier is a call that is up; ATH, ATZ and DTR low end it.
#pragma once

#include <cstdint>
#include <string>

#include "os/line_driver.h"

extern const LineKindOps modem_line_kind;

/// Splits the value after "modem:" into the phone book's path and the rate
/// (a number after the last comma, 300 to 999999); 0 when there is no path or
/// the rate is out of range.
int modem_line_name(const std::string& rest, std::string* book, uint32_t* rate);
