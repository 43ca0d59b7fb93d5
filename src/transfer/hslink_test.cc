#include "transfer/hslink.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "netfiles/config_records.h"
#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/line_driver.h"
#include "state/call_state.h"
#include "support/line/test_line.h"
#include "support/os/test_support.h"
#include "transfer/transfer_limits.h"

namespace {

// A log line as the transfer program writes it: the code letter, nine
// figures and words, the file's path eleventh, a serial number last.
std::string log_line(char code, const std::string& path, const char* gap = " ") {
  std::string l(1, code);
  for (const char* f : {"2048", "19200", "bps", "1800", "cps", "0", "errors", "0", "1024"}) l.append(gap).append(f);
  return l + gap + path + gap + "-1\r\n";
}

// One network folder with its staging folder, and the call's names in it,
// as instance 2 has them.
struct HslinkTest : ::testing::Test {
  TempDir dir;
  std::string net, staging;
  std::string console;

  void SetUp() override {
    call = {};
    networks = {};
    call.instance_ext = "002";
    net = dir / "NET/";
    make_dirs(net);
    networks.current_net_dir = net;
    call.network_log_path = net + "NETL002.LOG";
    call.receive_path = net + "P1-0-1.002";
    call.send_temp_path = net + "P1-0-2.002";
    call.send_path = net + "S7.NET";
    staging = hslink_staging_dir();
    make_dirs(staging);
    console_capture = &console;
  }
  void TearDown() override {
    console_capture = nullptr;
    network_log_write(nullptr);
  }
  std::string network_log() {
    network_log_write(nullptr);
    return file_text(call.network_log_path);
  }
  void apply(const std::string& log, const HslinkPlan& plan) {
    apply_hslink_log(std::vector<uint8_t>(log.begin(), log.end()), plan, staging);
  }
  std::string staged(const std::string& name, const std::string& text) {
    write_file(staging + "/" + name, text);
    return staging + "/" + name;
  }
};

TEST_F(HslinkTest, CommandLines) {
  struct Case {
    const char* what;
    uint16_t calling, flow, speed;
    uint8_t port;
    bool send;
    const char* expected;
  } cases[] = {
      {"answering, both ways, no hardware flow", 0, 0, 19200, 1, true,
       "fhslink -P1 -HC -HR -uC:\\NET\\HSLINK$$.002 -e19200 C:\\NET\\P1-0-2.002"},
      {"calling with nothing to send", 1, 1, 0, 2, false, "fhslink -P2 -uC:\\NET\\HSLINK$$.002 -! "},
      {"calling and sending", 1, 1, 2400, 3, true, "fhslink -P3 -uC:\\NET\\HSLINK$$.002 -e2400 -! C:\\NET\\P1-0-2.002"},
  };
  for (const Case& c : cases) {
    call.calling_out = c.calling;
    call.hardware_flow = c.flow;
    call.connect_speed = c.speed;
    set_instance_port(c.port);
    networks.current_net_dir = "C:\\NET\\";
    call.send_temp_path = "C:\\NET\\P1-0-2.002";
    HslinkPlan plan;
    plan.send = c.send;
    EXPECT_EQ(hslink_command(plan), c.expected) << c.what;
  }
  EXPECT_EQ(hslink_log_name(), "hslinklg.002");
}

// On a TCP connection the connect speed is the port's figure, not the
// path's: the program is left to measure it. Any other line keeps it.
TEST_F(HslinkTest, NoSpeedOnATcpLine) {
  int port = 0;
  const int listener = listen_loopback(&port);
  ASSERT_GE(listener, 0);
  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int local[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local), 0);
  call.calling_out = 0;
  call.hardware_flow = 0;
  call.connect_speed = 38400;
  set_instance_port(1);
  networks.current_net_dir = "C:\\NET\\";
  const struct {
    int fd;
    const char* expected;
  } cases[] = {
      {tcp, "fhslink -P1 -HC -HR -uC:\\NET\\HSLINK$$.002 "},
      {local[0], "fhslink -P1 -HC -HR -uC:\\NET\\HSLINK$$.002 -e38400 "},
  };
  for (const auto& c : cases) {
    line_driver.in_fd = c.fd;
    EXPECT_EQ(hslink_command(HslinkPlan{}), c.expected);
  }
  line_driver.in_fd = -1;
  for (int fd : {tcp, listener, local[0], local[1]}) close(fd);
}

