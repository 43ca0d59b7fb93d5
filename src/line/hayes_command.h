// The command side of a Hayes modem as a machine without input or output of
// its own: the bytes the program sends go in, the modem's answers, the data for
// the far side and the actions to take (dial a number, hang up) come out. The
// modem: line kind drives it with its phone book and its connection.
//
//   HayesModemState m;
//   hayes_reset(m);
//   HayesOutput out;
//   hayes_from_program(m, bytes, n, now, &out);   // "ATDT555-0002\r": out.actions = {HAYES_DIAL "555-0002"}
//   hayes_call_result(m, CALL_CONNECTED, &out);   // out.to_program = "\r\nCONNECT 19200\r\n", on line
//
// Command mode takes lines that start with AT and end with S3 (CR); bytes
// before the AT are skipped, S5 (BS) takes one back. Known: A, B, C, D, E, H,
// I, L, M, N, O, P, Q, T, V, W, X, Y, Z with a number, &x \x %x with a number,
// extended +... commands up to ';', Sn? and Sn=v. Only E, H, I, O, Q, V, X, Z,
// &F, Sn and D do something here; the others are taken and ignored. A command
// the modem does not know, or a value out of range, answers ERROR.
//
// On line, the program's bytes go to the far side; S12 fiftieths of a second
// without data, three S2 characters each within that time of the one before,
// and the same silence again (the escape) bring the modem back to command mode
// with the call up: ATO goes back on line, ATH ends the call. S2 defaults to
// 01h, which the program's own hang-up sends; a value above 127 turns the
// escape off. With S12=0 the third escape character is enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum HayesMode : uint8_t {
  HAYES_COMMAND,  // no call
  HAYES_DIALING,  // a dial action is out, its result not yet in
  HAYES_ONLINE,   // a call is up and the program's bytes are data
  HAYES_ESCAPED,  // a call is up, the modem takes commands
};

enum HayesActionKind : uint8_t {
  HAYES_DIAL,        // look `number` up and connect; answer with hayes_call_result
  HAYES_ABORT_DIAL,  // give the dial up (the program sent a byte while it ran)
  HAYES_HANG_UP,     // end the call that is up
};

struct HayesAction {
  HayesActionKind kind = HAYES_DIAL;
  std::string number;  // HAYES_DIAL: the dial string after D, T or P
  bool operator==(const HayesAction&) const = default;
};

struct HayesOutput {
  std::string to_program;  // echo and result codes
  std::string to_far;      // data while on line
  std::vector<HayesAction> actions;
  std::vector<std::string> commands;  // every command line, AT and all, as received
};

/// How a dial ended.
enum HayesCallOutcome : uint8_t {
  CALL_CONNECTED,  // CONNECT <rate>, on line
  CALL_REFUSED,    // BUSY
  CALL_TIMED_OUT,  // NO ANSWER
  CALL_FAILED,     // NO CARRIER (nothing to dial, no way there)
};

constexpr size_t kHayesRegisters = 256;
constexpr size_t kHayesCommandMax = 255;  // characters kept after AT
/// The rate CONNECT reports unless set otherwise: the highest of the usual
/// connect strings ("CONNECT 19200").
constexpr uint32_t kHayesDefaultRate = 19200;
/// The identity ATI answers.
constexpr char kHayesIdentity[] = "RELAYER MODEM";

struct HayesModemState {
  uint32_t connect_rate = kHayesDefaultRate;  // kept by ATZ and AT&F
  bool reset_echo = true;                     // the echo ATZ and AT&F give
  HayesMode mode = HAYES_COMMAND;
  bool echo = true;
  bool verbose = true;  // V1: words, V0: numbers
  bool quiet = false;   // Q1: no result codes
  int result_set = 4;   // Xn: X0 reports CONNECT without its rate, BUSY and NO ANSWER as NO CARRIER
  uint8_t s[kHayesRegisters] = {};
  // The command being gathered: 0 looking for A, 1 after A, 2 after AT.
  int hunt = 0;
  std::string command;
  // The escape: characters counted so far, and when the last byte came.
  int escape_count = 0;
  double last_byte = -1e9;
  double escape_last = 0;
};

/// Everything back to its starting values (power on, ATZ, AT&F), but
/// `connect_rate`, `reset_echo` and the mode. Call it before first use.
void hayes_reset(HayesModemState& m);
/// The bytes the program sent at `now` (seconds on any steady clock).
void hayes_from_program(HayesModemState& m, const uint8_t* data, size_t n, double now, HayesOutput* out);
/// The escape is complete once its closing silence has passed.
void hayes_timer(HayesModemState& m, double now, HayesOutput* out);
/// When hayes_timer has something to do; a huge value when nothing.
double hayes_next_timer(const HayesModemState& m);
/// The answer to a dial action: a result line of the caller's own (`code`
/// for V0), on line or not.
void hayes_answer(HayesModemState& m, int code, const std::string& text, bool on_line, HayesOutput* out);
/// The answer to a dial action.
void hayes_call_result(HayesModemState& m, HayesCallOutcome outcome, HayesOutput* out);
/// The far side ended the call: NO CARRIER, back to command mode.
void hayes_far_closed(HayesModemState& m, HayesOutput* out);
/// The program lowered DTR: a call that is up or being dialed ends, with no
/// answer (the program does not listen).
void hayes_dtr_low(HayesModemState& m, HayesOutput* out);
/// True while a call is up (the carrier the program sees).
bool hayes_in_call(const HayesModemState& m);
