/*
 * Runs the com_* routines over a real pseudo-terminal or a Unix socket pair and checks both the
 * bytes that cross and the numbered calls that line_driver logs. A test names its line in
 * QUOR_COM1, opens port 1 and then plays the peer through `far`. The globals call, port and
 * line_driver hold the shared state, so the fixture resets them before a test. Bytes from
 * com_put_char are given a timeslice to reach the far end, whereas a text sent in one call is
 * expected there when the call returns.
 */
#include "line/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/line_driver.h"
#include "os/os_clock.h"
#include "os/timing.h"
#include "state/call_state.h"

namespace {

// The program's side of the line on COM1; the test holds the far end.
struct SerialPort : ::testing::Test {
  // -1 means no far end is held. A test that closes it early sets it back to -1, or end_line would
  // close the same number again.
  int far = -1;
  std::string slave_path;

  void SetUp() override {
    call = {};
    port = {};
    line_driver = {};
    line_driver.record = true;
    // A BBS value that starts with QUOR changes what com_close does (see KeepOpenRule), so one
    // from the environment must not leak in.
    unsetenv("BBS");
  }
  void TearDown() override { end_line(); }
  // Lets go of the line and its far end, for a table's next case.
  void end_line() {
    line_exit();
    if (far >= 0) close(far);
    far = -1;
  }

  void use_pty() {
    far = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(far, 0);
    ASSERT_EQ(grantpt(far), 0);
    ASSERT_EQ(unlockpt(far), 0);
    slave_path = ptsname(far);
    setenv("QUOR_COM1", slave_path.c_str(), 1);
  }
  void use_socket() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    far = sv[0];
    setenv("QUOR_COM1", ("fd:" + std::to_string(sv[1])).c_str(), 1);
  }
  void use(bool pty) {
    if (pty)
      use_pty();
    else
      use_socket();
  }

