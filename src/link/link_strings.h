// The fixed texts the two copies of the program and the partner's BBS
// recognise each other by during login. Shared by the caller's and the
// answering side's handshake and by the lab's logon front door, so that all
// of them always agree.
#pragma once

#include <cstddef>
#include <string>

/// The 13 printable characters the caller types at the BBS's "NN:" prompt.
constexpr char LINK_IDENT_TEXT[] = "QUORNET-RELAY";
/// The identification byte before the text, and the end of the line after it.
constexpr char LINK_IDENT_LEAD = '\x18';
constexpr char LINK_IDENT_END = '\r';
/// The identification string as it goes on the line for `text`: the lead
/// byte, the text, the end of the line.
inline std::string link_ident_string(const std::string& text = LINK_IDENT_TEXT) {
  return LINK_IDENT_LEAD + text + LINK_IDENT_END;
}

/// Sent by the answering program to announce itself; the hidden attribute
/// keeps it off a human caller's screen, and the attribute reset at its end
/// puts the screen back.
constexpr char NET_IDENT[] = "\x1b[8mrelayer answer side here\x1b[0m";
/// The caller's reply to NET_IDENT.
constexpr char NET_RESP[] = "\x1b[8mnetcaller\x1b[0m";

/// The answering side's start signal (the caller needs one of the three).
constexpr char LINK_START_BYTES[] = "\x02\x02\x02";
constexpr char LINK_START_BYTE = '\x02';
/// What an answering service says, before it hangs up, to a caller it has
/// no free line for ("All lines are busy. Call again later."): the caller
/// gives up on hearing it.
constexpr char LINK_BUSY_TEXT[] = "All lines are busy";
/// What the caller sends to wake the BBS's logon prompt.
constexpr char LINK_NUDGE[] = "N ";
/// The BBS's logon prompt the caller waits for.
constexpr char LINK_LOGON_PROMPT[] = "NN:";
/// A UNIX system's prompt, and the caller's one answer to it.
constexpr char LINK_UNIX_PROMPT[] = "login:";
constexpr char LINK_UNIX_ANSWER[] =
    "\x15"
    "bbs\r";

constexpr size_t kLinkIdentTextLength = sizeof LINK_IDENT_TEXT - 1;
static_assert(kLinkIdentTextLength == 13);
static_assert(sizeof NET_IDENT - 1 == 32);
static_assert(sizeof NET_RESP - 1 == 17);
static_assert(sizeof LINK_UNIX_ANSWER - 1 == 5);