TEST_F(HslinkTest, WhatGoesEachWay) {
  struct Case {
    const char* what;
    int32_t send_size, capacity;
    uint16_t calling, pickup;
    int32_t receive_size;
    float free_k;
    bool send, receive;
    uint16_t disk_full;
  } cases[] = {
      {"caller sends, partner gave no figure", 5000, -1, 1, 0, 0, 100, true, false, 0},
      {"caller sends, capacity exactly enough", 5000, 5000, 1, 0, 0, 100, true, false, 0},
      {"partner cannot take it", 5000, 4999, 1, 0, 0, 100, false, false, 0},
      {"answer side sends only on pickup", 5000, -1, 0, 0, 3000, 100, false, true, 0},
      {"answer side, pickup asked", 5000, -1, 0, 1, 3000, 100, true, true, 0},
      {"caller receives only on pickup", 0, -1, 1, 0, 3000, 100, false, false, 0},
      {"caller with pickup receives", 0, -1, 1, 1, 3000, 100, false, true, 0},
      {"room for three times the packet, 3k rounded up", 0, -1, 0, 0, 2049, 9, false, true, 0},
      {"just short of that", 0, -1, 0, 0, 2049, 8.9f, false, false, 1},
      {"free space unknown lets the packet in", 0, -1, 0, 0, 3000, -1, false, true, 0},
      {"the largest packet does not overflow", 0, -1, 0, 0, 0x7FFFFFFF, 6e6f, false, false, 1},
  };
  for (const Case& c : cases) {
    call.send_size = c.send_size;
    call.partner_capacity = c.capacity;
    call.calling_out = c.calling;
    call.pickup_requested = c.pickup;
    call.receive_size = c.receive_size;
    call.disk_full = 0;
    HslinkPlan plan = hslink_plan(c.free_k);
    EXPECT_EQ(plan.send, c.send) << c.what;
    EXPECT_EQ(plan.receive, c.receive) << c.what;
    EXPECT_EQ(call.disk_full, c.disk_full) << c.what;
  }
}

TEST_F(HslinkTest, ReceivedLineFilesThePacketAndBooksItsRealSize) {
  // Whatever the partner's header announced, the books take the file's size.
  for (int32_t announced : {16, 1, -1, 4000, INT32_MIN}) {
    SCOPED_TRACE(announced);
    call.receive_size = announced;
    call.bytes_received = call.files_received = call.packet_received = 0;
    dos_unlink(call.receive_path);
    std::string path = staged("S3.NET", "partner's packet");
    apply(log_line('Z', path, " \t "), {false, true});
    EXPECT_EQ(file_text(call.receive_path), "partner's packet");
    EXPECT_FALSE(dos_file_exists(path));
    EXPECT_EQ(call.hslink_received_name, path);
    EXPECT_EQ(call.files_received, 1);
    EXPECT_EQ(call.bytes_received, 16);
    EXPECT_EQ(call.packet_received, 1);
    EXPECT_EQ(call.hslink_file_state, 0);
    EXPECT_EQ(call.receive_failed, 0);
  }
}

TEST_F(HslinkTest, SentLineMarksTheSendDone) {
  call.send_size = 2048;
  write_file(call.send_temp_path, "ours");
  apply(log_line('s', call.send_temp_path), {true, false});
  EXPECT_FALSE(dos_file_exists(call.send_temp_path));
  EXPECT_EQ(call.bytes_sent, 2048);
  EXPECT_EQ(call.send_failed, 0);
}

TEST_F(HslinkTest, SentLineWithNothingOfferedChangesNothing) {
  call.send_size = 2048;
  apply(log_line('S', call.send_temp_path), {false, true});
  EXPECT_EQ(call.bytes_sent, 0);
}

