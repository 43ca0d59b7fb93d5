/*
 * Turns the argument list, and two limits given as text, into an Options. The limits are filled in
 * by a separate call on an existing Options. A value that cannot be used is reported through
 * error, so the caller must look there before relying on the other fields.
 */
#include "fhslink/options.h"

#include "os/env_limit.h"

namespace {

// Decimal digits only, and not absurdly large.
bool parse_number(const std::string& text, uint32_t limit, uint32_t& out) {
  // Nine digits give at most 999999999, which fits 32 bits, so v cannot overflow below.
  if (text.empty() || text.size() > 9) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > limit) return false;
  out = v;
  return true;
}

}  // namespace

void read_limits(Options& o, const char* receive_limit, const char* time_limit) {
  int64_t bytes = -1, seconds = 0;
  // The range is checked before the cast, which would turn 4294967296 seconds into 0. On failure
  // neither limit is stored.
  if (!parse_limit(receive_limit, bytes) || !parse_limit(time_limit, seconds) || seconds > 0xFFFFFFFF) {
    o.error = "RELAYER_RECEIVE_LIMIT and RELAYER_TIME_LIMIT take a decimal number";
    return;
  }
  o.receive_limit = bytes;
  o.time_limit = static_cast<uint32_t>(seconds);
}

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
    o.request = args[0] == "--help" ? SHOW_HELP : SHOW_VERSION;
    return o;
  }
  bool have_dir = false;
  for (const std::string& a : args) {
    if (a.empty()) continue;
    // Only '-' starts an option: a path may begin with '/'.
    if (a[0] != '-') {
      if (!o.send_path.empty()) {
        o.error = "more than one file to send";
        return o;
      }
      o.send_path = a;
      continue;
    }
    std::string value = a.substr(2);
    char letter = a.size() > 1 ? a[1] : 0;
    uint32_t n = 0;
    // A bad value makes the condition false, so "-P256" runs down the chain to the unknown option
    // error.
    if (letter == 'P' && parse_number(value, 255, n)) {
      o.port = n;
    } else if (a == "-HC" || a == "-HR") {
      o.no_hardware_flow = true;
    } else if (letter == 'u' && !value.empty()) {
      o.receive_dir = value;
      have_dir = true;
    } else if (letter == 'e' && parse_number(value, 10000000, n)) {
      o.speed = n;
    } else if (a == "-!") {
      o.calling = true;
    } else {
      o.error = "unknown option " + a;
      return o;
    }
  }
  // This can be told only after the last argument, since -u may stand anywhere.
  if (!have_dir) o.error = "no receive folder (-u<folder>)";
  return o;
}
