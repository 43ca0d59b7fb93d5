/*
 * Turns the environment and the arguments of a run into settings, nearly all of them fields of the
 * shared `call` object. Parsing takes two passes, one for the configuration file name and one for
 * switches and the network index, and both work on shortened copies of the arguments. A switch
 * letter is offered first to the calling-side handler and, if refused, to the line handler. Later
 * arguments overwrite earlier ones, and a bad phone number ends the run in the middle of the pass.
 * Help, usage and version requests leave `call` untouched.
 */
#include "call/command_line.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netfiles/config_records.h"
#include "os/c_convert.h"
#include "os/console.h"
#include "os/exit.h"
#include "state/call_state.h"

void set_instance_from_environment() {
  const char* v = getenv("QUOR_INSTANCE");
  if (!v) {
    // An unset variable differs from "1": both give number 1, but the extension is "net" here and
    // "001" there.
    call.instance_number = 1;
    call.instance_ext = "net";
    return;
  }
  int32_t n = c_atol(v);
  // Zero, negative, non-numeric and too large values all fall back to 1, so the extension below
  // has exactly three digits: 7 gives "007", 1000 gives "001".
  if (n < 1 || n > 999) n = 1;
  call.instance_number = static_cast<int16_t>(n);
  char ext[16];
  snprintf(ext, sizeof ext, "%.3d", static_cast<int>(n));
  call.instance_ext = ext;
}

// The working copy of one argument, cut at the size the program always had.
static std::string working_copy(const char* arg) {
  // The scan stops one character past the limit, which is enough to tell that the argument must be
  // cut.
  size_t n = strnlen(arg, kArgumentCopyChars + 1);
  if (n > static_cast<size_t>(kArgumentCopyChars)) n = kArgumentCopyChars;
  return std::string(arg, n);
}

void parse_config_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = working_copy(argv[i]);
    // The "!" is dropped and the rest taken as it stands, so "!" alone sets an empty path.
    if (!a.empty() && a[0] == '!') call.config_path = a.substr(1);
  }
}

bool phone_number_valid(const char* text) {
  if (strcasecmp(text, "CON") == 0) return true;
  // The length is tested first, so indexes 3 and 7 lie inside the text. Digits are not required:
  // "abc-def-ghij" passes.
  return strlen(text) == 12 && text[3] == '-' && text[7] == '-';
}

// A switch that says this run places a call: -A (pickup), -C, -M (the
// dial macro), -N (the partner), -P (the number) and -X (the identify text);
// false for any other letter.
static bool take_calling_switch(char letter, const char* value) {
  const int32_t number = c_atol(value);
  switch (letter) {
    case 'A':
      // Any nonzero number counts as yes, so -A7 acts like -A1.
      call.pickup_requested = number != 0;
      break;
    case 'C':
      call.c_switch_value = static_cast<float>(c_atof(value));
      break;
    case 'M':
      call.macro_number = static_cast<uint16_t>(number);
      break;
    case 'N':
      call.partner_node = static_cast<uint16_t>(number);
      break;
    case 'P':
      // The check runs as soon as the switch is read, so a bad number ends the run even when an
      // earlier -P was good.
      if (!phone_number_valid(value)) {
        con_puts("\nMust specify phone number in format 'AAA-PPP-NNNN'.\n");
        program_exit(255);
      }
      call.phone_number = cut_text(value, kPhoneNumberChars);
      break;
    case 'X':
      // The flag is kept apart from the text because a bare -X is a valid request with an empty
      // text.
      call.has_identify_text = true;
      call.identify_text = value;
      break;
    default:
      return false;
  }
  // Reached by the six letters above whatever their value, so even -A0 or a bare -N makes this the
  // calling side.
  call.calling_out = 1;
  return true;
}

// A switch of the line and the run: -# (the port), -B, -F, -H, -R, -S, -T.
// Any other letter is ignored.
static void take_line_switch(char letter, const char* value) {
  const int32_t number = c_atol(value);
  switch (letter) {
    case '#':
      set_instance_port(static_cast<uint8_t>(number));
      break;
    case 'B':
      call.connect_speed = static_cast<uint16_t>(number);
      break;
    case 'F':
      call.modem_flags = static_cast<uint16_t>(number);
      // Worked out afresh from each -F, which replaces the earlier flags: -F8 followed by -F4
      // leaves hardware flow off.
      call.hardware_flow = (call.modem_flags & MODEM_HARDWARE_FLOW) ? 1 : 0;
      break;
    case 'H':
      call.keep_line = 1;
      break;
    case 'R': {
      int16_t r = static_cast<int16_t>(number);
      // At least one attempt is kept, so -R0 and -R-2 both give 1.
      call.dial_attempts = r < 1 ? 1 : r;
      break;
    }
    case 'S':
      call.port_speed = static_cast<uint16_t>(number);
      break;
    case 'T':
      call.call_time = number;
      break;
    default:
      break;
  }
}