TEST_F(HslinkTest, UnrecognisedLineFailsTheChosenDirections) {
  struct Case {
    HslinkPlan plan;
    uint16_t send_failed, receive_failed;
  } cases[] = {{{true, true}, 1, 1}, {{true, false}, 1, 0}, {{false, true}, 0, 1}};
  for (const Case& c : cases) {
    call.send_failed = call.receive_failed = 0;
    apply(log_line('E', staging + "/S3.NET"), c.plan);
    EXPECT_EQ(call.send_failed, c.send_failed);
    EXPECT_EQ(call.receive_failed, c.receive_failed);
  }
  // A direction that went through is not failed by a stray line.
  call.send_failed = 0;
  call.send_size = 10;
  apply(log_line('s', call.send_temp_path) + log_line('E', "x"), {true, false});
  EXPECT_EQ(call.send_failed, 0);
}

TEST_F(HslinkTest, ShortAndLateLinesAreIgnored) {
  std::string path = staged("S3.NET", "p");
  apply("Z 1 2 3 " + path + "\r\nE 1 2 3 4\r\n", {true, true});  // five fields each
  EXPECT_EQ(call.send_failed + call.receive_failed + call.files_received, 0);
  EXPECT_TRUE(dos_file_exists(path));

  // Only the first nine lines count (empty lines between CR and LF are none).
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += "x\r\n\r\n";
  apply("x\r\n" + eight + log_line('Z', path), {false, true});
  EXPECT_EQ(call.files_received, 0);
  apply(eight + log_line('Z', path), {false, true});
  EXPECT_EQ(call.files_received, 1);
}

TEST_F(HslinkTest, PathsOutsideTheStagingFolderAreIgnored) {
  std::string victim = dir / "victim.txt";
  write_file(victim, "not a packet");
  ASSERT_EQ(symlink(victim.c_str(), (staging + "/LINK.NET").c_str()), 0);
  ASSERT_EQ(symlink(dir.path.c_str(), (staging + "/up").c_str()), 0);
  const std::string paths[] = {
      victim,                         // plainly elsewhere
      staging + "/../../victim.txt",  // climbs out
      staging + "/LINK.NET",          // a link inside that leads out
      staging + "/up/victim.txt",     // through a linked folder
      "victim.txt",                   // relative to the current folder
      staging,                        // the folder itself
  };
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  for (const std::string& p : paths) {
    apply(log_line('R', p), {false, true});
    EXPECT_EQ(file_text(victim), "not a packet") << p;
    EXPECT_FALSE(dos_file_exists(call.receive_path)) << p;
  }
  EXPECT_EQ(call.files_received + call.packet_received, 0);
  EXPECT_EQ(call.receive_failed, 1);
  EXPECT_TRUE(call.hslink_received_name.empty());
  std::string log = network_log();
  EXPECT_NE(log.find("  ! HS/Link log named a file outside the staging folder; ignored: " + victim + "\r\n"),
            std::string::npos);
  size_t notes = 0;
  for (size_t at = log.find("outside the staging folder"); at != std::string::npos;
       at = log.find("outside the staging folder", at + 1))
    ++notes;
  EXPECT_EQ(notes, std::size(paths));
}

TEST_F(HslinkTest, MoveByRename) {
  std::string source = staged("S3.NET", "packet");
  move_received_file(source, call.receive_path);
  EXPECT_EQ(file_text(call.receive_path), "packet");
  EXPECT_FALSE(dos_file_exists(source));
  EXPECT_EQ(call.hslink_file_state, 0);
}

