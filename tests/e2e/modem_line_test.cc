// Whole calls through the modem: line kind: the calling relayer dials a phone
// number, its modem finds the number in a phone book and connects to the
// tests' own telnet server, behind which the front door hands the call to the
// answering relayer. The dial goes by the configured strings, by a MODEM.DAT
// profile and by a dial macro; the failures (BUSY, NO ANSWER, NO CARRIER, a
// bad phone book) are checked by the console, the exit code and the books.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "line/modem_profile.h"
#include "support/call/lab_call.h"
#include "support/call/run_relayer.h"
#include "support/line/telnet_test_server.h"
#include "support/link/front_door.h"
#include "support/os/test_support.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

ModemResult result(const char* text, uint16_t kind, const char* description = "", uint16_t speed = 0) {
  ModemResult r;
  r.text = text;
  r.description = description;
  r.kind = kind;
  r.flags_and = 0xFFFF;
  r.connect_speed = speed;
  return r;
}

enum FarEnd {
  ANSWERED,      // the telnet server, the front door and the answering relayer
  HUNG_UP,       // the telnet server, whose far system leaves as soon as the call is up
  REFUSED,       // a port nobody listens on
  NEVER_ACCEPTS  // a listener whose queue is full: connections are never made
};

struct CallOutcome {
  ChildResult caller;
  FrontDoorReport door;
  TelnetServerLog server;
};

class ModemLineCall : public testing::Test {
 protected:
  TempDir dir;
  LabPair pair = lab_sample_pair(dir.path);
  std::string caller_net = pair.caller.networks[0].dir;
  std::string answer_net = pair.answer.networks[0].dir;
  std::string book = dir / "PHONE.TXT";
  std::vector<std::pair<std::string, std::string>> caller_env, door_env;  // added for the two relayers

  void SetUp() override {
    ContactEntry partner;
    partner.node = 2;
    write_contacts(pair.caller, {partner});
  }

  // Writes the phone book (PORT in `text` becomes the far end's port) and
  // runs the calling relayer with `args` on QUOR_COM1=modem:<book>.
  CallOutcome call(FarEnd far, const std::string& text, const std::vector<std::string>& args) {
    CallOutcome out;
    int sv[2] = {-1, -1};
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    TelnetTestServer server;
    int port = 0, listener = -1, queued = -1;
    if (far == ANSWERED || far == HUNG_UP) {
      EXPECT_TRUE(telnet_server_start(server, sv[0], {}));
      port = server.port;
    } else {
      close(sv[0]);
      listener = listen_loopback(&port, 0);
      EXPECT_GE(listener, 0);
      if (far == REFUSED) {
        close(listener);
        listener = -1;
      } else {
        queued = connect_local(port);  // fills the queue of backlog 0
      }
    }
    std::string book_text = text;
    for (size_t at; (at = book_text.find("PORT")) != std::string::npos;) book_text.replace(at, 4, std::to_string(port));
    write_file(book, book_text);

    int stop[2];
    EXPECT_EQ(0, pipe2(stop, O_CLOEXEC));
    std::thread door;
    if (far == ANSWERED) {
      FrontDoorSettings d;
      d.relayer = RELAYER_BIN;
      d.system_dir = pair.answer.root;
      d.relayer_timeout = 60;
      d.env = door_env;
      door = std::thread([&out, d, fd = sv[1], &stop] { out.door = front_door_run(fd, d, stop[0]); });
    } else {
      close(sv[1]);  // with HUNG_UP the far system is gone when the call comes
    }
    std::vector<std::pair<std::string, std::string>> env = caller_env;
    env.push_back({"QUOR_COM1", "modem:" + book});
    out.caller = run_relayer(pair.caller.root, args, env, 90);
    if (write(stop[1], "x", 1) != 1) ADD_FAILURE() << "no stop for the front door";
    if (door.joinable()) door.join();
    close(stop[0]);
    close(stop[1]);
    if (far == ANSWERED || far == HUNG_UP) out.server = telnet_server_stop(server);
    for (int fd : {listener, queued})
      if (fd >= 0) close(fd);
    return out;
  }

  std::string report(const CallOutcome& o) {
    return "caller (" + std::to_string(o.caller.exit_code) + "):\n" + o.caller.output + "\nanswer (" +
           std::to_string(o.door.answer.exit_code) + "):\n" + o.door.answer.output;
  }

