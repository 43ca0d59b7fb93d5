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
    call.instance_number = 1;
    call.instance_ext = "net";
    return;
  }
  int32_t n = c_atol(v);
  if (n < 1 || n > 999) n = 1;
  call.instance_number = static_cast<int16_t>(n);
  char ext[16];
  snprintf(ext, sizeof ext, "%.3d", static_cast<int>(n));
  call.instance_ext = ext;
}

// The working copy of one argument, cut at the size the program always had.
static std::string working_copy(const char* arg) {
  size_t n = strnlen(arg, kArgumentCopyChars + 1);
  if (n > static_cast<size_t>(kArgumentCopyChars)) n = kArgumentCopyChars;
  return std::string(arg, n);
}

void parse_config_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = working_copy(argv[i]);
    if (!a.empty() && a[0] == '!') call.config_path = a.substr(1);
  }
}

bool phone_number_valid(const char* text) {
  if (strcasecmp(text, "CON") == 0) return true;
  return strlen(text) == 12 && text[3] == '-' && text[7] == '-';
}

void parse_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = working_copy(argv[i]);
    if (a.size() >= 2 && a[0] == '.' && a[1] >= '0' && a[1] <= '9') {
      call.requested_network = static_cast<int16_t>(c_atol(a.c_str() + 1));
      continue;
    }
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) continue;
    char letter = a[1];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    const char* value = a.c_str() + 2;
    int32_t number = c_atol(value);
    switch (letter) {
      case '#':
        set_instance_port(static_cast<uint8_t>(number));
        break;
      case 'A':
        call.pickup_requested = number != 0;
        call.calling_out = 1;
        break;
      case 'B':
        call.connect_speed = static_cast<uint16_t>(number);
        break;
      case 'C':
        call.c_switch_value = static_cast<float>(c_atof(value));
        call.calling_out = 1;
        break;
      case 'F':
        call.modem_flags = static_cast<uint16_t>(number);
        call.hardware_flow = (call.modem_flags & MODEM_HARDWARE_FLOW) ? 1 : 0;
        break;
      case 'H':
        call.keep_line = 1;
        break;
      case 'M':
        call.macro_number = static_cast<uint16_t>(number);
        call.calling_out = 1;
        break;
      case 'N':
        call.partner_node = static_cast<uint16_t>(number);
        call.calling_out = 1;
        break;
      case 'P':
        if (!phone_number_valid(value)) {
          con_puts("\nMust specify phone number in format 'AAA-PPP-NNNN'.\n");
          program_exit(255);
        }
        call.phone_number = cut_text(value, kPhoneNumberChars);
        call.calling_out = 1;
        break;
      case 'R': {
        int16_t r = static_cast<int16_t>(number);
        call.dial_attempts = r < 1 ? 1 : r;
        break;
      }
      case 'S':
        call.port_speed = static_cast<uint16_t>(number);
        break;
      case 'T':
        call.call_time = number;
        break;
      case 'X':
        call.has_identify_text = true;
        call.identify_text = value;
        call.calling_out = 1;
        break;
      default:
        break;  // any other letter is ignored
    }
  }
}
