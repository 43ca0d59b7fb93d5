/*
 * Checks how a packet file is sent or received: the exact command text, the refusals made before
 * anything moves, the built-in Y-modem and what becomes of a file after a program fails. The tests
 * set the shared call record first, since the code under test takes its program, speeds and sizes
 * from there. Those that move data then open a line and play the partner at its far end, `peer`.
 * Results are read from `ok`, the captured console text, the bytes at the far end and the files
 * left on disk.
 */
#include "transfer/external_protocol.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "line/serial_port.h"
#include "netfiles/config_records.h"
#include "netfiles/network_table.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/os/line_pump.h"
#include "support/os/test_support.h"
#include "support/transfer/external_line.h"

namespace {

// ---- The command lines ----

TEST_F(External, CommandLines) {
  const std::string plain = dir / "P1-0-4.001";
  write_file(plain, std::vector<uint8_t>{'N', 'E', 'T', 0, 1, 2});
  const std::string zip = dir / "zip.001";
  write_file(zip, std::vector<uint8_t>{0x50, 0x4B, 0x03, 0x04, 9});
  const std::string packed = dir / "packed.001";
  write_file(packed, std::vector<uint8_t>{0xFE, 0xFF, 0xFE, 0xFF});
  // All four leading bytes must be read before a file counts as packed, so this cut-off ZIP start
  // still gets -Z.
  const std::string short_zip = dir / "short.001";
  write_file(short_zip, std::vector<uint8_t>{0x50, 0x4B, 0x03});
  struct {
    const char* what;
    const char* program;
    uint8_t com;
    uint16_t connect_speed, port_speed, modem_flags;
    int sending;
    std::string path;
    // Spaces count here. The CEXYZ port speed brings its own leading space, giving "/P1  /L38400",
    // and with no speed the empty text still stands between two spaces; "/B14400" has a single
    // space before it.
    std::string expected;
  } cases[] = {
      {"FDSZ send", "FDSZ.EXE", 2, 14400, 0, 0, 1, "C:\\NET\\P1-0-4.001",
       "FDSZ.EXE 2 est 0 14400 sz -Z C:\\NET\\P1-0-4.001"},
      {"FDSZ send, file read", "FDSZ.EXE", 2, 14400, 0, 0, 1, plain, "FDSZ.EXE 2 est 0 14400 sz -Z " + plain},
      {"FDSZ send, ZIP", "FDSZ.EXE", 2, 14400, 0, 0, 1, zip, "FDSZ.EXE 2 est 0 14400 sz " + zip},
      {"FDSZ send, FE FF FE FF", "FDSZ.EXE", 2, 14400, 0, 0, 1, packed, "FDSZ.EXE 2 est 0 14400 sz " + packed},
      {"FDSZ send, three bytes of a ZIP", "FDSZ.EXE", 2, 14400, 0, 0, 1, short_zip,
       "FDSZ.EXE 2 est 0 14400 sz -Z " + short_zip},
      {"FDSZ send, modems compress", "FDSZ.EXE", 2, 14400, 0, MODEM_COMPRESSION, 1, plain,
       "FDSZ.EXE 2 est 0 14400 sz " + plain},
      {"FDSZ send, other flags", "FDSZ.EXE", 2, 14400, 0, MODEM_ERROR_CORRECTION, 1, plain,
       "FDSZ.EXE 2 est 0 14400 sz -Z " + plain},
      {"FDSZ receive", "FDSZ.EXE", 2, 14400, 0, 0, 0, zip, "FDSZ.EXE 2 est 0 14400 pR1 rz " + zip},
      {"FDSZ receive never -Z", "FDSZ.EXE", 1, 2400, 0, 0, 0, plain, "FDSZ.EXE 1 est 0 2400 pR1 rz " + plain},
      {"FDSZ no connect speed", "FDSZ.EXE", 1, 0, 38400, 0, 1, plain, "FDSZ.EXE 1 sz -Z " + plain},
      {"CEXYZ receive, port speed", "CEXYZ.EXE", 1, 0, 38400, 0, 0, "C:\\NET\\P1-0-2.001",
       "CEXYZ.EXE /P1  /L38400 /Rz C:\\NET\\P1-0-2.001"},
      {"CEXYZ send, connect speed", "CEXYZ.EXE", 3, 14400, 38400, 0, 1, zip, "CEXYZ.EXE /P3 /B14400 /Sz " + zip},
      {"CEXYZ no speed at all", "CEXYZ.EXE", 1, 0, 0, 0, 1, plain, "CEXYZ.EXE /P1  /Sz " + plain},
      {"a path before the name", "C:\\TOOLS\\CEXYZ.EXE", 1, 9600, 0, 0, 0, plain,
       "C:\\TOOLS\\CEXYZ.EXE /P1 /B9600 /Rz " + plain},
      {"another program", "DSZ.COM", 1, 9600, 0, 0, 1, plain, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    call.external_program = c.program;
    set_instance_port(c.com);
    call.connect_speed = c.connect_speed;
    call.port_speed = c.port_speed;
    call.modem_flags = c.modem_flags;
    // The program is recognised by finding its name anywhere in the setting, so a folder before it
    // is kept in the command, while DSZ.COM matches neither name and gives an empty command.
    EXPECT_EQ(external_command(c.sending, c.path), c.expected);
  }
}

// ---- Room on the disk ----

TEST(DiskCheck, ThreeTimesThePacket) {
  // A free space of -1 cannot be told: the packet may come.
  struct {
    // Sizes round up to whole kilobytes before tripling: 10000 bytes count as 10 KB and need 30,
    // so 29.99 fails; 1025 bytes count as 2 KB and need 6, so 3 fails.
    double free_k;
    int32_t size;
    bool fits;
  } cases[] = {
      {30, 10000, true}, {29, 10000, false},      {29.99, 10000, false},  {0, 0, true},
      {3, 1, true},      {2.9, 1, false},         {3, 1024, true},        {3, 1025, false},
      {-1, 10000, true}, {1e6, INT32_MAX, false}, {1e7, INT32_MAX, true}, {0, -5000, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(disk_can_take(c.free_k, c.size), c.fits) << c.free_k << " KB for " << c.size << " bytes";
}

// Gives each test a real 256 KB file system as the network folder, so the free-space figure comes
// from the system. The parameter is true for an external program, false for the built-in Y-modem.
class DiskFull : public External, public ::testing::WithParamInterface<bool> {
 protected:
  std::string small;
  void SetUp() override {
    External::SetUp();
    small = dir / "small/";
    make_dirs(small);
    // Mounting needs privileges, so where it is refused the test is skipped, not failed.
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "no tmpfs mount here (" << strerror(errno) << ")";
    networks.current_net_dir = small;
  }
  void TearDown() override {
    // MNT_DETACH takes the mount away even if something in it is still open. TearDown also runs
    // after a skip; the call then fails and its result is ignored.
    umount2(small.c_str(), MNT_DETACH);
    External::TearDown();
  }
};

TEST_P(DiskFull, RefusesThePacketWithCans) {
  const bool external = GetParam();
  use_program(external ? "FDSZ.EXE" : nullptr);
  open_line();
  disk_full_pause_seconds = 0.3;
  call.receive_size = 100000;  // 98 KB: 294 KB needed, 256 KB there
  uint16_t ok = 1;
  const double start = os_monotonic();
  receive_file(small + "P1-0-2.001", ok);
  EXPECT_GE(os_monotonic() - start, 0.3);
  EXPECT_EQ(ok, 0);
  // This tells the refusal from the one for want of a free inbound name, which sends the same CANs
  // but leaves disk_full alone.
  EXPECT_EQ(call.disk_full, 1);
  EXPECT_EQ(console, "");  // nothing started
  line_flush();
  // Two CANs go out in both cases, and eight more only with an external program, hence 10 or 2.
  EXPECT_EQ(lab_read(peer, 0, "", 0.3).bytes, std::string(external ? 10 : 2, '\x18'));
  EXPECT_TRUE(other_entries(small, {}).empty());
}
INSTANTIATE_TEST_SUITE_P(Programs, DiskFull, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "external" : "internal"); });

TEST_F(External, CarrierAlreadyLost) {
  use_program("FDSZ.EXE");
  open_line();
  close(peer);
  peer = -1;
  const std::string path = dir / "P1-0-4.001";
  write_file(path, "packet");
  for (int sending : {1, 0}) {
    uint16_t ok = 1;
    // Cleared each round, so that receive_file has to find the loss itself and does not just see
    // the flag left by send_file.
    call.carrier_lost = 0;
    if (sending)
      send_file(path, ok);
    else
      receive_file(dir / "in.001", ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(call.carrier_lost, 1);
    // The command is printed before a program starts, so an empty console shows neither direction
    // got that far.
    EXPECT_EQ(console, "");
  }
}

// Without an external program both directions go by the program's own
// Y-modem: the receiver asks for CRC mode, the sender answers that with
// block 0 naming the file. The partner then cancels.
TEST_F(External, OwnYmodemWithoutAProgram) {
  use_program(nullptr);
  open_line();
  const std::string path = dir / "P1-0-4.001";
  write_file(path, "packet");
  // The partner needs its own thread because receive_file blocks this one until the cancel
  // arrives.
  std::thread partner([&] {
    EXPECT_EQ(lab_read(peer, 1, "", 10).bytes, "C");
    ASSERT_TRUE(lab_write_all(peer, std::string(8, '\x18'), 1.0));
  });
  uint16_t ok = 1;
  call.receive_size = 6;
  receive_file(dir / "in.001", ok);
  partner.join();
  EXPECT_EQ(ok, 0);
  EXPECT_FALSE(dos_file_exists(dir / "in.001"));
  // Drains what the receiver still sent, so the next partner's read begins with the sender's
  // block.
  lab_read(peer, 0, "", 0.3);
  os_sleep(0.2);
  com_purge_input();  // the cancel's bytes the receiver left
  partner = std::thread([&] {
    ASSERT_TRUE(lab_write_all(peer, "C", 1.0));
    // Three header bytes, then the ten characters of the name and its closing zero.
    const std::string block = lab_read(peer, 3 + 11, "", 10).bytes;
    // The length is given because the text holds a zero byte; the 14th byte is the literal's own
    // terminator. The name goes out in lower case and without its folder.
    EXPECT_EQ(block, std::string("\x01\x00\xff"
                                 "p1-0-4.001",
                                 14));
    ASSERT_TRUE(lab_write_all(peer, std::string(8, '\x18'), 1.0));
  });
  ok = 1;
  send_file(path, ok);
  partner.join();
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(file_text(path), "packet");
}

// A program that fails after the line went in its last exchange may leave
// the whole packet, which its sender may already have deleted: only a file
// of the whole announced size (and within the limit) is kept.
TEST_F(External, FailedReceiveKeepsOnlyAWholePacket) {
  struct {
    size_t left;  // bytes the failed program leaves at the path
    uint16_t ok;
  } cases[] = {{1000, 1}, {999, 0}, {0, 0}, {1000 + 1025, 0}};
  // Of 1000 announced bytes, 999 is only a part, 0 is no packet, and 2025 is above the receive
  // limit, so those files are deleted.
  const std::string bin = dir / "bin/";
  make_dirs(bin);
  // Writes as many bytes as FAKE_BYTES says to its last argument, then fails.
  write_file(bin + "FDSZ.EXE", "#!/bin/sh\nfor a; do t=$a; done\nhead -c \"$FAKE_BYTES\" /dev/zero > \"$t\"\nexit 1\n");
  chmod((bin + "FDSZ.EXE").c_str(), 0755);
  // The script's folder goes in front of the old PATH, so the bare name FDSZ.EXE finds the script
  // and the script still finds head.
  setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  use_program("FDSZ.EXE");
  call.receive_size = 1000;
  for (const auto& c : cases) {
    open_line();
    const std::string path = dir / "P1-0-1.001";
    setenv("FAKE_BYTES", std::to_string(c.left).c_str(), 1);
    // Neither 0 nor 1, so a matching result must have been written by receive_file.
    uint16_t ok = 9;
    receive_file(path, ok);
    EXPECT_EQ(ok, c.ok) << c.left;
    EXPECT_EQ(dos_file_exists(path), c.ok == 1) << c.left;
    EXPECT_EQ(console.find("Transfer not confirmed") != std::string::npos, c.ok == 1) << console;
    dos_unlink(path);
    // Without this the first case's "Transfer not confirmed" would still be found in the later
    // cases, which expect it absent.
    console.clear();
    com_close();
    close(peer);
    peer = -1;
  }
  unsetenv("FAKE_BYTES");
}

TEST_F(External, ProgramThatCannotStart) {
  use_program("FDSZ.EXE");
  setenv("PATH", "/nonexistent", 1);
  open_line();
  const std::string path = dir / "P1-0-4.001";
  write_file(path, "packet");
  uint16_t ok = 1;
  send_file(path, ok);
  EXPECT_EQ(ok, 0);
  // The command is echoed before the start is tried, and the line end follows even after a
  // failure. Six bytes of plain text are not packed, hence -Z.
  EXPECT_EQ(console, "FDSZ.EXE 1 sz -Z " + path + "\n\r\n");
  EXPECT_EQ(file_text(path), "packet");
}

}  // namespace