  // The packet went to the answering system whole, and the call was counted
  // on both sides.
  void expect_delivered(const CallOutcome& o, const std::vector<uint8_t>& packet) {
    EXPECT_EQ(o.caller.exit_code, 0) << report(o);
    ASSERT_TRUE(o.door.started) << report(o);
    EXPECT_EQ(o.door.answer.exit_code, 0) << report(o);
    EXPECT_TRUE(o.server.binary_in && o.server.binary_out);
    std::vector<FiledPacket> filed = filed_packets(answer_net);
    ASSERT_EQ(filed.size(), 1u) << report(o);
    EXPECT_TRUE(filed[0].packet == std::string(packet.begin(), packet.end()));
    EXPECT_FALSE(file_exists(caller_net + "Z2.net"));
    std::vector<ContactEntry> contacts = read_contacts(pair.caller);
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].connect_count, 1);
    EXPECT_EQ(contacts[0].fail_count, 0);
  }

  // Nothing went: the packet waits, the partner's record counts one failure
  // and no connection, and the answering system saw nobody.
  void expect_failed(const CallOutcome& o, int exit_code) {
    EXPECT_EQ(o.caller.exit_code, exit_code) << report(o);
    EXPECT_FALSE(o.door.started);
    EXPECT_TRUE(file_exists(caller_net + "Z2.net"));
    std::vector<ContactEntry> contacts = read_contacts(pair.caller);
    ASSERT_EQ(contacts.size(), 1u) << report(o);
    EXPECT_EQ(contacts[0].connect_count, 0);
    EXPECT_EQ(contacts[0].fail_count, 1);
    EXPECT_TRUE(filed_packets(answer_net).empty());
  }

  static bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};

// The number as a long-distance call reaches the book's entry by its digits.
const char kBook[] =
    "# labnet\n"
    "212-555-0002 telnet:127.0.0.1:PORT\n"
    "312-555-0009 tcp:127.0.0.1:9\n";

TEST_F(ModemLineCall, ConfiguredStringsReachThePartnerBehindATelnetServer) {
  const std::vector<uint8_t> packet = pattern_bytes(20000, 3);
  write_file(caller_net + "Z2.net", packet);
  CallOutcome o = call(ANSWERED, kBook, {"-N2", "-P212-555-0002"});
  EXPECT_TRUE(has(o.caller.output, "Dialing: 'ATDT555-0002{', 'H' to abort.\nConnected.\n")) << report(o);
  expect_delivered(o, packet);
}

TEST_F(ModemLineCall, ModemProfileDialsLongDistanceAndReadsTheRate) {
  ModemProfileImage p;
  p.dial_cmd = "ATE0V1X4DT";
  p.hangup_cmd = "ATH0\r";
  p.results = {result("CONNECT", RESULT_CONNECT, "19200/TELNET", 0), result("19200", 0, "", 19200),
               result("BUSY", RESULT_FAILED_65), result("NO", 1)};
  write_file(pair.caller.data_dir + "MODEM.DAT", encode_modem_profile(p));
  const std::vector<uint8_t> packet = pattern_bytes(5000, 4);
  write_file(caller_net + "Z2.net", packet);
  pair.caller.own_phone = "415-555-1234";  // 212 is long distance from here
  write_system(pair.caller);
  CallOutcome o = call(ANSWERED, kBook, {"-N2", "-P212-555-0002"});
  EXPECT_TRUE(has(o.caller.output, "Dialing: 'ATE0V1X4DT1-212-555-0002{', 'H' to abort.\nConnected at 19200/TELNET.\n"))
      << report(o);
  expect_delivered(o, packet);
}

TEST_F(ModemLineCall, DialMacroTalksToTheModemThenDials) {
  write_file(caller_net + "M5.NET",
             std::string("SEND \"ATZ{\"\r\nWAITFOR \"OK\"\r\nSEND \"ATS7=9I{\"\r\nWAITFOR \"RELAYER MODEM\"\r\n"
                         "DIAL \"1-%1-%2\"\r\n"));
  const std::vector<uint8_t> packet = pattern_bytes(3000, 5);
  write_file(caller_net + "Z2.net", packet);
  CallOutcome o = call(ANSWERED, kBook, {"-N2", "-P212-555-0002", "-M5"});
  EXPECT_TRUE(has(o.caller.output, "Dialing: 'ATDT1-212-555-0002{', 'H' to abort.\nConnected.\n")) << report(o);
  EXPECT_TRUE(has(o.caller.output, "Succeeded.\n")) << report(o);
  expect_delivered(o, packet);
}

