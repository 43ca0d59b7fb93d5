/*
 * Turns the finished call's state into one closing sentence, and the recovery journal into the
 * sentence shown when a run is stopped. An ordered table pairs each outcome with a test and a
 * text; the first row that fits the call and its side wins, so later rows may rely on earlier ones
 * having failed. Calls that got through to the transfers end in the last row, which joins one part
 * for sending and one for receiving. The text builders work on what they are passed, while the
 * showing and updating functions read the shared call, call_end and recovery records. The
 * remaining helpers describe the line itself from its environment value.
 */
#include "call/call_end.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "call/text_of.h"
#include "link/exchange_header.h"
#include "os/console.h"
#include "os/line_driver.h"
#include "os/stop_signals.h"

// Holds what the ending must tell but the call state does not carry, such as a line that would not
// open or where a packet was left. It has to be filled before show_end_of_call reads it.
CallEndFacts call_end;

namespace {

std::string at(uint16_t node) { return "@" + std::to_string(node); }

// The partner as the call knows it: the node its header named, else the one
// called.
uint16_t partner(const CallState& c) { return c.connected_node != 0 ? c.connected_node : c.partner_node; }

// Falls back to the bare file name when no path was recorded, so the advice to check an entry
// still names a file.
std::string callout(const CallEndFacts& f) { return f.callout.empty() ? "CALLOUT.NET" : f.callout; }

// Only the value 1 counts as the calling side; anything else is given the answering side's rows.
bool calling(const CallState& c) { return c.calling_out == 1; }

// What a call that moved nothing leaves of our packet: "; our packet waits
// as ..." when there is one.
std::string packet_waits(const CallState& c) {
  // Empty when there is no packet, so callers can append it without a test and put the full stop
  // after it.
  return c.send_size > 0 ? "; our packet waits as " + c.send_path + " for the next call" : "";
}

// ---- The transfers: one part for each direction ---------------------------------------

struct Part {
  // A part with both flags false is a plain statement, such as "nothing to send": it makes the
  // call neither failed nor delivered.
  std::string words;
  bool failed = false;
  bool moved = false;
};

// A capacity of zero or less is no figure to compare with, so it never blocks. An exact fit
// passes: with 5000 bytes free, a packet of 5000 has room and one of 5001 does not.
bool partner_lacks_room(const CallState& c) { return c.partner_capacity > 0 && c.send_size > c.partner_capacity; }

// Tells where the packet lies after a failed send. The stuck case comes first because outbound_at
// is filled there too, and only then must the user rename the file by hand.
std::string outbound_now(const CallState& c, const CallEndFacts& f) {
  if (f.outbound_stuck)
    return "our packet could not go back: it is left as " + f.outbound_at + "; rename it to " + c.send_path;
  // Here the packet's own name was taken by a newer one, so both names are given.
  if (!f.outbound_at.empty()) return "our packet waits as " + f.outbound_at + ", to go after the new " + c.send_path;
  return "our packet waits as " + c.send_path + " for the next call";
}

// The order decides which reason is told. Bytes sent outrank everything, so a carrier lost
// afterwards does not turn a delivered packet into a failure; lack of room is told ahead of the
// general send failure because it says more.
Part send_part(const CallState& c, const CallEndFacts& f) {
  const std::string p = at(partner(c));
  if (c.bytes_sent > 0) return {text_of("sent %ldk to %s", kilobytes_up(c.bytes_sent), p.c_str()), false, true};
  if (f.left_to_other_line) return {"our packet for " + p + " is left to its call on another line"};
  if (c.send_size <= 0) return {"nothing to send"};
  if (partner_lacks_room(c))
    return {text_of("%s has no room for our %ldk packet (%ldk free there): it waits as %s", p.c_str(),
                    kilobytes_up(c.send_size), kilobytes_up(c.partner_capacity), c.send_path.c_str()),
            true};
  // Tested before the lost carrier, since a failed send may have left the packet under another
  // name, which outbound_now knows and the carrier text does not.
  if (c.send_failed == 1) return {outbound_now(c, f), true};
  if (c.carrier_lost == 1) return {"the line went before our packet: it waits as " + c.send_path, true};
  return {"our packet waits as " + c.send_path + " (" + p + " did not ask for it)"};
}

// Works from the size the partner announced for packets that did not come, and from the bytes
// counted for one that did.
Part receive_part(const CallState& c) {
  const std::string p = at(partner(c));
  const int32_t announced = announced_bytes(c.receive_size);
  if (c.disk_full == 1)
    return {text_of("no room here for %s's %ldk packet (see the free space of the network folder): it waits there",
                    p.c_str(), kilobytes_up(announced)),
            true};
  // packet_received also lets through a packet that was booked with a byte count of 0.
  if (c.bytes_received > 0 || c.packet_received == 1)
    return {text_of("received %ldk from %s", kilobytes_up(c.bytes_received), p.c_str()), false, true};
  if (c.receive_failed == 1) return {p + "'s packet did not come through: it waits there for the next call", true};
  if (announced > 0 && c.carrier_lost == 1) return {"the line went before " + p + "'s packet: it waits there", true};
  if (announced > 0) return {p + "'s packet waits there"};
  return {"nothing to receive"};
}

// One failed direction makes the whole call a failed transfer, even if the other moved: a good
// send with a broken receive reads "Transfer failed: sent 2k to @2; @2's packet did not come
// through...". With nothing moved and nothing failed it reads "Call with @2 done: nothing to send,
// nothing to receive."
std::string transfers(const CallState& c, const CallEndFacts& f) {
  const Part send = send_part(c, f), receive = receive_part(c);
  const bool failed = send.failed || receive.failed;
  const char* head = failed ? "Transfer failed" : send.moved || receive.moved ? "Delivered" : nullptr;
  const std::string joined = send.words + (failed ? "; " : ", ") + receive.words;
  if (head) return std::string(head) + ": " + joined + ".";
  return "Call with " + at(partner(c)) + " done: " + joined + ".";
}

// ---- The rows ------------------------------------------------------------------------

const char* login_stage_words(LinkStage stage) {
  // The stage is the last one reached, so the words name the step that did not follow it.
  switch (stage) {
    case LINK_CONNECTED:
      return "the line went before its logon prompt";
    case LINK_GOT_PROMPT:
      return "no relayer answered there";
    case LINK_GOT_IDENT:
      return "its relayer did not confirm";
    default:
      return "the login did not end";
  }
}

// The tests and texts are plain function pointers, so a row cannot capture anything and must work
// from its two arguments. An outcome name may stand in two rows, one for each side.
struct EndRow {
  const char* outcome;
  int side;  // 1: the calling side's, 0: the answering side's, -1: both
  bool (*applies)(const CallState&, const CallEndFacts&);
  std::string (*says)(const CallState&, const CallEndFacts&);
};

// In order; the first row that applies to the call and its side gives the line.
const EndRow kEndRows[] = {
    {"not-called", 1, [](const CallState&, const CallEndFacts& f) { return f.not_called; },
     [](const CallState&, const CallEndFacts&) -> std::string {
       return "No call made: give the partner's node (-N) and its phone number (-P, or -PCON on a connected line).";
     }},
    {"line-not-opened", 1, [](const CallState&, const CallEndFacts& f) { return f.line_failed; },
     [](const CallState&, const CallEndFacts& f) {
       // Cuts the variable's name off the front: "QUOR_COM1=fd:5" gives "QUOR_COM1". Without an
       // equals sign the whole text is kept.
       return "Line " + f.line + " not opened (" + f.line_error + "): no call made; set " +
              f.line.substr(0, f.line.find('=')) + " to the partner's line, the packet waits for the next call.";
     }},
    {"line-not-opened", 0, [](const CallState&, const CallEndFacts& f) { return f.line_failed; },
     [](const CallState&, const CallEndFacts& f) {
       return "Line " + f.line + " not opened (" + f.line_error + "): no call answered; the host BBS names the line " +
              "it answered in " + f.line.substr(0, f.line.find('=')) + ".";
     }},
    {"no-connection", 1, [](const CallState& c, const CallEndFacts&) { return c.link_stage == LINK_NO_CONNECTION; },
     [](const CallState& c, const CallEndFacts&) {
       const std::string why = c.connect_description.empty() ? "" : " (" + c.connect_description + ")";
       return "No connection to " + at(c.partner_node) + why + ": the packet waits for the next call.";
     }},
    {"busy", 1, [](const CallState& c, const CallEndFacts&) { return c.partner_busy == 1; },
     [](const CallState& c, const CallEndFacts&) {
       // This row must stay above login-failed, which would also take a busy call whose link never
       // came on.
       return "Partner " + at(c.partner_node) +
              " is busy (all its lines are in use): the packet waits for the next call.";
     }},
    {"login-failed", 1, [](const CallState& c, const CallEndFacts&) { return c.link_stage != LINK_ON; },
     [](const CallState& c, const CallEndFacts&) {
       // A stage of LINK_NO_CONNECTION cannot arrive here, because the row for it stands higher.
       return "Login at " + at(c.partner_node) + " failed (" + login_stage_words(c.link_stage) +
              "): the packet waits for the next call.";
     }},
    {"no-login", 0, [](const CallState& c, const CallEndFacts&) { return c.link_stage != LINK_ON; },
     [](const CallState&, const CallEndFacts&) -> std::string {
       return "No caller logged in (it never answered NET_IDENT, or hung up): nothing moved.";
     }},
    {"wrong-system", 1, [](const CallState& c, const CallEndFacts&) { return c.answered_as != 0; },
     [](const CallState& c, const CallEndFacts&) {
       return "Called " + at(c.partner_node) + " but " + at(c.answered_as) + " answered: check the phone number (-P) " +
              "or the line for " + at(c.partner_node) + "; nothing moved.";
     }},
    {"not-listed", 1,
     [](const CallState& c, const CallEndFacts&) {
       // The same test as the refused row plus one more condition, so it has to come first or it
       // would never be reached.
       return c.bad_password == 1 && c.line_noise == 0 && c.partner_unlisted == 1;
     },
     [](const CallState& c, const CallEndFacts& f) {
       return "Node " + at(c.partner_node) + " is not in " + callout(f) +
              " and the partner refused the call: add it there (relayer-config add-partner) or check -N; nothing " +
              "moved.";
     }},
    {"refused", 1, [](const CallState& c, const CallEndFacts&) { return c.bad_password == 1 && c.line_noise == 0; },
     [](const CallState& c, const CallEndFacts& f) {
       return "Partner " + at(c.partner_node) + " refused our password: check its entry in " + callout(f) +
              " (and that " + at(c.partner_node) + " lists us)" + packet_waits(c) + ".";
     }},
    {"new-link-refused", 0, [](const CallState& c, const CallEndFacts&) { return c.new_link_refused == 1; },
     [](const CallState& c, const CallEndFacts& f) {
       return "New link from " + at(c.connected_node) + " refused: it has no password in " + callout(f) +
              " and new links are not taken here (QUOR_NEW_LINKS=refuse); give it one there (relayer-config " +
              "set-partner).";
     }},
    {"unknown-node", 0,
     [](const CallState& c, const CallEndFacts&) {
       // Narrower than the wrong-password row below and therefore placed before it.
       return c.bad_password == 1 && c.line_noise == 0 && c.partner_unlisted == 1;
     },
     [](const CallState& c, const CallEndFacts& f) {
       return "Unknown node " + at(c.connected_node) + " called: it is not in " + callout(f) +
              "; refused (relayer-config add-partner takes it in).";
     }},
    {"wrong-password", 0,
     [](const CallState& c, const CallEndFacts&) { return c.bad_password == 1 && c.line_noise == 0; },
     [](const CallState& c, const CallEndFacts& f) {
       return "Node " + at(c.connected_node) + " called with a wrong password: refused; check its entry in " +
              callout(f) + ".";
     }},
    {"noise", -1, [](const CallState& c, const CallEndFacts&) { return c.line_noise == 1 && c.call_succeeded == 0; },
     [](const CallState& c, const CallEndFacts&) {
       // Node 0 means that no partner is known yet, so the name is left out.
       const std::string with = partner(c) != 0 ? " with " + at(partner(c)) : "";
       return "Line noise in the headers" + with + ": nothing moved" + packet_waits(c) + ".";
     }},
    {"headers-lost", 1, [](const CallState& c, const CallEndFacts&) { return c.call_succeeded == 0; },
     [](const CallState& c, const CallEndFacts&) {
       // From here down the headers did not succeed; the row after this pair can take for granted
       // that they did.
       return "The line to " + at(c.partner_node) + " went during the headers: nothing moved" + packet_waits(c) + ".";
     }},
    {"headers-lost", 0, [](const CallState& c, const CallEndFacts&) { return c.call_succeeded == 0; },
     [](const CallState& c, const CallEndFacts&) {
       const std::string who = c.connected_node != 0 ? " " + at(c.connected_node) : "";
       return "The caller" + who + " hung up during the headers: nothing moved.";
     }},
    {"transfers", -1, [](const CallState&, const CallEndFacts&) { return true; }, transfers},
};

// Returns a reference into the static table, so it stays valid for the whole run.
const EndRow& row_for(const CallState& c, const CallEndFacts& f) {
  const int side = calling(c) ? 1 : 0;
  for (const EndRow& r : kEndRows)
    if ((r.side < 0 || r.side == side) && r.applies(c, f)) return r;
  // The last row applies to both sides and to every call, so the loop has already returned; this
  // keeps a defined result should that row ever change.
  return kEndRows[std::size(kEndRows) - 1];
}

// ---- The stop line ----------------------------------------------------------------------

// `word` as a shell takes it: quoted when it holds anything but plain characters.
std::string shell_word(const std::string& word) {
  // An empty word must be quoted as well, or the shell would drop the argument altogether.
  if (!word.empty() &&
      word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,:@") ==
          std::string::npos)
    return word;
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped
  // quote and opens them again: it's becomes 'it'\''s'.
  for (char ch : word) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return quoted + "'";
}

std::string current_folder() {
  char cwd[4096];
  // getcwd fails when the path does not fit or the folder is gone; the dot keeps the suggested
  // command complete.
  return getcwd(cwd, sizeof cwd) ? cwd : ".";
}

}  // namespace