void parse_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = working_copy(argv[i]);
    // The digit test keeps words such as ".x" from setting the network index; they fall through
    // and are skipped below.
    if (a.size() >= 2 && a[0] == '.' && a[1] >= '0' && a[1] <= '9') {
      call.requested_network = static_cast<int16_t>(c_atol(a.c_str() + 1));
      continue;
    }
    // A switch needs its lead character and a letter, so a lone "-" is skipped, as are plain words
    // and the "!" argument of the first pass.
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) continue;
    char letter = a[1];
    // Upper and lower case letters are 32 apart in ASCII, so 'n' (110) becomes 'N' (78) and the
    // handlers need only capitals.
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    // The value starts right after the letter; a bare switch passes an empty string, not null.
    if (!take_calling_switch(letter, a.c_str() + 2)) take_line_switch(letter, a.c_str() + 2);
  }
}

InfoRequest info_request(int argc, char** argv) {
  // The count includes the program name, so 2 means exactly one argument.
  if (argc != 2) return INFO_NONE;
  if (strcmp(argv[1], "--help") == 0) return INFO_HELP;
  if (strcmp(argv[1], "--version") == 0) return INFO_VERSION;
  return INFO_NONE;
}

// The tests look for each switch at the start of a line after two blanks, and for the exact
// wording of the line variable, so a change of layout here must be made there too.
std::string usage_text() {
  return "usage: relayer -N<node> -P<phone> [-A1] [switch...] [!<file>] [.<n>]   call a partner\n"
         "       relayer [-B<speed>] [-F<flags>] [-H] [!<file>] [.<n>]          answer the call the BBS took\n"
         "       relayer --help | --version\n"
         "Calling side (any of -A -C -M -N -P -X makes it):\n"
         "  -N<node>     the partner's node number (its CALLOUT.NET entry)\n"
         "  -P<phone>    its number, AAA-PPP-NNNN, or CON for a line already connected\n"
         "  -A<n>        1: take the partner's packet too; 0: only send\n"
         "  -R<count>    dial attempts (1)\n"
         "  -M<n>        run the modem macro M<n>.NET instead of dialing\n"
         "  -S<speed>    serial port speed in bit/s\n"
         "  -C<figure>   a figure sent to the partner in the header\n"
         "  -X<text>     identify only: wait for the logon prompt, send <text>, end\n"
         "Both sides:\n"
         "  -#<n>        COM port of this instance (the line QUOR_COM<n>)\n"
         "  -B<speed>    the connection's speed in bit/s\n"
         "  -F<flags>    the link, added up: 1 asymmetric, 2 error correction, 4 compression, 8 hardware flow\n"
         "  -H           keep the line at the end: no hang-up\n"
         "  -T<seconds>  the call's time stamp (seconds since 1970)\n"
         "  !<file>      the configuration file instead of CONFIG.DAT\n"
         "  .<n>         the network with index n in NETWORKS.DAT (from 0)\n"
         "Line: QUOR_COM<n>=DEVICE | tcp:HOST:PORT | fd:N | telnet:HOST:PORT | modem:PHONEBOOK\n"
         "      (unset: /dev/ttyS<n-1>). Also QUOR_INSTANCE, QUOR_NET.\n"
         "Any other argument, and none at all, makes the answer side: it talks on the line at once.\n"
         "See relayer(1).\n";
}

std::string build_date() {
  // __DATE__ is "Mmm dd yyyy", the day padded with a blank.
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* d = __DATE__;
  // Each name takes three characters, so the offset gives the month: "Feb" is at 3, and 3 / 3 + 1
  // = 2.
  const char* m = strstr(kMonths, std::string(d, 3).c_str());
  const int month = m ? static_cast<int>((m - kMonths) / 3) + 1 : 0;
  char out[32];
  // "Feb  3 2024" becomes "2024-02-03": the year starts at index 7, and a blank at index 4 turns
  // into '0'.
  snprintf(out, sizeof out, "%.4s-%02d-%c%c", d + 7, month, d[4] == ' ' ? '0' : d[4], d[5]);
  return out;
}

std::string version_text() { return "relayer " + std::to_string(kProgramVersion) + ", built " + build_date(); }