// FDSZ.EXE moves the packets through lrzsz both ways: the programs read and
// write the modem line's plain stream, which the modem escapes for telnet.
TEST_F(ModemLineCall, ExternalProgramMovesThePacketsOverTheModem) {
  const std::string tools = dir / "tools/";
  make_dirs(tools);
  ASSERT_EQ(symlink(TOOLS_DIR "/FDSZ.EXE", (tools + "FDSZ.EXE").c_str()), 0);
  const std::string path = tools + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  caller_env = door_env = {{"PATH", path}};
  const std::vector<uint8_t> to_answer = pattern_bytes(60000, 7), to_caller = pattern_bytes(40000, 8);
  write_file(caller_net + "Z2.net", to_answer);
  write_file(answer_net + "Z1.net", to_caller);
  CallOutcome o = call(ANSWERED, kBook, {"-N2", "-P212-555-0002", "-A1"});
  // The rate of the modem's CONNECT reaches the program's command line.
  EXPECT_TRUE(has(o.caller.output, "\nFDSZ.EXE 1 est 0 19200 sz -Z " + caller_net)) << report(o);
  expect_delivered(o, to_answer);
  std::vector<FiledPacket> back = filed_packets(caller_net);
  ASSERT_EQ(back.size(), 1u) << report(o);
  EXPECT_TRUE(back[0].packet == std::string(to_caller.begin(), to_caller.end()));
}

enum DialBy { STRINGS, PROFILE, RESULTS_TABLE };  // the configured strings, MODEM.DAT, RESULTS.DAT

struct FailCase {
  const char* name;
  FarEnd far;
  DialBy dial_by;
  const char* book;
  int exit_code;
  const char* console;  // what the caller prints
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class ModemLineFailure : public ModemLineCall, public testing::WithParamInterface<FailCase> {};

TEST_P(ModemLineFailure, GivesTheCallResultAndBooksOfAFailedDial) {
  const FailCase& c = GetParam();
  if (c.dial_by == PROFILE) {
    ModemProfileImage p;
    p.dial_cmd = "ATS7=2DT";
    p.results = {result("CONNECT", RESULT_CONNECT, "19200", 19200), result("BUSY", RESULT_FAILED_65), result("NO", 1)};
    write_file(pair.caller.data_dir + "MODEM.DAT", encode_modem_profile(p));
  } else {
    pair.caller.dial_prefix = "ATS7=2DT";
    write_system(pair.caller);
  }
  if (c.dial_by == RESULTS_TABLE)  // a busy line ends the program with exit code 2
    write_file(pair.caller.data_dir + "RESULTS.DAT",
               encode_results_table({{"19200/TELNET", "CONNECT 19200", 19200, 19200}, {"", "BUSY", 0, 2}}));
  write_file(caller_net + "Z2.net", pattern_bytes(1000, 6));
  CallOutcome o = call(c.far, c.book, {"-N2", "-P212-555-0002"});
  EXPECT_TRUE(has(o.caller.output, c.console)) << report(o);
  expect_failed(o, c.exit_code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModemLineFailure,
    testing::Values(
        FailCase{"BusyByProfile", REFUSED, PROFILE, kBook, 65, "): Connection refused.\nNo connection.\n"},
        FailCase{"BusyByConfiguredStrings", REFUSED, STRINGS, kBook, 0, "): Connection refused.\nNo connection.\n"},
        FailCase{"BusyByResultsTable", REFUSED, RESULTS_TABLE, kBook, 2, "): Connection refused.\nNo connection.\n"},
        FailCase{"NoAnswerByProfile", NEVER_ACCEPTS, PROFILE, kBook, 1, "): Connection timed out.\nNo connection.\n"},
        FailCase{"NoCarrierWhenTheFarSideCloses", HUNG_UP, STRINGS, kBook, 0,
                 "Connected.\nWaiting for NN:... <HANGUP>\n"},
        FailCase{"BadPhoneBook", ANSWERED, STRINGS, "212-555-0002 telnet:127.0.0.1:PORT\n555-0003 tcp:x\n", 0,
                 "PHONE.TXT, line 2: the endpoint \"tcp:x\" is not telnet:HOST:PORT or tcp:HOST:PORT.\n"},
        FailCase{"NumberNotInTheBook", ANSWERED, STRINGS, "212-555-0003 telnet:127.0.0.1:PORT\n", 0,
                 "PHONE.TXT has no entry for 555-0002.\n"}),
    [](const testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

}  // namespace