// Picks its row just as end_of_call_line does, so the two agree as long as the state does not
// change between the calls.
std::string end_of_call_outcome(const CallState& c, const CallEndFacts& f) { return row_for(c, f).outcome; }

std::string end_of_call_line(const CallState& c, const CallEndFacts& f) { return row_for(c, f).says(c, f); }

void show_end_of_call() {
  set_stop_line("");  // the end line is the last word; a stop from here on leaves nothing to put right
  // Printed through %s because the text holds paths and modem words, where a percent sign would be
  // read as a format.
  con_printf("%s\n", end_of_call_line(call, call_end).c_str());
}

// Derives from the journal what recovery will have to do. The result starts with a space or a
// colon, ready to follow other words, and the folder is shell-quoted so the command can be copied
// as it stands.
std::string interrupted_rest(const RecoveryJournal& j, int instance, bool instance_named, const std::string& dir) {
  // A run without QUOR_INSTANCE keeps a journal of its own (recovery.net):
  // only such a run, or recover without --instance, reads it.
  const std::string later =
      instance_named
          ? text_of(" at the next start of instance %d (or now: relayer-config recover %s --instance %d)", instance,
                    shell_word(dir).c_str(), instance)
          : " at the next start without QUOR_INSTANCE (or now: relayer-config recover " + shell_word(dir) + ")";
  // Once filing has begun the packet has come whole, so it no longer counts as being received.
  const bool receiving = !j.receive_path.empty() && !j.receive_filing;
  if (!j.send_temp.empty() && receiving)
    return " while sending and receiving: our packet is put back as " + j.send_path +
           " and what came of the partner's is settled" + later + ".";
  if (!j.send_temp.empty()) return " while sending: the packet is put back as " + j.send_path + later + ".";
  if (j.receive_filing) return ": the partner's packet is filed" + later + ".";
  if (receiving)
    return " while receiving: a whole packet is filed, a part removed," + later +
           "; the partner keeps its packet until it has come whole.";
  // Names were reserved but no transfer had started, so only empty placeholder files are left to
  // remove.
  if (!j.reserved_receive.empty() || !j.reserved_send.empty())
    return ": no packet was moving; the empty names this run held are removed" + later + ".";
  return ": no packet was moving; nothing to put right.";
}