  // What the far end has received within `seconds`, up to `n` bytes.
  std::string far_read(size_t n, double seconds = 2.0) {
    std::string got;
    double end = os_monotonic() + seconds;
    while (got.size() < n && os_monotonic() < end) {
      struct pollfd p = {far, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      ssize_t r = read(far, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // What the far end holds right now, without waiting.
  std::string far_now() { return far_read(4096, 0.02); }

  // Takes `n` bytes the way the program's loops do.
  std::string take(size_t n, double seconds = 2.0) {
    std::string got;
    double end = os_monotonic() + seconds;
    // A byte is taken only when com_char_ready says so, because com_get_char returns 0 on an empty
    // line and that would pass for a NUL.
    while (got.size() < n && os_monotonic() < end) {
      if (com_char_ready())
        got.push_back(static_cast<char>(com_get_char()));
      else
        release_timeslice();
    }
    return got;
  }

  struct termios far_modes() {
    struct termios t = {};
    EXPECT_EQ(tcgetattr(far, &t), 0);  // a pty master reports its slave's modes
    return t;
  }
  std::vector<uint8_t> functions() const {
    std::vector<uint8_t> f;
    for (const LineDriverCall& c : line_driver.log) f.push_back(c.function);
    return f;
  }
  void open_calling_side() {
    // Must come before com_open, which makes its driver calls at once for the calling side but
    // none for the answering side.
    call.calling_out = 1;
    com_open(1);
  }
};

uint32_t total_calls() {
  uint32_t n = 0;
  for (uint32_t c : line_driver.calls) n += c;
  return n;
}

std::string all_bytes() {
  std::string s;
  // An int counter, since a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// On the answering side the settings are just stored in port, with port number 1 becoming index 0.
// The first call the driver logs is the 05h of the close.
TEST_F(SerialPort, AnswerSideMakesNoDriverCallUntilClose) {
  use_socket();
  com_open(1);
  com_set_speed(9600);
  com_set_parity('E');
  EXPECT_EQ(total_calls(), 0u);
  EXPECT_EQ(port.com_port_index, 0);
  EXPECT_EQ(port.com_speed, 9600);
  EXPECT_EQ(port.com_parity, 'E');
  com_close();
  EXPECT_EQ(functions(), std::vector<uint8_t>{0x05});
}

TEST_F(SerialPort, AnswerSideTakesUpTheHandedLineAtFirstUse) {
  use_socket();
  com_open(1);
  ASSERT_EQ(write(far, "hi", 2), 2);
  EXPECT_EQ(take(2), "hi");
  EXPECT_TRUE(line_driver.adopted);
  com_put_char('x');
  release_timeslice();
  EXPECT_EQ(far_read(1), "x");
}

// The line stays open on close when BBS begins with the four capitals QUOR: "QUORBBS 7.1" counts,
// "quor", "QUO" and "XQUOR" do not.
TEST_F(SerialPort, KeepOpenRule) {
  struct Case {
    const char* bbs;  // nullptr: unset
    uint16_t keep;
  } cases[] = {{"QUOR", 1}, {"QUORBBS 7.1", 1}, {"quor", 0}, {"QUO", 0}, {"XQUOR", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bbs ? c.bbs : "(unset)");
    port = {};
    line_driver.log.clear();
    if (c.bbs)
      setenv("BBS", c.bbs, 1);
    else
      unsetenv("BBS");
    use_socket();
    open_calling_side();
    // The calls made by opening are dropped, so that an empty log after com_close means the close
    // itself made none.
    line_driver.log.clear();
    com_close();
    EXPECT_EQ(port.com_keep_open, c.keep);
    EXPECT_EQ(line_driver.log.empty(), c.keep == 1);  // kept open: no driver call at all
    EXPECT_EQ(line_driver.active, c.keep == 1);
    end_line();
  }
}

// When 1Ch is accepted, 1Eh sets the format; when it is not, 04h opens the line and 00h sets the
// format. The codes 08h and 23h are those of the speed 0 rows in kFormats.
TEST_F(SerialPort, OpeningTheCallingSide) {
  struct Case {
    bool extended;
    std::vector<LineDriverCall> calls;
  } cases[] = {
      {true, {{0x1C, 0}, {0x1E, 0x08}, {0x0F, 0}, {0x06, 1}}},
      {false, {{0x1C, 0}, {0x04, 0}, {0x00, 0x23}, {0x0F, 0}, {0x06, 1}}},
  };
  for (const Case& c : cases) {
    port = {};
    line_driver.log.clear();
    use_pty();
    // com_open tries the extended call first and notes the outcome in com_extended, so the
    // driver's answer has to be fixed before it. The close must match: 1Dh for extended, 05h for
    // classic.
    line_driver.accept_extended = c.extended;
    open_calling_side();
    EXPECT_EQ(port.com_extended, c.extended ? 1 : 0);
    EXPECT_EQ(line_driver.log, c.calls);
    line_driver.log.clear();
    com_close();
    EXPECT_EQ(functions(), std::vector<uint8_t>{static_cast<uint8_t>(c.extended ? 0x1D : 0x05)});
    end_line();
  }
}

// Both opening calls fail here, so no format, flow or 06h call follows. Reading such a line
// returns 0 rather than waiting.
TEST_F(SerialPort, LineThatCannotBeOpenedGetsNoSettings) {
  setenv("QUOR_COM1", "/nonexistent/tty", 1);
  open_calling_side();
  EXPECT_EQ(functions(), (std::vector<uint8_t>{0x1C, 0x04}));
  EXPECT_EQ(com_carrier(), 0);
  EXPECT_EQ(com_get_char(), 0);
}

struct Format {
  bool extended;
  // Sixteen bits, so 115200 is held as 115200 - 65536 = 49664.
  uint16_t speed;
  char parity;
  uint16_t flow;
  uint16_t code;  // AL of the classic call, CL of the extended one
  speed_t termios_speed;
  tcflag_t size;
  bool parenb, parodd;
};

// In the classic rows the top three bits of the code go with the speed and the low five with the
// parity: 03h for N, 1Ah for E, 0Ah for O. So 9600 with 'e' is E0h + 1Ah = FAh. Even and odd
// parity go with 7 data bits. A speed outside a table falls back to 19200 in the extended one and
// to 38400 in the classic one.
const Format kFormats[] = {
    // The extended table: fixed 8N1, so the parity letter has no effect.
    {true, 1200, 'N', 0, 0x04, B1200, CS8, false, false},
    {true, 2400, 'E', 0, 0x05, B2400, CS8, false, false},
    {true, 9600, 'O', 1, 0x07, B9600, CS8, false, false},
    {true, 38400, 'N', 0, 0x81, B38400, CS8, false, false},
    {true, 57600, 'N', 1, 0x82, B57600, CS8, false, false},
    {true, 49664, 'N', 1, 0x84, B115200, CS8, false, false},
    {true, 300, 'N', 0, 0x08, B19200, CS8, false, false},
    {true, 600, 'N', 0, 0x08, B19200, CS8, false, false},
    {true, 4800, 'N', 0, 0x08, B19200, CS8, false, false},
    {true, 19200, 'N', 0, 0x08, B19200, CS8, false, false},
    {true, 0, 'N', 0, 0x08, B19200, CS8, false, false},
    // The classic table.
    {false, 300, 'N', 0, 0x43, B300, CS8, false, false},
    {false, 600, 'E', 0, 0x7A, B600, CS7, true, false},
    {false, 1200, 'O', 1, 0x8A, B1200, CS7, true, true},
    {false, 2400, 'N', 0, 0xA3, B2400, CS8, false, false},
    {false, 4800, 'N', 0, 0xC3, B4800, CS8, false, false},
    {false, 9600, 'e', 0, 0xFA, B9600, CS7, true, false},
    {false, 19200, 'N', 0, 0x03, B19200, CS8, false, false},
    {false, 38400, 'N', 0, 0x23, B38400, CS8, false, false},
    {false, 57600, 'N', 0, 0x23, B38400, CS8, false, false},
    {false, 49664, 'O', 0, 0x2A, B38400, CS7, true, true},
    {false, 0, 'X', 0, 0x23, B38400, CS8, false, false},
};

// "extended 2400 E flow 0 -> code 0x5": the row as its table reads.
void PrintTo(const Format& f, std::ostream* os) {
  *os << (f.extended ? "extended " : "classic ") << f.speed << ' ' << f.parity << " flow " << f.flow << " -> code 0x"
      << std::hex << f.code << std::dec;
}

struct SerialFormat : SerialPort, ::testing::WithParamInterface<Format> {};

TEST_P(SerialFormat, CodeAndTerminalSettings) {
  const Format& f = GetParam();
  use_pty();
  line_driver.accept_extended = f.extended;
  call.hardware_flow = f.flow;
  open_calling_side();
  // Set before the log is cleared and before com_set_speed, whose single format call carries speed
  // and parity together.
  com_set_parity(f.parity);
  line_driver.log.clear();
  com_set_speed(f.speed);
  ASSERT_EQ(line_driver.log.size(), 2u);
  EXPECT_EQ(line_driver.log[0], (LineDriverCall{static_cast<uint8_t>(f.extended ? 0x1E : 0x00), f.code}));
  EXPECT_EQ(line_driver.log[1], (LineDriverCall{0x0F, static_cast<uint16_t>(f.flow ? 2 : 0)}));
  // The pty keeps speed, flow control and the odd-parity bit; it is always
  // 8 bits without parity, so the data bits show in what the driver asked.
  struct termios t = far_modes();
  EXPECT_EQ(cfgetospeed(&t), f.termios_speed);
  EXPECT_EQ(cfgetispeed(&t), f.termios_speed);
  EXPECT_EQ((t.c_cflag & PARODD) != 0, f.parodd);
  EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, f.flow != 0);
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  const struct termios& asked = line_driver.requested;
  EXPECT_EQ(asked.c_cflag & CSIZE, f.size);
  EXPECT_EQ((asked.c_cflag & PARENB) != 0, f.parenb);
  EXPECT_EQ((asked.c_cflag & PARODD) != 0, f.parodd);
  EXPECT_EQ(cfgetospeed(&asked), f.termios_speed);
}

INSTANTIATE_TEST_SUITE_P(Tables, SerialFormat, ::testing::ValuesIn(kFormats));

// The rows share one port and depend on their order: a letter that is not accepted leaves the
// value of the row before, so 'X' after 'e' still gives E, and '1' and NUL after 'o' give O.
TEST_F(SerialPort, ParityLetterIsStoredOnlyForENO) {
  struct Case {
    char letter, stored;
  } cases[] = {{'e', 'E'}, {'X', 'E'}, {'o', 'O'}, {'1', 'O'}, {'\0', 'O'}, {'n', 'N'}, {'E', 'E'}};
  for (const Case& c : cases) {
    com_set_parity(c.letter);
    EXPECT_EQ(port.com_parity, c.stored) << c.letter;
  }
}

struct SerialLine : SerialPort, ::testing::WithParamInterface<bool> {};  // true: pty, false: socket

TEST_P(SerialLine, AllByteValuesBothWays) {
  use(GetParam());
  open_calling_side();
  for (int i = 0; i < 256; ++i) com_put_char(static_cast<uint8_t>(i));
  release_timeslice();
  EXPECT_EQ(far_read(256), all_bytes());
  ASSERT_EQ(write(far, all_bytes().data(), 256), 256);
  EXPECT_EQ(take(256), all_bytes());
  EXPECT_EQ(com_char_ready(), 0);
  // An empty line also reads as 0, so com_char_ready is what tells it from a received NUL.
  EXPECT_EQ(com_get_char(), 0);
}

TEST_P(SerialLine, CarrierLossIsLatchedWithItsFirstTime) {
  use(GetParam());
  open_calling_side();
  EXPECT_EQ(com_carrier(), 1);
  check_carrier();
  EXPECT_EQ(call.carrier_lost, 0);
  // A negative time means that no loss has been seen.
  EXPECT_LT(call.carrier_lost_time, 0);
  close(far);
  far = -1;
  double end = os_monotonic() + 2.0;
  while (!call.carrier_lost && os_monotonic() < end) {
    check_carrier();
    release_timeslice();
  }
  ASSERT_EQ(call.carrier_lost, 1);
  double first = call.carrier_lost_time;
  EXPECT_GE(first, 0);
  // Lets the clock move on, so that a second stamp would differ from the first.
  os_sleep(0.05);
  check_carrier();
  EXPECT_EQ(call.carrier_lost_time, first);
  EXPECT_EQ(call.carrier_lost, 1);
}

TEST_P(SerialLine, PurgeDropsWhatWasWaiting) {
  use(GetParam());
  open_calling_side();
  ASSERT_EQ(write(far, "old", 3), 3);
  EXPECT_EQ(take(1), "o");  // part of it buffered, the rest may still be in the kernel
  ASSERT_EQ(write(far, "older", 5), 5);
  os_sleep(0.05);
  com_purge_input();
  EXPECT_EQ(com_char_ready(), 0);
  ASSERT_EQ(write(far, "new", 3), 3);
  EXPECT_EQ(take(3), "new");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SerialLine, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Pty" : "Socket"; });

TEST_F(SerialPort, RawSendPausesAtFFAndNeverSendsIt) {
  use_socket();
  open_calling_side();
  double start = os_monotonic();
  com_send_raw("AT\xff");
  double took = os_monotonic() - start;
  EXPECT_GE(took, 0.4);        // 9 ticks
  EXPECT_EQ(far_now(), "AT");  // what came before the pause went out before it
  com_send_raw("\xff\xffZ\r");
  // Three pauses have passed since `start`, one in the first call and two in the second: 3 x 0.4
  // s.
  EXPECT_GE(os_monotonic() - start, 1.2);
  release_timeslice();
  EXPECT_EQ(far_read(2), "Z\r");
}

// In a command '{' goes out as CR and '~' is a pause of about half a second that sends nothing, so
// "AT~H0{" gives "ATH0\r". A byte of 80h or FFh ends the command: of "AT\x80Z{" just "AT" is sent.
TEST_F(SerialPort, CommandNotation) {
  struct Case {
    const char* text;
    std::string sent;
    double min_seconds;
  } cases[] = {
      {"ATZ{", "ATZ\r", 0},
      {"~~AT", "AT", 0.95},
      {"AT~H0{", "ATH0\r", 0.45},
      {"AT\x80Z{", "AT", 0},
      {"\x01\x01\x01", "\x01\x01\x01", 0},
      {"AT\xffZ", "AT", 0},
  };
  use_socket();
  open_calling_side();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double start = os_monotonic();
    com_send_command(c.text);
    EXPECT_GE(os_monotonic() - start, c.min_seconds);
    release_timeslice();
    // Asks for one byte more than expected, so that a stray byte would show; a good row therefore
    // waits the full 0.2 s.
    EXPECT_EQ(far_read(c.sent.size() + 1, 0.2), c.sent);
  }
}

TEST_F(SerialPort, TildePauseComesAfterTheBytesBeforeIt) {
  use_socket();
  open_calling_side();
  com_send_command("AT~");
  EXPECT_EQ(far_now(), "AT");
}

// A text is one burst: it reaches the far end whole, without waiting for
// the program's next look at the line (a TCP connection would otherwise
// carry its first byte alone and hold the rest for that byte's
// acknowledgement).
TEST_F(SerialPort, TextGoesOutInOneWrite) {
  use_socket();
  open_calling_side();
  com_send_raw("\x1b[8mnetcaller\x1b[0m");
  EXPECT_EQ(far_now(), "\x1b[8mnetcaller\x1b[0m");
  com_status();  // a look at the line: the next text is a burst of its own
  com_send_command("ATH0{");
  EXPECT_EQ(far_now(), "ATH0\r");
  com_status();
  // The literal is split because a hex escape takes in all the hex digits that follow, and
  // "\xffCD" would be read as one number.
  com_send_raw(
      "AB\xff"
      "CD");
  EXPECT_EQ(far_now(), "ABCD");
}

TEST_F(SerialPort, StatusWord) {
  use_socket();
  open_calling_side();
  EXPECT_EQ(com_status(), LINE_ALWAYS_SET | LINE_CARRIER | LINE_OUTPUT_ROOM | LINE_OUTPUT_EMPTY);
  ASSERT_EQ(write(far, "x", 1), 1);
  double end = os_monotonic() + 1.0;
  while (!com_char_ready() && os_monotonic() < end) release_timeslice();
  EXPECT_EQ(com_status() & (LINE_DATA_READY | LINE_CARRIER), LINE_DATA_READY | LINE_CARRIER);
}

TEST_F(SerialPort, ReopeningAfterAnExternalProgramKeepsTheLine) {
  use_socket();
  open_calling_side();
  com_put_char('a');
  // 'a' has had no timeslice yet. Handing the line over has to push it out first, or it would
  // arrive after the program's 'b'.
  LineChildFds child = line_hand_to_child(port.com_port_index);
  ASSERT_GE(child.out_fd, 0);
  ASSERT_EQ(write(child.out_fd, "b", 1), 1);  // the program's turn on the line
  line_driver.log.clear();
  com_open(1);
  EXPECT_EQ(functions(), (std::vector<uint8_t>{0x1C, 0x1E, 0x0F, 0x06}));
  com_put_char('c');
  release_timeslice();
  EXPECT_EQ(far_read(3), "abc");
  EXPECT_EQ(com_carrier(), 1);
}

}  // namespace