TEST_F(HslinkTest, MoveByCopyWhenRenameFails) {
  // A file on another file system cannot be renamed into the network folder.
  char other[] = "/dev/shm/hslink-test-XXXXXX";
  struct stat a, b;
  if (!mkdtemp(other) || stat(other, &a) != 0 || stat(net.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system to copy from";
  std::string source = std::string(other) + "/S3.NET";
  std::string bytes(40000, 'x');  // more than one copy piece
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_file(source, bytes);
  move_received_file(source, call.receive_path);
  EXPECT_EQ(file_text(call.receive_path), bytes);
  EXPECT_FALSE(dos_file_exists(source));
  EXPECT_EQ(call.hslink_file_state, 1);
  rmdir(other);
}

TEST_F(HslinkTest, MoveKeepsAFileItCanNeitherRenameNorCopy) {
  // The target is taken (say by an earlier file of the same call): it must
  // stay as it is, and the new file is filed among the inbound packets.
  write_file(call.receive_path, "first packet");
  std::string source = staged("S3.NET", "second packet");
  move_received_file(source, call.receive_path);
  EXPECT_EQ(file_text(call.receive_path), "first packet");
  EXPECT_EQ(call.hslink_file_state, 2);
  EXPECT_FALSE(dos_file_exists(source));
  EXPECT_EQ(file_text(net + "P1-0-0.NET"), "second packet");
  EXPECT_NE(network_log().find("  ! Received file kept as " + net + "P1-0-0.NET\r\n"), std::string::npos);
}

TEST_F(HslinkTest, ClearDirectoryDeletesMatchingFilesOnly) {
  for (const char* name : {"A.TXT", "b.txt", "NOEXT", ".hidden", "C.NET"}) write_file(dir / name, "x");
  make_dirs(dir / "SUB");
  clear_directory("*.TXT", dir.path);
  EXPECT_FALSE(dos_file_exists(dir / "A.TXT"));
  EXPECT_FALSE(dos_file_exists(dir / "b.txt"));
  EXPECT_TRUE(dos_file_exists(dir / "C.NET"));
  clear_directory("*.*", dir.path);
  for (const char* name : {"NOEXT", ".hidden", "C.NET"}) EXPECT_FALSE(dos_file_exists(dir / name)) << name;
  struct stat st;
  EXPECT_EQ(stat((dir / "SUB").c_str(), &st), 0);
}

// Clearing never follows a link out of the folder: links (to a file, to a
// folder) and other things that are not plain files stay, each named in the
// network log, and what they lead to is untouched. A folder name that is
// itself a link is not cleared at all.
TEST_F(HslinkTest, ClearDirectoryNeverFollowsALink) {
  const std::string outside = dir / "outside/";
  make_dirs(outside);
  write_file(outside + "KEEP.NET", "someone's");
  write_file(staging + "/OLD.NET", "left over");
  ASSERT_EQ(symlink((outside + "KEEP.NET").c_str(), (staging + "/FILE.NET").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (staging + "/DIR").c_str()), 0);
  ASSERT_EQ(mkfifo((staging + "/PIPE").c_str(), 0600), 0);
  clear_directory("*.*", staging);
  EXPECT_FALSE(dos_file_exists(staging + "/OLD.NET"));
  struct stat st;
  for (const char* name : {"FILE.NET", "DIR", "PIPE"}) EXPECT_EQ(lstat((staging + "/" + name).c_str(), &st), 0) << name;
  EXPECT_EQ(file_text(outside + "KEEP.NET"), "someone's");
  const std::string log = network_log();
  for (const char* name : {"FILE.NET", "DIR", "PIPE"})
    EXPECT_NE(log.find("  ! Not a plain file, left alone: " + staging + "/" + name + "\r\n"), std::string::npos) << log;

  const std::string linked = dir / "LINKED";
  ASSERT_EQ(symlink(outside.c_str(), linked.c_str()), 0);
  clear_directory("*.*", linked);
  EXPECT_EQ(file_text(outside + "KEEP.NET"), "someone's");
}

// The whole run with a stand-in for the transfer program on PATH: it notes
// how it was started and writes the log lines the test gives it, with the
// received file in the folder its -u option names.
struct HslinkRunTest : HslinkTest {
  std::string bin, notes;
  TestLine line;

  void SetUp() override {
    HslinkTest::SetUp();
    rmdir(staging.c_str());
    bin = dir / "bin/";
    notes = dir / "notes/";
    make_dirs(bin);
    make_dirs(notes);
    write_file(bin + "fhslink",
               "#!/bin/sh\n"
               "n=\"$NOTES\"\n"
               "printf '%s|' \"$@\" > \"$n/args\"\n"
               "printf '%s' \"$DSZLOG\" > \"$n/dszlog\"\n"
               "printf '%s %s' \"$RELAYER_RECEIVE_LIMIT\" \"$RELAYER_TIME_LIMIT\" > \"$n/limits\"\n"
               "for a in \"$@\"; do case \"$a\" in -u*) u=${a#-u};; esac; done\n"
               "[ -d \"$u\" ] && echo yes > \"$n/staging_there\"\n"
               "[ -f \"$n/incoming\" ] && cp \"$n/incoming\" \"$u/S3.NET\"\n"
               "[ -f \"$n/log\" ] && sed \"s|@STAGED@|$u/S3.NET|\" \"$n/log\" > \"$DSZLOG\"\n"
               "[ -f \"$n/relink\" ] && rm -f \"$DSZLOG\" && ln -s \"$n/relink\" \"$DSZLOG\"\n"
               "exit 0\n");
    chmod((bin + "fhslink").c_str(), 0755);
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    setenv("NOTES", notes.c_str(), 1);
    line.open_port();
    call.instance_ext = "002";
    call.network_log_path = net + "NETL002.LOG";
    call.receive_path = net + "P1-0-1.002";
    call.send_temp_path = net + "P1-0-2.002";
    call.send_path = net + "S7.NET";
    call.connect_speed = 19200;
    set_instance_port(1);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
  }
};

TEST_F(HslinkRunTest, BothWaysOnTheAnswerSide) {
  call.calling_out = 0;
  call.pickup_requested = 1;
  call.send_size = 4;
  call.receive_size = 7;
  write_file(call.send_path, "ours");
  write_file(notes + "incoming", "theirs!");
  write_file(notes + "log", log_line('s', call.send_temp_path) + log_line('R', "@STAGED@"));
  write_file(dir / "hslinklg.002", "an old log");
  hslink_transfer();
  EXPECT_EQ(file_text(notes + "args"), "-P1|-HC|-HR|-u" + staging + "|-e19200|" + call.send_temp_path + "|");
  EXPECT_EQ(file_text(notes + "dszlog"), "hslinklg.002");
  EXPECT_EQ(getenv("DSZLOG"), nullptr) << "set for the program only";
  // The partner's 7 bytes and one block; the time for both packets.
  EXPECT_EQ(file_text(notes + "limits"),
            "1031 " + std::to_string(static_cast<int64_t>(std::ceil(transfer_time_limit(11)))));
  EXPECT_EQ(file_text(notes + "staging_there"), "yes\n");
  EXPECT_EQ(file_text(call.receive_path), "theirs!");
  EXPECT_FALSE(dos_file_exists(call.send_path));
  EXPECT_FALSE(dos_file_exists(call.send_temp_path));
  EXPECT_EQ(call.bytes_sent, 4);
  EXPECT_EQ(call.bytes_received, 7);
  EXPECT_EQ(call.packet_received, 1);
  EXPECT_EQ(call.hslink_received_name, staging + "/S3.NET");
  EXPECT_FALSE(dos_file_exists(dir / "hslinklg.002"));
  struct stat st;
  EXPECT_NE(stat(staging.c_str(), &st), 0) << "the staging folder is removed";
  EXPECT_NE(console.find("fhslink -P1 -HC -HR -u" + staging + " -e19200 " + call.send_temp_path + "\n"),
            std::string::npos);
}

TEST_F(HslinkRunTest, CallerWithNothingToSendGivesAnEmptyLastArgument) {
  call.calling_out = 1;
  call.pickup_requested = 1;
  call.hardware_flow = 1;
  call.connect_speed = 0;
  call.receive_size = 7;
  hslink_transfer();
  EXPECT_EQ(file_text(notes + "args"), "-P1|-u" + staging + "|-!||");
}

TEST_F(HslinkRunTest, UnsentPacketGoesBackUnderItsName) {
  call.calling_out = 1;
  call.send_size = 4;
  write_file(call.send_path, "ours");
  write_file(notes + "incoming", "half");  // a partial file the log does not claim
  write_file(notes + "log", log_line('E', call.send_temp_path));
  hslink_transfer();
  EXPECT_EQ(file_text(call.send_path), "ours");
  EXPECT_FALSE(dos_file_exists(call.send_temp_path));
  EXPECT_EQ(call.send_failed, 1);
  EXPECT_EQ(call.bytes_sent, 0);
  EXPECT_EQ(call.packet_received, 0);
  EXPECT_FALSE(dos_file_exists(call.receive_path));
}

// A file already at the temporary name is not ours: it is neither sent nor
// deleted, and our packet stays outbound. With every inbound name taken the
// partner's packet is not taken in. Here both hold, so the program never runs.
TEST_F(HslinkRunTest, TakenNamesStopEachDirection) {
  call.calling_out = 0;
  call.pickup_requested = 1;
  call.send_size = 4;
  call.receive_size = 7;
  write_file(call.send_path, "ours");
  write_file(call.send_temp_path, "somebody else's");
  for (int n = 0; n < 1000; ++n) write_file(net + "P1-0-" + std::to_string(n) + ".NET", "");
  hslink_transfer();
  EXPECT_FALSE(dos_file_exists(notes + "args")) << "the program ran";
  EXPECT_EQ(file_text(call.send_path), "ours");
  EXPECT_EQ(file_text(call.send_temp_path), "somebody else's");
  EXPECT_EQ(call.send_failed, 1);
  EXPECT_EQ(call.receive_failed, 1);
  network_log_write(nullptr);
  const std::string log = file_text(call.network_log_path);
  EXPECT_NE(log.find("  ! No free inbound packet name; receive refused\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("packet not sent\r\n"), std::string::npos) << log;
}

TEST_F(HslinkRunTest, NothingEitherWaySkipsTheProgram) {
  call.calling_out = 1;
  call.receive_size = 100;  // not asked for
  hslink_transfer();
  EXPECT_NE(console.find("Nothing to send or receive; skipping transfer\n"), std::string::npos);
  EXPECT_FALSE(dos_file_exists(notes + "args"));
}

// A staging folder that is a link to another folder: that folder's files
// are not deleted, the program is not started, our packet stays outbound and
// the network log names the link.
TEST_F(HslinkRunTest, StagingFolderThatIsALinkIsRefused) {
  const std::string victim = dir / "victim/";
  make_dirs(victim);
  write_file(victim + "LETTER.TXT", "someone's");
  ASSERT_EQ(symlink(victim.c_str(), staging.c_str()), 0);
  call.calling_out = 0;
  call.pickup_requested = 1;
  call.send_size = 4;
  call.receive_size = 7;
  write_file(call.send_path, "ours");
  hslink_transfer();
  EXPECT_EQ(file_text(victim + "LETTER.TXT"), "someone's");
  EXPECT_FALSE(dos_file_exists(notes + "args")) << "the program did not run";
  EXPECT_EQ(file_text(call.send_path), "ours");
  EXPECT_EQ(call.send_failed, 1);
  EXPECT_EQ(call.receive_failed, 1);
  EXPECT_NE(network_log().find("  ! HS/Link staging folder is not a folder of its own (a link?); not used: " + staging +
                               "\r\n"),
            std::string::npos);
}

// The program's log is a regular file of this run: a link planted at its
// name before the run does not receive it, and a link put there during the
// run is not read (here it would claim our packet as sent).
TEST_F(HslinkRunTest, LogLinksAreNeitherWrittenNorRead) {
  const std::string victim = dir / "victim.txt";
  struct Case {
    const char* what;
    bool planted_before;
    bool relinked_during;
  } cases[] = {{"planted before the run", true, false}, {"put there during the run", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    call.calling_out = 1;
    call.send_size = 4;
    call.bytes_sent = call.send_failed = 0;
    write_file(call.send_path, "ours");
    write_file(victim, log_line('s', call.send_temp_path));
    dos_unlink(notes + "log");
    dos_unlink(notes + "relink");
    if (c.planted_before) {
      write_file(notes + "log", log_line('E', call.send_temp_path));
      ASSERT_EQ(symlink(victim.c_str(), (dir / "hslinklg.002").c_str()), 0);
    }
    if (c.relinked_during) {
      ASSERT_EQ(symlink(victim.c_str(), (notes + "relink").c_str()), 0);
    }
    hslink_transfer();
    EXPECT_EQ(file_text(victim), log_line('s', call.send_temp_path)) << "the link's target is untouched";
    EXPECT_EQ(file_text(call.send_path), "ours") << "not taken as sent";
    EXPECT_EQ(call.bytes_sent, 0);
    struct stat st;
    EXPECT_NE(lstat((dir / "hslinklg.002").c_str(), &st), 0);
  }
}

}  // namespace