// The sentence is built now and handed over whole, so it describes the journal as last saved at
// this moment. After the journal changes it must be called again, or a stop would give outdated
// advice.
void update_stop_line() {
  const std::string dir = call.start_dir.empty() ? current_folder() : call.start_dir;
  set_stop_line(interrupted_rest(recovery.saved, call.instance_number, call.instance_ext != "net", dir));
}

// A variable that is set but empty still counts as set; only a missing one is marked as the
// default.
std::string line_named(uint16_t port_index, const std::string& connected) {
  const std::string variable = line_variable(port_index);
  const char* value = getenv(variable.c_str());
  std::string text = "Line: " + line_name(port_index) + " (" + variable + (value ? "" : " unset: the default") + ")";
  if (!connected.empty()) text += ", connected at '" + connected + "'";
  return text + ".";
}

// An empty result means the kind could not be told, whether the value is unknown, the descriptor
// is closed or it is something else such as a terminal.
std::string line_kind_word(const std::string& value) {
  if (value.rfind("tcp:", 0) == 0) return "TCP";
  if (value.rfind("telnet:", 0) == 0) return "telnet";
  int r = -1, w = -1;
  // The prefix is tested first, so the parser sees only what follows "fd:". Of the pair, the
  // reading descriptor alone decides the kind.
  if (value.rfind("fd:", 0) != 0 || !parse_fd_pair(value.c_str() + 3, r, w)) return "";
  struct stat st;
  if (fstat(r, &st) != 0) return "";
  if (S_ISSOCK(st.st_mode)) {
    struct sockaddr_storage a = {};
    socklen_t n = sizeof a;
    // fstat has already shown it to be a socket, so a failure here loses only the finer word.
    if (getsockname(r, reinterpret_cast<struct sockaddr*>(&a), &n) != 0) return "socket";
    // The address family separates a network connection from a local socket pair, which is called
    // just "socket".
    return a.ss_family == AF_INET || a.ss_family == AF_INET6 ? "TCP" : "socket";
  }
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISREG(st.st_mode)) return "file";
  return "";
}
