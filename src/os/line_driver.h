// The serial driver the program talks to, played on Linux lines. Port n of the
// program is the line named by QUOR_COM<n+1> (unset: /dev/ttyS<n>), whose
// value's prefix picks the kind of line among those registered
// (LineKindOps; the line layer's table in line/line_kinds.h: a device path,
// "fd:", "tcp:", "telnet:", "modem:"). The driver keeps what every kind
// shares: the input and output buffers, the waits on the line, the books of
// the calls, the terminal settings, the lending of the line to an external
// program. line/serial_port.cc calls one function per driver service; the
// waits of os/idle.cc and os/timing.cc move the buffered output on.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// What the driver answers to an initialisation it accepts.
constexpr uint16_t kDriverSignature = 0x1954;

/// Status word bits (line status in the high byte, modem status in the low).
enum : uint16_t {
  LINE_DATA_READY = 0x0100,
  LINE_OUTPUT_ROOM = 0x2000,
  LINE_OUTPUT_EMPTY = 0x4000,
  LINE_CTS = 0x0010,
  LINE_DSR = 0x0020,
  LINE_RING = 0x0040,
  LINE_CARRIER = 0x0080,
  LINE_ALWAYS_SET = 0x0008,
};

/// Flow control bits of line_flow_control.
enum : uint8_t { FLOW_XON_SEND = 0x01, FLOW_RTS_CTS = 0x02, FLOW_XON_RECEIVE = 0x08 };

/// The descriptors an external program gets as its standard input and output
/// (see line_hand_to_child).
struct LineChildFds {
  int in_fd = -1;
  int out_fd = -1;
  size_t dropped = 0;
};

/// What the driver needs to know of an open line: asked when it opens, after
/// a DTR change and when an external program gives it back.
struct LineFacts {
  int in_fd = -1;            // polled for input; -1 when the line has none now (hung up)
  int out_fd = -1;           // polled for room for output
  bool terminal = false;     // in_fd is a terminal: the settings calls set its modes, a purge flushes it
  bool modem_lines = false;  // the carrier is a modem line, whose change wakes no poll()
  bool socket = false;       // a connection (tcp:, a socket handed in): no modem sits on it
  bool borrowed = false;     // descriptors handed in (fd:): the host's, never closed here
  bool early_input = false;  // `read` may hold what came while the line opened (a negotiation's
                             // company), which in_fd does not announce: the driver takes it at once
};

/// What a DTR change did to the line, for the driver's buffers.
enum LineDtrEffect : uint8_t {
  LINE_DTR_KEPT,     // the line is as it was (a modem line's DTR, a pipe)
  LINE_DTR_HUNG_UP,  // the connection is gone: what was received and not taken is dropped
  LINE_DTR_ENDED,    // hung up for good: dropped as above, and nothing more is read or written
  LINE_DTR_FRESH,    // (raised) the line may work again: an end seen before no longer counts
};

/// A kind of line: the values of a line variable that start with `prefix`
/// ("tcp:HOST:PORT") name a line of this kind. The line layer registers
/// every kind (line/line_kinds.h); the driver keeps its buffers, waits and
/// books for a line of any kind alike and moves the bytes through these
/// operations, where `line` is what `open` returned. None of them blocks
/// for long.
struct LineKindOps {
  /// The values it takes start so; "" takes every value no other kind takes.
  const char* prefix;
  /// Opens the line `rest` names (the value after the prefix); null with
  /// `error` set to the system's error text when it cannot be opened.
  /// `adopt`: taken up without an initialisation (the host BBS opened the
  /// line): a terminal keeps its speed and format and gets its modes back
  /// when it is closed.
  void* (*open)(const char* rest, bool adopt, std::string& error);
  /// Takes up to `n` received bytes: the count, 0 when the line has ended for
  /// good, -1 with errno EAGAIN when nothing is there yet (any other errno:
  /// the line is broken).
  ssize_t (*read)(void* line, uint8_t* p, size_t n);
  /// Takes what it can of `n` bytes to send (n may be 0: only to move on what
  /// it holds from before): the count taken, -1 with errno EAGAIN when it can
  /// take nothing now (any other errno: the line is broken).
  ssize_t (*write)(void* line, const uint8_t* p, size_t n);
  /// Bytes taken by `write` that have not gone out yet.
  size_t (*unsent)(void* line);
  /// The line as the driver sees it now. `in_fd` must be readable whenever
  /// `read` has something to give, except for what came during `open`
  /// (LineFacts::early_input).
  LineFacts (*facts)(void* line);
  /// The modem status byte (LINE_CARRIER, LINE_RING, LINE_DSR, LINE_CTS);
  /// `look` says the driver's time to look at the line again has come (a
  /// kind whose status costs a system call asks the line only then, and
  /// otherwise says what it found last).
  uint8_t (*modem_status)(void* line, bool look);
  /// DTR lowered (false) or raised (true); `ended` says the driver saw the
  /// line end. A kind that hangs up sends what is pending first
  /// (line_flush).
  LineDtrEffect (*dtr)(void* line, bool on, bool ended);
  /// Standard input and output (blocking descriptors) for an external program
  /// that runs on the line until `take_back`.
  LineChildFds (*lend)(void* line);
  /// The program has ended: what arrived for the line meanwhile that it did
  /// not read is appended to `input`, in order.
  void (*take_back)(void* line, std::vector<uint8_t>& input);
  /// Hangs up and frees `line`.
  void (*close)(void* line);
};

