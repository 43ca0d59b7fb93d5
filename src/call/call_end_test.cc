/*
 * Checks the one-line reports a call leaves on the console. Small builders make a call state for
 * either side, each table case alters a copy of it, and both the outcome name and the full
 * sentence are compared, so a change of wording or of row order shows up as a failure. Further
 * tests feed recovery journals to the stop-line text, follow the shared call, recovery and
 * stop_line globals through an update and the end of a call, and check how a line is named from
 * the environment and classified from its descriptor.
 */
#include "call/call_end.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "os/console.h"
#include "os/stop_signals.h"
#include "support/os/test_support.h"

namespace {

// The call state of a call whose headers went both ways, on either side:
// the calling side called @2, the answering side was called by @1.
CallState through(bool calling) {
  // No packet sizes or byte counts are set, so this state unchanged stands for a good call with
  // nothing to move either way; cases add sizes to it. The node and send_path belong together: @2
  // with S2.net when calling, @1 with S1.net when answering.
  CallState c;
  c.calling_out = calling ? 1 : 0;
  c.partner_node = c.connected_node = calling ? 2 : 1;
  c.link_stage = LINK_ON;
  c.send_header_result = c.receive_header_result = HEADER_WORKED;
  c.call_succeeded = 1;
  c.send_path = calling ? "NET/S2.net" : "NET/S1.net";
  return c;
}

// A call the other side hung up on right after our header.
CallState refused(bool calling) {
  // Starts from the good call and takes back what a refusal undoes. The caller sent its header and
  // got a hangup in place of the reply; the answering side read the caller's header and never ran
  // its own. Only the calling side sets call_failed.
  CallState c = through(calling);
  c.call_succeeded = 0;
  c.call_failed = calling ? 1 : 0;
  c.receive_header_result = calling ? HEADER_HANGUP : HEADER_WORKED;
  c.send_header_result = calling ? HEADER_WORKED : HEADER_NOT_RUN;
  c.carrier_lost = 1;
  c.bad_password = 1;
  return c;
}

// A call that never got as far as the headers: `stage` is how far it got.
CallState before_headers(bool calling, LinkStage stage) {
  // The answering side has node 0 here, since a caller is known only from its header. The expected
  // lines for these states therefore name a partner only when calling.
  CallState c;
  c.calling_out = calling ? 1 : 0;
  c.partner_node = calling ? 2 : 0;
  c.link_stage = stage;
  c.call_failed = calling ? 1 : 0;
  c.carrier_lost = 1;
  return c;
}

// One call and what must be said of it. `change` gets the state and the driver's facts together
// because some outcomes, such as a line that did not open, are decided by the facts alone.
struct EndCase {
  const char* name;
  CallState state;
  std::function<void(CallState&, CallEndFacts&)> change;
  const char* outcome;
  const char* line;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EndCase. Without it a failing case would be shown as a dump of the object's bytes instead of its
// name.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// For cases where the builder's state is already the whole case.
auto none = [](CallState&, CallEndFacts&) {};

// Several cases share a starting state on purpose, so that one flag or fact decides the row. For
// example, a calling side at LINK_CONNECTED gives "login-failed" unchanged, "busy" with
// partner_busy and "line-not-opened" with line_failed. A new row placed too early in the outcome
// table would take over one of these.
const EndCase kEndCases[] = {
    // Delivered, both ways, on both sides.
    {"CallerDeliversBothWays", through(true),
     [](CallState& c, CallEndFacts&) {
       // Sizes are shown in units of 1024 bytes, rounded up: 3000 / 1024 is 2.93 and prints as 3k,
       // 2000 / 1024 is 1.95 and prints as 2k. The next calling case sends a single byte, which
       // must print as 1k and not 0k.
       c.send_size = c.bytes_sent = 3000;
       c.receive_size = c.bytes_received = 2000;
       c.packet_received = c.files_received = 1;
     },
     "transfers", "Delivered: sent 3k to @2, received 2k from @2."},
    {"AnswerDeliversBothWays", through(false),
     [](CallState& c, CallEndFacts&) {
       // The caller's numbers swapped, so that a mix-up of direction or of node between the two
       // sides would show in the text.
       c.send_size = c.bytes_sent = 2000;
       c.receive_size = c.bytes_received = 3000;
       c.packet_received = c.files_received = 1;
     },
     "transfers", "Delivered: sent 2k to @1, received 3k from @1."},
    {"CallerSendsOnly", through(true), [](CallState& c, CallEndFacts&) { c.send_size = c.bytes_sent = 1; }, "transfers",
     "Delivered: sent 1k to @2, nothing to receive."},
    {"NothingEitherWay", through(true), none, "transfers", "Call with @2 done: nothing to send, nothing to receive."},
    {"AnswerLeavesItsPacketToTheOtherLine", through(false),
     [](CallState& c, CallEndFacts& f) {
       // 1024 bytes is exactly one unit and must stay 1k, which a rounding that always adds one
       // would get wrong. No send_size is set, yet the line must not say "nothing to send": the
       // fact takes precedence over the size.
       f.left_to_other_line = true;
       c.receive_size = c.bytes_received = 1024;
       c.packet_received = 1;
     },
     "transfers", "Delivered: our packet for @1 is left to its call on another line, received 1k from @1."},
    // The password: refused by the partner, or refused here.
    {"CallerRefused", refused(true), [](CallState& c, CallEndFacts&) { c.send_size = 3000; }, "refused",
     "Partner @2 refused our password: check its entry in NET/CALLOUT.NET (and that @2 lists us); our packet waits as "
     "NET/S2.net for the next call."},
    {"AnswerWrongPassword", refused(false), none, "wrong-password",
     "Node @1 called with a wrong password: refused; check its entry in NET/CALLOUT.NET."},
    // An unknown node: called from here, or calling here.
    {"CallerCalledAnUnlistedNode", refused(true),
     [](CallState& c, CallEndFacts&) {
       // bad_password is still set from refused(), so the unlisted node has to be recognised
       // before the plain refusal; otherwise the sysop would be told to check an entry that does
       // not exist.
       c.partner_node = c.connected_node = 5;
       c.partner_unlisted = 1;
     },
     "not-listed",
     "Node @5 is not in NET/CALLOUT.NET and the partner refused the call: add it there (relayer-config add-partner) "
     "or check -N; nothing moved."},
    {"AnswerUnknownNode", refused(false),
     [](CallState& c, CallEndFacts&) {
       // The same precedence on the answering side: without partner_unlisted this state would read
       // as a wrong password. The new-link case further down relies on its own flag winning over
       // bad_password in the same way.
       c.partner_node = c.connected_node = 5;
       c.partner_unlisted = 1;
     },
     "unknown-node",
     "Unknown node @5 called: it is not in NET/CALLOUT.NET; refused (relayer-config add-partner takes it in)."},
    {"CallerReachedAnotherSystem", through(true),
     [](CallState& c, CallEndFacts&) {
       // Node 5 was called and 2 answered. A lost carrier with call_succeeded at 0 is also what
       // cut headers look like, so the differing answered_as must be looked at first.
       c.partner_node = c.connected_node = 5;
       c.answered_as = 2;
       c.carrier_lost = 1;
       c.call_succeeded = 0;
     },
     "wrong-system", "Called @5 but @2 answered: check the phone number (-P) or the line for @5; nothing moved."},
    {"AnswerRefusesANewLink", refused(false), [](CallState& c, CallEndFacts&) { c.new_link_refused = 1; },
     "new-link-refused",
     "New link from @1 refused: it has no password in NET/CALLOUT.NET and new links are not taken here "
     "(QUOR_NEW_LINKS=refuse); give it one there (relayer-config set-partner)."},
    // Busy: all the partner's lines in use (only a caller is told so).
    {"CallerToldBusy", before_headers(true, LINK_CONNECTED), [](CallState& c, CallEndFacts&) { c.partner_busy = 1; },
     "busy", "Partner @2 is busy (all its lines are in use): the packet waits for the next call."},
    // A transfer that failed, each way, on both sides.
    {"CallerSendFailed", through(true),
     [](CallState& c, CallEndFacts&) {
       // outbound_at stays empty, which means the packet is back under send_path, and that is the
       // name the line gives.
       c.send_size = 3000;
       c.send_failed = 1;
       c.carrier_lost = 1;
     },
     "transfers", "Transfer failed: our packet waits as NET/S2.net for the next call; nothing to receive."},
    {"CallerSendFailedAfterANewPacket", through(true),
     [](CallState& c, CallEndFacts& f) {
       // A packet made during the call has taken the name S2.net, so ours is kept under another
       // one. The line must give both names and their order, and still report the direction that
       // worked.
       c.send_size = 3000;
       c.send_failed = 1;
       f.outbound_at = "NET/S2.001";
       c.receive_size = c.bytes_received = 2000;
       c.packet_received = 1;
     },
     "transfers",
     "Transfer failed: our packet waits as NET/S2.001, to go after the new NET/S2.net; received 2k from @2."},
    {"CallerSendFailedAndCouldNotPutBack", through(true),
     [](CallState& c, CallEndFacts& f) {
       // With outbound_stuck the same field holds a temporary name that does not suit the next
       // call, so the line has to ask for the rename instead of promising that the packet waits.
       c.send_size = 3000;
       c.send_failed = 1;
       f.outbound_at = "NET/P1-0-5.net";
       f.outbound_stuck = true;
     },
     "transfers",
     "Transfer failed: our packet could not go back: it is left as NET/P1-0-5.net; rename it to NET/S2.net; nothing "
     "to receive."},
    {"AnswerReceiveFailed", through(false),
     [](CallState& c, CallEndFacts&) {
       // The failed direction is the partner's packet, so the line says it waits at the partner's
       // end and names no file of ours.
       c.receive_size = 3000;
       c.receive_failed = 1;
     },
     "transfers",
     "Transfer failed: nothing to send; @1's packet did not come through: it waits there for the next call."},
    {"AnswerSendFailed", through(false),
     [](CallState& c, CallEndFacts&) {
       c.receive_size = c.bytes_received = 3000;
       c.packet_received = 1;
       c.send_size = 2000;
       c.send_failed = 1;
     },
     "transfers", "Transfer failed: our packet waits as NET/S1.net for the next call; received 3k from @1."},
    {"CallerLineGoneBeforeTheTransfers", through(true),
     [](CallState& c, CallEndFacts&) {
       // Neither send_failed nor receive_failed is set: packets were announced, no bytes moved and
       // the carrier is gone. With the carrier still up, as in the next case, an unsent packet
       // counts as not asked for, and the line begins "Call with @1 done" instead of "Transfer
       // failed".
       c.send_size = 3000;
       c.receive_size = 2000;
       c.carrier_lost = 1;
     },
     "transfers",
     "Transfer failed: the line went before our packet: it waits as NET/S2.net; the line went before @2's packet: it "
     "waits there."},
    {"AnswerNotAskedForItsPacket", through(false), [](CallState& c, CallEndFacts&) { c.send_size = 2000; }, "transfers",
     "Call with @1 done: our packet waits as NET/S1.net (@1 did not ask for it), nothing to receive."},
    {"CallerPartnerWithoutRoom", through(true),
     [](CallState& c, CallEndFacts&) {
       // 150000 bytes do not fit in the 102400 free at the partner. 150000 / 1024 is 146.48, shown
       // as 147k, next to 100k for the room.
       c.send_size = 150000;
       c.partner_capacity = 100 * 1024;
     },
     "transfers",
     "Transfer failed: @2 has no room for our 147k packet (100k free there): it waits as NET/S2.net; nothing to "
     "receive."},
    {"AnswerWithoutRoom", through(false),
     [](CallState& c, CallEndFacts&) {
       // Here the lack of room is ours, so the hint points at our own network folder while the
       // packet stays with the partner.
       c.receive_size = 150000;
       c.disk_full = 1;
     },
     "transfers",
     "Transfer failed: nothing to send; no room here for @1's 147k packet (see the free space of the network folder): "
     "it waits there."},
    // The line could not be opened, on both sides.
    {"CallerLineNotOpened", before_headers(true, LINK_CONNECTED),
     [](CallState&, CallEndFacts& f) {
       // The link stage alone would read as a failed login; line_failed has to win, because no
       // call was made at all. The variable to set is named in the advice too, so it must be taken
       // from the part of `line` before the equals sign.
       f.line_failed = true;
       f.line = "QUOR_COM1=/dev/ttyUSB9";
       f.line_error = "No such file or directory";
     },
     "line-not-opened",
     "Line QUOR_COM1=/dev/ttyUSB9 not opened (No such file or directory): no call made; set QUOR_COM1 to the "
     "partner's line, the packet waits for the next call."},
    {"AnswerLineNotOpened", before_headers(false, LINK_NO_CONNECTION),
     [](CallState&, CallEndFacts& f) {
       f.line_failed = true;
       f.line = "QUOR_COM2=fd:9";
       f.line_error = "Bad file descriptor";
     },
     "line-not-opened",
     "Line QUOR_COM2=fd:9 not opened (Bad file descriptor): no call answered; the host BBS names the line it answered "
     "in QUOR_COM2."},
    // No connection, no login, the headers lost.
    {"CallerNoConnection", before_headers(true, LINK_NO_CONNECTION),
     [](CallState& c, CallEndFacts&) { c.connect_description = "NO CARRIER"; }, "no-connection",
     "No connection to @2 (NO CARRIER): the packet waits for the next call."},
    {"CallerNobodyAtTheFarEnd", before_headers(true, LINK_CONNECTED), none, "login-failed",
     "Login at @2 failed (the line went before its logon prompt): the packet waits for the next call."},
    {"CallerNoRelayerThere", before_headers(true, LINK_GOT_PROMPT), none, "login-failed",
     "Login at @2 failed (no relayer answered there): the packet waits for the next call."},
    {"AnswerNoLogin", before_headers(false, LINK_NO_CONNECTION), none, "no-login",
     "No caller logged in (it never answered NET_IDENT, or hung up): nothing moved."},
    {"CallerNoiseInTheHeaders", through(true),
     [](CallState& c, CallEndFacts&) {
       // Noise must win over both the bad password and the lost carrier set beside it, or the
       // sysop would go looking for a password fault. The waiting packet is mentioned because
       // send_size is not 0.
       c.call_succeeded = 0;
       c.line_noise = c.bad_password = c.carrier_lost = 1;
       c.send_size = 3000;
     },
     "noise", "Line noise in the headers with @2: nothing moved; our packet waits as NET/S2.net for the next call."},
    {"AnswerNoiseInTheHeaders", through(false),
     [](CallState& c, CallEndFacts&) {
       // Noise can hide who called, so with node 0 the line must leave out the "with @" part.
       c.call_succeeded = 0;
       c.partner_node = c.connected_node = 0;
       c.line_noise = c.carrier_lost = 1;
     },
     "noise", "Line noise in the headers: nothing moved."},
    {"CallerHeadersCut", through(true),
     [](CallState& c, CallEndFacts&) {
       c.call_succeeded = 0;
       c.carrier_lost = 1;
     },
     "headers-lost", "The line to @2 went during the headers: nothing moved."},
    {"AnswerHeadersCut", through(false),
     [](CallState& c, CallEndFacts&) {
       c.call_succeeded = 0;
       c.carrier_lost = 1;
     },
     "headers-lost", "The caller @1 hung up during the headers: nothing moved."},
    {"CallerWithoutNumber", before_headers(true, LINK_NO_CONNECTION),
     [](CallState&, CallEndFacts& f) { f.not_called = true; }, "not-called",
     "No call made: give the partner's node (-N) and its phone number (-P, or -PCON on a connected line)."},
};

class EndOfCall : public testing::TestWithParam<EndCase> {};

TEST_P(EndOfCall, SaysWhatHappenedAndWhatToDo) {
  const EndCase& e = GetParam();
  // The parameter is shared and const, so the change works on a copy.
  CallState c = e.state;
  CallEndFacts f;
  f.callout = "NET/CALLOUT.NET";
  e.change(c, f);
  EXPECT_EQ(end_of_call_outcome(c, f), e.outcome);
  EXPECT_EQ(end_of_call_line(c, f), e.line);
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Outcomes, EndOfCall, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// The line a stop prints, from the journal on disk: what it holds is what
// the next start (or relayer-config recover) puts right. A run without
// QUOR_INSTANCE has the journal of such runs, not instance 1's.
TEST(EndOfCall, InterruptedSaysWhatPutsThePacketRight) {
  // Each journal fills just the fields that should lead to one wording. A send in progress is
  // known by its temporary and final names, a receive by its path.
  RecoveryJournal sending;
  sending.send_temp = "/srv/bbs/NET/P1-0-5.003";
  sending.send_path = "/srv/bbs/NET/S2.net";
  RecoveryJournal receiving;
  receiving.receive_path = "/srv/bbs/NET/P1-0-4.003";
  receiving.receive_size = 2000;
  // Copying the send and adding a receive path must give the combined wording, not whichever
  // direction is tested first.
  RecoveryJournal both = sending;
  both.receive_path = receiving.receive_path;
  both.staging = "/srv/bbs/NET/HSLINK$$.003";
  // Differs from the plain receive by one flag: the packet is already whole, so the line promises
  // filing and no longer speaks of removing a part.
  RecoveryJournal filing = receiving;
  filing.receive_filing = true;
  // Names held without a transfer are still something to clean up, unlike the empty journal in the
  // last case. This case also has a folder with a space, which must come out quoted so that the
  // command can be pasted into a shell.
  RecoveryJournal reserved;
  reserved.reserved_receive = "/srv/bbs/NET/P1-0-4.003";
  struct Case {
    const char* name;
    int signal;
    RecoveryJournal journal;
    bool instance_named;
    const char* dir;
    const char* line;
  } cases[] = {
      {"CallerSending", SIGINT, sending, true, "/srv/bbs",
       "Interrupted while sending: the packet is put back as /srv/bbs/NET/S2.net at the next start of instance 3 (or "
       "now: relayer-config recover /srv/bbs --instance 3).\n"},
      {"CallerSendingWithoutQuorInstance", SIGINT, sending, false, "/srv/bbs",
       "Interrupted while sending: the packet is put back as /srv/bbs/NET/S2.net at the next start without "
       "QUOR_INSTANCE (or now: relayer-config recover /srv/bbs).\n"},
      {"AnswerReceiving", SIGTERM, receiving, true, "/srv/bbs",
       "Stopped by SIGTERM while receiving: a whole packet is filed, a part removed, at the next start of instance 3 "
       "(or now: relayer-config recover /srv/bbs --instance 3); the partner keeps its packet until it has come "
       "whole.\n"},
      {"BothWaysAtOnce", SIGINT, both, true, "/srv/bbs",
       "Interrupted while sending and receiving: our packet is put back as /srv/bbs/NET/S2.net and what came of the "
       "partner's is settled at the next start of instance 3 (or now: relayer-config recover /srv/bbs --instance "
       "3).\n"},
      {"Filing", SIGINT, filing, true, "/srv/bbs",
       "Interrupted: the partner's packet is filed at the next start of instance 3 (or now: relayer-config recover "
       "/srv/bbs --instance 3).\n"},
      {"OnlyReservedNames", SIGINT, reserved, true, "/srv/my bbs",
       "Interrupted: no packet was moving; the empty names this run held are removed at the next start of instance 3 "
       "(or now: relayer-config recover '/srv/my bbs' --instance 3).\n"},
      {"NothingInFlight", SIGTERM, RecoveryJournal{}, true, "/srv/bbs",
       "Stopped by SIGTERM: no packet was moving; nothing to put right.\n"},
  };
  // The instance number is 3 throughout, even for the unnamed run, whose text must then leave the
  // number out of both the sentence and the command.
  for (const Case& c : cases)
    EXPECT_EQ(stop_line_text(c.signal, interrupted_rest(c.journal, 3, c.instance_named, c.dir)), c.line) << c.name;
}

// The stop line follows the journal the run saves, and the end line ends it.
TEST(EndOfCall, TheStopLineFollowsTheJournal) {
  TempDir dir;
  call.instance_number = 2;
  call.instance_ext = "002";
  call.start_dir = dir.path + "sys";
  recovery.saved.send_temp = dir.path + "sys/NET/P1-0-1.002";
  recovery.saved.send_path = dir.path + "sys/NET/S2.net";
  update_stop_line();
  // Stops the test before a negative index is used on the text array; -1 means that no stop line
  // is ready.
  ASSERT_GE(stop_line.ready, 0);
  // The prepared text holds only what follows the opening words, since those depend on which
  // signal arrives.
  EXPECT_EQ(std::string(stop_line.text[stop_line.ready]), interrupted_rest(recovery.saved, 2, true, dir.path + "sys"));
  std::string console;
  console_capture = &console;
  call.calling_out = 1;
  call.partner_node = 2;
  call.link_stage = LINK_CONNECTED;
  show_end_of_call();
  // The capture points at a local string, so it has to be cleared before the test returns, or
  // later console output would be written through a dangling pointer.
  console_capture = nullptr;
  EXPECT_EQ(console,
            "Login at @2 failed (the line went before its logon prompt): the packet waits for the next call.\n");
  // Once the end line is out, a signal must no longer claim that the call was interrupted.
  EXPECT_EQ(stop_line.ready, -1);
}

TEST(LineNamedAtStart, NameAndWhereItCameFrom) {
  // The default is only used when the variable is absent, so a value from the surrounding
  // environment has to go first.
  unsetenv("QUOR_COM1");
  EXPECT_EQ(line_named(0), "Line: /dev/ttyS0 (QUOR_COM1 unset: the default).");
  setenv("QUOR_COM2", "tcp:127.0.0.1:2300", 1);
  // Index 1 gives QUOR_COM2: the index counts from 0 and the variable names from 1.
  EXPECT_EQ(line_named(1), "Line: tcp:127.0.0.1:2300 (QUOR_COM2).");
  setenv("QUOR_COM1", "fd:3", 1);
  EXPECT_EQ(line_named(0, "TCP"), "Line: fd:3 (QUOR_COM1), connected at 'TCP'.");
}

// The answer side's word for a line without a connect speed; a terminal or
// a serial device keeps the speed the host BBS answered at.
TEST(LineNamedAtStart, KindOfALineWithoutASpeed) {
  EXPECT_EQ(line_kind_word("tcp:127.0.0.1:2300"), "TCP");
  EXPECT_EQ(line_kind_word("telnet:bbs.example.org:23"), "telnet");
  EXPECT_EQ(line_kind_word("/dev/ttyS0"), "");
  EXPECT_EQ(line_kind_word("modem:/srv/bbs/PHONE.TXT"), "");
  int port = 0;
  // A bare descriptor number says nothing about its kind, so the word must come from asking the
  // system about the open socket. One that only listens is enough for that.
  const int listener = listen_loopback(&port);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(line_kind_word("fd:" + std::to_string(listener)), "TCP");
  close(listener);
  int sv[2];
  // Also a stream socket, but of the local family, so the socket type alone must not lead to
  // "TCP".
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(line_kind_word("fd:" + std::to_string(sv[0])), "socket");
  close(sv[0]);
  close(sv[1]);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The two-descriptor form, the read end first and then the write end.
  EXPECT_EQ(line_kind_word("fd:" + std::to_string(p[0]) + "," + std::to_string(p[1])), "pipe");
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(line_kind_word("fd:999"), "");  // not open: the open error says why
  EXPECT_EQ(line_kind_word("fd:x"), "");
}

}  // namespace
