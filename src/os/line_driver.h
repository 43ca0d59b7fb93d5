// The serial driver the program talks to, played on Linux lines. Port n of the
// program is the line named by QUOR_COM<n+1> (unset: /dev/ttyS<n>): a device
// path, "tcp:HOST:PORT", "fd:N" / "fd:R,W" for descriptors handed down by
// the host BBS or a test, or a kind a layer above registers for a prefix
// (LineKindOps). line/serial_port.cc calls one function per driver
// service; the waits of os/idle.cc and os/timing.cc move the buffered output
// on; the launcher lends the line to an external program.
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

enum LineKind : uint8_t { LINE_NONE, LINE_DEVICE, LINE_TCP, LINE_FD, LINE_REGISTERED };

/// The descriptors an external program gets as its standard input and output
/// (see line_hand_to_child).
struct LineChildFds {
  int in_fd = -1;
  int out_fd = -1;
  size_t dropped = 0;
};

/// A line kind that a layer above the driver provides for the values that
/// start with a prefix ("telnet:HOST:PORT"). The driver keeps its buffers,
/// waits and books for such a line as for any other and moves the bytes
/// through these operations; `line` is what `open` returned. None of them
/// blocks for long.
struct LineKindOps {
  /// Opens the line `rest` names (the value after the prefix); null with
  /// `error` set to the system's error text when it cannot be opened.
  void* (*open)(const char* rest, std::string& error);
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
  /// The descriptor a wait for input or for room for output polls; -1 when
  /// the line has none now (hung up). It must be readable whenever `read`
  /// has something to give, except for what came during `open`, which the
  /// driver takes at once.
  int (*fd)(void* line);
  /// The carrier (data carrier detect).
  bool (*carrier)(void* line);
  /// DTR lowered (0) or raised (1).
  void (*dtr)(void* line, bool on);
  /// Standard input and output (blocking descriptors) for an external program
  /// that runs on the line until `take_back`.
  LineChildFds (*lend)(void* line);
  /// The program has ended: what arrived for the line meanwhile that it did
  /// not read is appended to `input`, in order.
  void (*take_back)(void* line, std::vector<uint8_t>& input);
  /// Hangs up and frees `line`.
  void (*close)(void* line);
};

/// Registers `ops` for the line values that start with `prefix`; registering
/// a prefix again replaces its operations. `ops` must outlive the program.
void line_register_kind(const char* prefix, const LineKindOps* ops);

/// Connects to "HOST:PORT" (HOST a name or an address, [IPv6] too) within
/// `seconds`: a blocking socket with TCP_NODELAY, or -1 with `error` set to
/// the errno of the failure (ECONNREFUSED, ETIMEDOUT; EINVAL for a target
/// that does not parse, EHOSTUNREACH for a name that is not found) and
/// `text` to the system's text for it.
int line_tcp_connect(const std::string& target, double seconds, int& error, std::string& text);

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
  LineKind kind = LINE_NONE;
  uint16_t port = 0;
  bool active = false;       // initialised, or taken up by a first character call
  bool adopted = false;      // taken up without an initialisation: modes restored on release
  bool open_failed = false;  // could not be opened; tried again at the next initialisation
  bool lent = false;         // an external program has it; taken back at the next call
  int in_fd = -1;
  int out_fd = -1;
  bool own_fds = false;  // opened here (device, tcp), closed on release
  bool in_socket = false;
  bool out_socket = false;
  bool out_fifo = false;
  bool is_tty = false;
  bool modem_lines = false;  // the device reports DCD and takes DTR
  bool input_ended = false;  // end of file or hang-up seen on reading
  bool output_broken = false;
  bool dtr_dropped = false;          // tcp: our DTR drop closed the connection
  std::string tcp_target;            // "HOST:PORT"
  const LineKindOps* ops = nullptr;  // LINE_REGISTERED: the kind's operations
  void* registered = nullptr;        // and its line
  std::vector<uint8_t> backlog;      // what a registered line gave back after an external program
  std::string open_error;            // why the line could not be opened (the system's error text)
  int saved_in_flags = -1;           // descriptor flags found on fd: lines
  int saved_out_flags = -1;
  bool termios_saved = false;
  struct termios saved_termios = {};
  // The terminal modes the last speed and format call asked for. A
  // pseudo-terminal keeps the speed but is always 8 bits without parity, so
  // this is where a 7-bit format shows.
  struct termios requested = {};
  uint8_t modem_bits = 0;       // modem status byte as last read from the device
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
/// Reads the descriptors of an "fd:" value without the prefix: "N" (both
/// directions) or "R,W". False when it is not of that form.
bool parse_fd_pair(const char* p, int& r, int& w);
/// Why a device line `path` did not open with errno `err`: the system's text,
/// or for "word:..." that names no file, that no such line kind exists.
std::string line_device_error(const std::string& path, int err);

/// The line variable of `port` and its value, as "QUOR_COM1=/dev/ttyS0"
/// (the value the driver uses when the variable is unset).
std::string line_description(uint16_t port);

/// True when the line in use is a socket: a tcp: line, or an fd: line whose
/// descriptor is one (a connection handed in by a door or a test). No modem
/// sits on such a line.
/// Reads: the line.
/// Sets: nothing.
bool line_is_socket();

/// True when a line variable's value names the program's own standard input
/// or output ("fd:0", "fd:1", "fd:0,1", ...), so console text must go elsewhere.
bool line_names_stdio(const char* value);