/// Registers `kind` for the line values that start with its prefix (the
/// longest prefix that fits wins); registering a prefix again replaces its
/// operations. `kind` must outlive the program.
void line_register_kind(const LineKindOps* kind);

/// One control call as the driver saw it (function number and its main
/// argument: AL, or the speed code CL of the extended line control).
struct LineDriverCall {
  uint8_t function = 0;
  uint16_t argument = 0;
  bool operator==(const LineDriverCall&) const = default;
};

constexpr size_t kLineInputSize = 8192;
constexpr size_t kLineOutputSize = 4096;

struct LineDriver {
  // Settings. The extended initialisation is accepted, as the drivers of the
  // program's time did; tests refuse it to reach the classic calls.
  bool accept_extended = true;
  bool record = false;              // keep `log` (tests)
  uint32_t calls[0x20] = {};        // every call, by function number
  std::vector<LineDriverCall> log;  // with `record`: the calls other than 01h-03h

  // The line in use.
  const LineKindOps* ops = nullptr;  // its kind
  void* line = nullptr;              // and what the kind opened
  uint16_t port = 0;
  bool active = false;       // initialised, or taken up by a first character call
  bool adopted = false;      // taken up without an initialisation: modes restored on release
  bool open_failed = false;  // could not be opened; tried again at the next initialisation
  bool lent = false;         // an external program has it; taken back at the next call
  // The kind's LineFacts, as last asked.
  int in_fd = -1;
  int out_fd = -1;
  bool is_tty = false;
  bool modem_lines = false;  // the carrier is a modem line (DCD), which wakes no poll()
  bool socket = false;
  bool own_fds = false;  // opened here (not handed in), closed on release
  bool early_input = false;
  bool input_ended = false;  // end of file or hang-up seen on reading
  bool output_broken = false;
  std::vector<uint8_t> backlog;  // what the line gave back after an external program
  std::string open_error;        // why the line could not be opened (the system's error text)
  // The terminal modes the last speed and format call asked for. A
  // pseudo-terminal keeps the speed but is always 8 bits without parity, so
  // this is where a 7-bit format shows.
  struct termios requested = {};
  double line_checked_at = -1;  // os_monotonic() when the status last looked at the line

  uint64_t taken = 0;  // received bytes the program took or purged (a wait
                       // tells a caller that reads from one that ignores input)
  size_t in_head = 0, in_tail = 0;
  uint8_t in_buf[kLineInputSize] = {};
  size_t out_len = 0;
  bool sending = false;  // the last call was a transmit (a burst is under way)
  uint8_t out_buf[kLineOutputSize] = {};
};
extern LineDriver line_driver;

// The driver services, one per function of the old interface; `port` is the
// 0-based port number.
/// 04h: initialise; kDriverSignature when the line is open.
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
uint16_t line_init(uint16_t port);
/// 1Ch: extended initialise; kDriverSignature when accepted and open.
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
uint16_t line_init_extended(uint16_t port);
/// 05h and 1Dh: de-initialise (pending output is written out first).
/// Reads: the line.
/// Sets: the line, the idle loop.
void line_deinit(uint16_t port);
/// Reads: the line.
/// Sets: the line, the idle loop.
void line_deinit_extended(uint16_t port);
/// 00h: speed (bits 7-5) and format (bits 4-0) in one code.
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
void line_set_format(uint16_t port, uint8_t code);
/// 1Eh: extended line control. `parity` 0 none, 1 odd, 2 even; `stop_bits`
/// 0 one, 1 two; `word_length` 0-3 for 5-8 data bits; `speed_code` as the
/// extended table has it (04h 1200 ... 08h 19200, 81h 38400, 82h 57600, 84h 115200).
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
void line_control(uint16_t port, uint8_t send_break, uint8_t parity, uint8_t stop_bits, uint8_t word_length,
                  uint8_t speed_code);
