// Whole calls read the way a sysop reads them: by the last line of each
// side's console, which says what happened and what to do. A transfer cut
// in the middle, a run stopped by SIGINT or SIGTERM while its packet moves
// (the stop line names what puts the packet right, and that does), a line
// that cannot be opened, and the line named at the start. The other
// outcomes' end lines are checked with their books (books_test) and their
// logins (link_test).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "os/os_clock.h"
#include "support/call/lab_call.h"
#include "support/call/run_relayer.h"
#include "support/os/test_support.h"
#include "transfer/call_status.h"

namespace {

// The last line of a console (without its line feed).
std::string last_line(const std::string& console) {
  std::string text = console;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string without_slash(std::string dir) {
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

class EndLine : public testing::Test {
 protected:
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  std::string caller_net = pair.caller.networks[0].dir;
  std::string answer_net = pair.answer.networks[0].dir;

  LabCallSettings settings(uint32_t bit_rate) {
    LabCallSettings s;
    s.relayer = RELAYER_BIN;
    s.caller_dir = pair.caller.root;
    s.answer_dir = pair.answer.root;
    s.caller_args = {"-N2", "-PCON", "-A1"};
    s.line.bit_rate = bit_rate;
    s.timeout = 60;
    return s;
  }

  // A shell before the relayer that notes its pid in `file` and becomes it.
  static std::vector<std::string> noting_pid(const std::string& file) {
    return {"/bin/sh", "-c", "echo $$ > '" + file + "'; exec \"$0\" \"$@\""};
  }

  // The pid in `file` once the caller's packet has left its name for the
  // temporary one of the send (the transfer is under way); 0 when that does
  // not happen within 30 s.
  int pid_once_sending(const std::string& file) {
    const double end = os_monotonic() + 30;
    while (os_monotonic() < end) {
      const std::string pid = file_text(file);
      if (!pid.empty() && !dos_exists(caller_net + "Z2.net")) return atoi(pid.c_str());
      os_sleep(0.02);
    }
    return 0;
  }

  static bool dos_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  // True once the answering side's status file says it is receiving and
  // has bytes in (the journal names its receive by then); false when that
  // does not happen within 30 s.
  bool answer_receiving() {
    const double end = os_monotonic() + 30;
    while (os_monotonic() < end) {
      CallStatus s;
      if (decode_call_status(file_text(pair.answer.root + "status.net"), s) && s.stage == STAGE_RECEIVING &&
          s.receive.bytes > 0)
        return true;
      os_sleep(0.02);
    }
    return false;
  }
};

// The line goes in the middle of the packet: both sides say the transfer
// failed, and where the packet waits.
TEST_F(EndLine, ACutTransferSaysWhereThePacketWaits) {
  const std::string packet = pattern_text(30000);
  write_file(caller_net + "Z2.net", packet);
  LabCallSettings s = settings(115200);
  s.line.cut_after_bytes = 8000;
  const LabCallResult r = lab_call(s);
  ASSERT_EQ(r.error, "");
  const std::string report = lab_call_report(r);
  EXPECT_EQ(last_line(r.caller.output),
            "Transfer failed: our packet waits as " + caller_net + "Z2.net for the next call; nothing to receive.")
      << report;
  ASSERT_TRUE(r.door.started) << report;
  EXPECT_EQ(last_line(r.door.answer.output),
            "Transfer failed: nothing to send; @1's packet did not come through: it waits there for the next call.")
      << report;
  EXPECT_TRUE(file_text(caller_net + "Z2.net") == packet);
}

// Ctrl-C on the caller while its packet moves: the run ends by the signal
// as before, its last line says how the packet is put back, and the next
// start of the relayer there does put it back. The partner, whose line went,
// says its receive failed.
TEST_F(EndLine, AnInterruptedSendSaysHowThePacketIsPutBack) {
  const std::string packet = pattern_text(40000);
  write_file(caller_net + "Z2.net", packet);
  LabCallSettings s = settings(19200);
  const std::string pid_file = dir / "caller.pid";
  s.caller_prefix = noting_pid(pid_file);
  LabCallResult r;
  std::thread call([&] { r = lab_call(s); });
  const int pid = pid_once_sending(pid_file);
  if (pid > 0) kill(pid, SIGINT);
  call.join();
  ASSERT_GT(pid, 0) << lab_call_report(r);
  const std::string report = lab_call_report(r);
  EXPECT_EQ(r.caller.signal, SIGINT) << report;
  EXPECT_EQ(last_line(r.caller.output), "Interrupted while sending: the packet is put back as " + caller_net +
                                            "Z2.net at the next start without QUOR_INSTANCE (or now: relayer-config "
                                            "recover " +
                                            without_slash(pair.caller.root) + ").")
      << report;
  ASSERT_TRUE(r.door.started) << report;
  EXPECT_EQ(last_line(r.door.answer.output),
            "Transfer failed: nothing to send; @1's packet did not come through: it waits there for the next call.")
      << report;
  EXPECT_FALSE(dos_exists(caller_net + "Z2.net"));
  // The next start puts it back (here one that then makes no call).
  const ChildResult next = run_relayer(pair.caller.root, {"-N2"});
  EXPECT_TRUE(file_text(caller_net + "Z2.net") == packet) << next.output;
  EXPECT_EQ(last_line(next.output),
            "No call made: give the partner's node (-N) and its phone number (-P, or -PCON on a connected line).");
}

// SIGTERM (a door ending its calls) on the answering side while it
// receives: its last line says what becomes of what came; the caller, whose
// line went, says where its packet waits.
TEST_F(EndLine, AStoppedReceiveSaysWhatBecomesOfIt) {
  const std::string packet = pattern_text(40000);
  write_file(caller_net + "Z2.net", packet);
  LabCallSettings s = settings(19200);
  const std::string pid_file = dir / "answer.pid";
  s.answer_prefix = noting_pid(pid_file);
  LabCallResult r;
  std::thread call([&] { r = lab_call(s); });
  const int pid = pid_once_sending(pid_file);
  const bool receiving = pid > 0 && answer_receiving();
  if (pid > 0) kill(pid, SIGTERM);
  call.join();
  ASSERT_GT(pid, 0) << lab_call_report(r);
  ASSERT_TRUE(receiving) << lab_call_report(r);
  const std::string report = lab_call_report(r);
  ASSERT_TRUE(r.door.started) << report;
  EXPECT_EQ(r.door.answer.signal, SIGTERM) << report;
  EXPECT_EQ(last_line(r.door.answer.output),
            "Stopped by SIGTERM while receiving: a whole packet is filed, a part removed, at the next start without "
            "QUOR_INSTANCE (or now: relayer-config recover " +
                without_slash(pair.answer.root) + "); the partner keeps its packet until it has come whole.")
      << report;
  EXPECT_EQ(last_line(r.caller.output),
            "Transfer failed: our packet waits as " + caller_net + "Z2.net for the next call; nothing to receive.")
      << report;
  EXPECT_TRUE(file_text(caller_net + "Z2.net") == packet);
}

// A line that cannot be opened, on either side: the end line names it and
// what to set; no "Line:" start line calls it the call's line.
TEST_F(EndLine, ALineThatCannotBeOpened) {
  const std::string missing = dir / "no-such-tty";
  struct Case {
    const char* name;
    const LabSystem& system;
    std::vector<std::string> args;
    std::string last;
  } cases[] = {
      {"CallerWithANumber",
       pair.caller,
       {"-N2", "-P212-555-0002"},
       "Line QUOR_COM1=" + missing +
           " not opened (No such file or directory): no call made; set QUOR_COM1 to the partner's line, the packet "
           "waits for the next call."},
      {"CallerOnCon",
       pair.caller,
       {"-N2", "-PCON"},
       "Line QUOR_COM1=" + missing +
           " not opened (No such file or directory): no call made; set QUOR_COM1 to the partner's line, the packet "
           "waits for the next call."},
      {"Answer",
       pair.answer,
       {},
       "Line QUOR_COM1=" + missing +
           " not opened (No such file or directory): no call answered; the host BBS names the line it answered in "
           "QUOR_COM1."},
  };
  for (const Case& c : cases) {
    const ChildResult r = run_relayer(c.system.root, c.args, {{"QUOR_COM1", missing}});
    EXPECT_EQ(last_line(r.output), c.last) << c.name << "\n" << r.output;
    EXPECT_FALSE(has(r.output, "Line: ")) << c.name << "\n" << r.output;
  }
}

// The line is named before the call, with where its name came from; the
// answer side adds how it is connected: its kind, where the host BBS gave
// no speed.
TEST_F(EndLine, TheLineIsNamedAtTheStart) {
  const LabCallResult r = lab_call(settings(115200));
  ASSERT_EQ(r.error, "");
  const std::string report = lab_call_report(r);
  const size_t named = r.caller.output.find("\nLine: fd:");
  ASSERT_NE(named, std::string::npos) << report;
  EXPECT_TRUE(has(r.caller.output.substr(named), " (QUOR_COM1).\nWaiting for NN:... ")) << report;
  EXPECT_EQ(last_line(r.caller.output), "Call with @2 done: nothing to send, nothing to receive.") << report;
  ASSERT_TRUE(r.door.started) << report;
  EXPECT_TRUE(has(r.door.answer.output, " (QUOR_COM1), connected at 'socket'.\nWaiting for NET_RESP... ")) << report;
}

}  // namespace