/// 0Fh: flow control, FLOW_* bits.
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
void line_flow_control(uint16_t port, uint8_t mode);
/// 06h: raise (1) or lower (0) DTR.
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
void line_dtr(uint16_t port, uint8_t on);
/// 01h: queue one byte, waiting while the output buffer is full. The first
/// byte after any other call goes out at once, so that a lone answer (an ACK,
/// a NAK) never waits for the program's next look at the line; the rest of a
/// burst goes out together at that look, or when the buffer is full.
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
void line_transmit(uint16_t port, uint8_t c);
/// 02h: the next received byte; waits a while for one when none is buffered.
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
uint8_t line_receive(uint16_t port);
/// Bulk forms for block bodies and texts, so that a byte costs no call of
/// its own: queue `n` bytes in one piece (when they start a burst they go
/// out together, in one write, where single bytes would have sent the first
/// alone), and take up to `max` received bytes that are already buffered
/// (no system call, no waiting).
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
void line_transmit_bytes(uint16_t port, const uint8_t* data, size_t n);
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
size_t line_take_buffered(uint16_t port, uint8_t* out, size_t max);
/// 03h: the status word (LINE_* bits). Never blocks.
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
uint16_t line_status(uint16_t port);
/// 0Ah: drops every received byte not yet taken.
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
void line_purge_input(uint16_t port);

// For the waits of the program.
/// Writes what the line takes now; never blocks.
/// Reads: the line.
/// Sets: the line.
void line_push();
/// Writes all pending output, blocking in poll() while the line is full. Gives
/// the output up when the line takes nothing for a long time.
/// Reads: the line.
/// Sets: the line.
void line_flush();
/// The descriptor that pending output waits on, -1 when nothing is pending.
/// Reads: the line.
/// Sets: nothing.
int line_output_waiting_fd();
/// Takes what has arrived into the input buffer and notices an ended line;
/// never blocks.
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
void line_fill();

/// The line's descriptors for an external program that takes the line over
/// as its standard input and output. Pending output is written first; received
/// bytes not yet taken are dropped and counted, since the program reads the
/// line itself from now on; the descriptors are put into blocking mode for it.
/// The next driver call takes the line back. -1 descriptors when there is no line.
/// Reads: the console, the line.
/// Sets: the console, the line, the idle loop.
LineChildFds line_hand_to_child(uint16_t port);

/// At the end of the program: writes out pending output and gives inherited
/// descriptors back the modes they came with.
/// Reads: the line.
/// Sets: the line, the idle loop.
void line_exit();

/// Makes SIGHUP a carrier loss: from the signal on the line reports no
/// carrier, so the call ends as after a dropped line and keeps its books.
/// The kernel sends it when the terminal the program runs on is hung up (a
/// telnet server's pty whose caller left); a host may send it to say the
/// caller is gone. The handler only sets `line_hangup_signalled`. A SIGHUP
/// that whoever started the program ignores stays ignored.
void line_take_hangup_signal();
/// Set by the SIGHUP handler; read by the carrier check.
extern volatile sig_atomic_t line_hangup_signalled;

/// The variable that names the line of `port` (0-based): "QUOR_COM<port+1>".
std::string line_variable(uint16_t port);
/// The line the driver opens for `port`: the variable's value, or
/// /dev/ttyS<port> when it is unset.
std::string line_name(uint16_t port);
/// The line variable of `port` and its value, as "QUOR_COM1=/dev/ttyS0"
/// (the value the driver uses when the variable is unset).
std::string line_description(uint16_t port);

/// True when the line in use is a socket its kind says is a connection of
/// its own: a tcp: line, or an fd: line whose descriptor is one (a
/// connection handed in by a door or a test). No modem sits on such a line.
/// Reads: the line.
/// Sets: nothing.
bool line_is_socket();

/// Reads the descriptors of an "fd:" value without the prefix: "N" (both
/// directions) or "R,W". False when it is not of that form.
bool parse_fd_pair(const char* p, int& r, int& w);
/// True when a line variable's value names the program's own standard input
/// or output ("fd:0", "fd:1", "fd:0,1", ...), so console text must go
/// elsewhere (the console looks before any line is open).
bool line_names_stdio(const char* value);
