#include "link/exchange_header.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "line/block_layer.h"
#include "line/dialer.h"
#include "line/serial_port.h"
#include "link/random_password.h"
#include "netfiles/callout_list.h"
#include "netfiles/network_table.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "os/timing.h"
#include "state/call_state.h"

ExchangeTimes exchange_times;
ReceivedHeader received_header;
ExchangeSeen exchange_seen;

namespace {

constexpr int kMaxHeaderErrors = 5;
// The header block on the wire: SOH, number, complement, data, CRC.
constexpr size_t kHeaderFrame = 3 + kHeaderSize + 2;
// How long the line must stay quiet before the answering side's header goes
// out: longer than any pause between copies of the caller's header sent back
// to back, short beside the 10 s the caller waits for ours. It is the most;
// see repeat_gap_seconds for when less is enough.
constexpr double kRepeatGap = 0.5;
// What the measured wait adds for the unevenness of a line and of the
// caller's reactions (a serial adapter's latency timer, a busy machine).
constexpr double kRepeatMargin = 0.05;
// The most copies of the partner's header one send phase takes besides the
// first: a sender that keeps to the protocol sends it at most six times.
constexpr int kMaxRepeats = kMaxHeaderErrors;

// A number field as the partner wrote it: blanks, one sign, the decimal
// digits up to the first other character (none: 0). A number outside
// [lo, hi] reads as 0 too, not as whatever it would wrap to: a size of
// 4294967297 is no size of 1.
int64_t field_number(const std::string& text, int64_t lo, int64_t hi) {
  constexpr int64_t kBeyond = 1000000000000000;  // past every range, far from overflow
  const char* p = text.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (value < kBeyond) value = value * 10 + (*p - '0');
  if (negative) value = -value;
  return value >= lo && value <= hi ? value : 0;
}

int32_t field_int32(const std::string& text) { return static_cast<int32_t>(field_number(text, INT32_MIN, INT32_MAX)); }

// The fields of a received text: split at every space, the text ending at
// its first NUL or at the end of the block; missing fields are empty.
std::vector<std::string> split_fields(const uint8_t* block) {
  const char* text = reinterpret_cast<const char*>(block);
  size_t length = strnlen(text, kHeaderSize);
  std::vector<std::string> fields(kHeaderFields);
  size_t start = 0;
  for (int i = 0; i < kHeaderFields && start <= length; ++i) {
    const void* space = memchr(text + start, ' ', length - start);
    size_t end = space ? static_cast<size_t>(static_cast<const char*>(space) - text) : length;
    fields[static_cast<size_t>(i)].assign(text + start, end - start);
    if (!space) break;
    start = end + 1;
  }
  return fields;
}

// A password the callout list can hold between its double quotes.
bool storable_password(const std::string& password) {
  for (unsigned char c : password)
    if (c < 0x20 || c == '"') return false;
  return true;
}

// The partner's network name goes into our logs: control bytes there could
// forge or break log lines, and no network of ours has them in its name.
std::string printable_name(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// The calling side: a password the partner made up for the link, as
// check_link_password will take it, goes into the callout list before our
// acknowledgement tells the partner to keep it. False when it could not be
// stored: the header must then not be acknowledged.
bool store_offered_password(const uint8_t* block) {
  if (call.calling_out == 0 || !call.link_password.empty()) return true;
  const ExchangeHeader h = decode_exchange_header(block, call.protocol_flags);
  const std::string adopted = cut_text(h.password, kCalloutPasswordMax);
  if (h.password.empty() || !storable_password(adopted) || h.node != call.partner_node) return true;
  if (store_callout_password(call.partner_node, adopted)) return true;
  con_puts("New password NOT stored: CALLOUT.NET keeps the old one.\n");
  return false;
}

void refuse_password() {
  con_puts("Wrong password.\n");
  call.carrier_lost = 1;
  call.c_switch_value = 0.0f;
  modem_hangup();
  call.bad_password = 1;
}

bool answering() { return call.calling_out == 0; }

}  // namespace

bool node_listed(uint16_t node) {
  for (const NetworkEntry& net : networks.entries)
    for (const CalloutEntry& e : net.callouts)
      if (e.node == node) return true;
  return false;
}

int32_t clamp_to_int32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}

int16_t header_figure(float value) {
  int32_t hundredths = clamp_to_int32(static_cast<double>(value) * 100.0);
  if (hundredths > INT16_MAX) return INT16_MAX;
  if (hundredths < INT16_MIN) return INT16_MIN;
  return static_cast<int16_t>(hundredths);
}

long kilobytes_up(int64_t bytes) { return static_cast<long>((bytes + 1023) / 1024); }

ExchangeHeader own_exchange_header() {
  ExchangeHeader h;
  h.node = networks.current_net_node;
  h.pickup = call.pickup_requested ? 1 : 0;
  h.figure = header_figure(call.c_switch_value);
  h.flags = call.protocol_flags;
  h.size = call.send_size;
  h.password = call.link_password.empty() ? kNoPassword : call.link_password;
  h.has_free_space = (call.protocol_flags & PROTO_FREE_SPACE) != 0;
  if (h.has_free_space) {
    h.free_space = clamp_to_int32(free_kb(networks.current_net_dir) / 3.0);
    h.version = kProgramVersion;
  }
  h.net_name = networks.current_net_name;
  return h;
}

void encode_exchange_header(const ExchangeHeader& h, uint8_t* block) {
  char text[kHeaderSize + 1] = {};
  char capability[32] = "";
  if (h.has_free_space)
    snprintf(capability, sizeof capability, " %ld %ld", static_cast<long>(h.free_space), static_cast<long>(h.version));
  // The node goes out as a signed 16-bit number; the partner keeps its low
  // 16 bits, which gives the node back.
  snprintf(text, kHeaderSize, "%d %ld %ld %lu %ld %s%s %s", static_cast<int>(static_cast<int16_t>(h.node)),
           static_cast<long>(h.pickup), static_cast<long>(h.figure), static_cast<unsigned long>(h.flags),
           static_cast<long>(h.size), h.password.c_str(), capability, h.net_name.c_str());
  memset(block, 0, kHeaderSize);
  memcpy(block, text, strlen(text));
}

ExchangeHeader decode_exchange_header(const uint8_t* block, uint32_t own_flags) {
  std::vector<std::string> f = split_fields(block);
  ExchangeHeader h;
  // The node goes out as a signed 16-bit number; one written unsigned is
  // the same node.
  h.node = static_cast<uint16_t>(field_number(f[0], INT16_MIN, UINT16_MAX));
  h.pickup = field_int32(f[1]);
  h.figure = field_int32(f[2]);
  h.flags = static_cast<uint32_t>(field_number(f[3], 0, UINT32_MAX));
  h.size = field_int32(f[4]);
  h.password = f[5];
  h.has_free_space = (own_flags & h.flags & PROTO_FREE_SPACE) != 0;
  if (h.has_free_space) {
    h.free_space = field_int32(f[6]);
    h.version = field_int32(f[7]);
    h.net_name = f[8];
  } else {
    h.net_name = f[6];
  }
  return h;
}

int check_link_password(const std::string& sent) {
  if (sent == call.link_password) return 1;
  if (sent == kNoPassword && call.link_password.empty() && answering()) {
    // A new link, unless whoever started us takes none (relayer-door does
    // not by default: anyone can claim a node whose entry has no password).
    const char* new_links = getenv(kNewLinksVariable);
    if (new_links && strcmp(new_links, "refuse") == 0) {
      con_printf("New link refused: @%u has no password in CALLOUT.NET.\n", call.partner_node);
      call.new_link_refused = 1;
      refuse_password();
      return 0;
    }
    // A new link: make up its password and send it back in our header.
    call.link_password = make_password(time_now(), kNewPasswordDivisor);
    call.new_password_state = PASSWORD_PROPOSED;
    return 1;
  }
  // The caller takes the password the partner made up for this link. One
  // that the callout list could not hold is no password of ours.
  std::string adopted = cut_text(sent, kCalloutPasswordMax);
  if (call.link_password.empty() && !answering() && storable_password(adopted)) {
    call.link_password = adopted;
    call.new_password_state = PASSWORD_PROPOSED;
    return 1;
  }
  refuse_password();
  return 0;
}

void apply_exchange_header(const ExchangeHeader& h) {
  call.protocol_flags &= h.flags;
  if (call.protocol_flags & PROTO_FREE_SPACE) {
    // No room below none; a version beyond 16 bits is none we know.
    call.partner_capacity = clamp_to_int32(static_cast<double>(h.free_space < 0 ? 0 : h.free_space) * 1024.0);
    call.partner_version = h.version >= 0 && h.version <= UINT16_MAX ? static_cast<uint16_t>(h.version) : 0;
  }
  if (answering()) {
    select_network_by_name(printable_name(h.net_name).c_str());
    call.partner_node = call.connected_node = h.node;
    find_partner(h.node, h.password == kNoPassword ? "" : h.password.c_str());
    // A caller no list names is refused below as any wrong password is;
    // the books and the console tell the two apart.
    call.partner_unlisted = node_listed(h.node) ? 0 : 1;
    call.pickup_requested = h.pickup != 0 ? 1 : 0;
    call.c_switch_value = static_cast<float>(h.figure / 100.0);
  } else if (h.pickup == 0) {
    call.pickup_requested = 0;
  }
  check_link_password(h.password);
  call.receive_size = announced_bytes(h.size);
  if (!answering() && call.pickup_requested == 0) call.receive_size = 0;
  if (!answering() && h.node != call.partner_node) {
    call.answered_as = h.node;
    call.carrier_lost = 1;
    con_puts("Called wrong system?\n");
    modem_hangup();
  }
}

namespace {

// True when a byte arrives within `seconds` (never past the phase's
// deadline); the byte is left waiting.
bool byte_arrives(double seconds) {
  if (seconds > phase_seconds_left()) seconds = phase_seconds_left();
  const double start = os_monotonic();
  for (;;) {
    if (com_char_ready()) return true;
    check_carrier();
    if (call.carrier_lost || os_monotonic() - start >= seconds) return com_char_ready() != 0;
    wait_for_input(seconds - (os_monotonic() - start));
  }
}

// A caller that took our second and third start bytes for refusals has sent
// its header again at once, back to back with the first, and those copies
// are still coming in when our header is due. Sent now, ours would purge the
// head of one and leave its tail to be read as the answers to ours, each an
// error. So they are let pass first, unanswered: the ACK of the first copy
// is the one such a caller waits for. A caller that missed that ACK sends
// again on seeing our header, and that copy is answered in the ACK wait.
void let_repeats_pass(double gap) {
  for (size_t dropped = 0; dropped < kMaxRepeats * kHeaderFrame && byte_arrives(gap); ++dropped) com_get_char();
}

// After the lead byte SOH in the ACK wait: true when the partner's header
// block follows once more, byte for byte. Reading stops at the first byte
// that differs, so that an answer behind it stays on the line.
bool partner_header_again() {
  uint8_t expected[kHeaderFrame - 1];
  expected[0] = received_header.number;
  expected[1] = static_cast<uint8_t>(received_header.number ^ 0xFF);
  memcpy(expected + 2, received_header.data, kHeaderSize);
  const uint16_t crc = crc16_xmodem(received_header.data, kHeaderSize);
  expected[kHeaderFrame - 3] = static_cast<uint8_t>(crc >> 8);
  expected[kHeaderFrame - 2] = static_cast<uint8_t>(crc & 0xFF);
  uint16_t timed_out = 0;
  for (uint8_t want : expected)
    if (block_read_byte(timed_out) != want || timed_out) return false;
  return true;
}

// The send phase ends by then whatever the partner sends: six waits for an
// ACK and one more for the blocks and the partner's copies of its header.
double send_limit() { return (kMaxHeaderErrors + 2) * exchange_times.ack_wait; }

}  // namespace

// The repeats come only from a caller that took our other start bytes for
// refusals (three go out, one is enough): it sends a copy for each of them,
// each as soon as it has read the byte after its copy went out. Those bytes
// arrived with the first, so a copy follows the one before it within the
// caller's reaction to a byte (plus, on a TCP connection whose sender holds
// small writes back, one round trip for the acknowledgement of the copy
// before). The first copy came that long after our start bytes at least:
// the time from them to its end holds a round trip, the caller's reaction
// and the copy's own bytes. So when it came first and clean, a line quiet
// for that time and a margin has no repeat on its way: on a fast line or
// over the internet a fraction of the fixed wait, and on a slow line, where
// the copy's own bytes take longer than that, the fixed wait as before. A
// caller that got a refusal of ours in the receive phase, for a copy that
// was damaged or late, may have more copies under way than the start bytes
// explain: the fixed wait then.
double repeat_gap_seconds(const ReceivedHeader& header) {
  if (header.first_copy_after < 0) return kRepeatGap;
  return std::min(kRepeatGap, header.first_copy_after + kRepeatMargin);
}

void send_exchange_header() {
  if (call.carrier_lost) return;
  call.send_header_result = HEADER_STARTED;
  exchange_seen.acknowledged = false;
  set_phase_deadline(send_limit());
  uint8_t block[kHeaderSize];
  encode_exchange_header(own_exchange_header(), block);
  con_puts("Sending data... ");
  const bool after_partner = answering() && received_header.held;
  if (after_partner) let_repeats_pass(repeat_gap_seconds(received_header));
  int errors = 0, repeats = 0;
  uint16_t local_abort = 0;
  bool done = false, gave_up = false;
  while (!done && !gave_up && !call.carrier_lost && !local_abort) {
    check_carrier();
    send_block(block, BLOCK_HEADER, 1, 0);
    const bool lost_before_the_wait = call.carrier_lost != 0;
    uint8_t answer = wait_for_char(exchange_times.ack_wait, local_abort);
    // The partner's header once more: it missed our ACK. It gets another and
    // is no answer to ours, which the partner has purged; its own receive
    // phase asks for ours again if need be.
    while (answer == CH_SOH && after_partner && repeats < kMaxRepeats && !local_abort && partner_header_again()) {
      com_put_char(CH_ACK);
      ++repeats;
      answer = wait_for_char(exchange_times.ack_wait, local_abort);
    }
    if (answer == CH_ACK) {
      exchange_seen.acknowledged = true;
      // A partner with nothing more to do hangs up as soon as it has
      // acknowledged: the line's end can be seen in the same wait while the
      // ACK still waits to be read. The ACK came first, so the header went
      // through with the line up; the end is seen again at the next look.
      if (!lost_before_the_wait) call.carrier_lost = 0;
      con_puts("Sent.\n");
      call.send_header_result = HEADER_WORKED;
      done = true;
    } else if (++errors > kMaxHeaderErrors || phase_deadline_passed()) {
      gave_up = true;
      call.carrier_lost = 1;
      con_puts("Too many errors.\n");
      call.send_header_result = HEADER_ERRORS;
      call.line_noise = 1;
    }
  }
  if (call.carrier_lost && !gave_up) {
    call.send_header_result = HEADER_HANGUP;
    con_puts("<HANGUP>\n");
  }
  if (local_abort) {
    call.send_header_result = HEADER_ERRORS;
    call.carrier_lost = 1;
  }
  phase_deadline = 0;
  received_header.held = false;
  if (call.carrier_lost)
    modem_hangup();
  else
    call.connected_node = call.partner_node;
}

namespace {

// The partner's header being received: its block, the bad copies so far,
// and how the wait ended.
struct HeaderWait {
  uint8_t buffer[kBlockLarge] = {};
  int errors = 0;
  bool done = false, aborted = false;
  double started = 0;  // monotonic, for the first copy's time
};

// A good copy: its password offered is kept (a copy that cannot be kept
// ends the call), then it is acknowledged and held.
void keep_header(HeaderWait& w, uint8_t number) {
  con_puts("Got it.\n");
  if (!store_offered_password(w.buffer)) {
    call.carrier_lost = 1;
    w.aborted = true;
    return;
  }
  com_put_char(CH_ACK);
  call.receive_header_result = HEADER_WORKED;
  received_header.held = true;
  if (w.errors == 0) received_header.first_copy_after = os_monotonic() - w.started;
  received_header.number = number;
  memcpy(received_header.data, w.buffer, kHeaderSize);
  w.done = true;
}

// One block from the partner, answered: kept, cancelled, or asked for again
// until there were too many errors.
void receive_header_block(HeaderWait& w) {
  uint8_t number = 0;
  const uint64_t taken = line_driver.taken;
  const uint16_t got = receive_block(w.buffer, number, 1);
  // A lead byte alone is noise; a block is its lead byte and more.
  if ((got != RX_TIMEOUT && got != RX_NOISE && got != RX_LOCAL_ABORT) || line_driver.taken - taken > 1)
    exchange_seen.partner_began = true;
  switch (got) {
    case RX_GOOD_128:
      keep_header(w, number);
      break;
    case RX_CANCEL:
    case RX_LOCAL_ABORT:
      com_put_char(CH_CAN);
      con_puts("<ABORTED>\n");
      call.receive_header_result = HEADER_ERRORS;
      call.line_noise = 1;
      w.aborted = true;
      break;
    default:
      com_put_char(CH_NAK);
      if (++w.errors > kMaxHeaderErrors) {
        con_puts("Too many errors.\n");
        call.receive_header_result = HEADER_ERRORS;
        call.line_noise = 1;
        w.aborted = true;
      }
      break;
  }
}

}  // namespace

void receive_exchange_header() {
  if (call.carrier_lost) return;
  call.receive_header_result = HEADER_STARTED;
  received_header.held = false;
  exchange_seen.partner_began = false;
  received_header.first_copy_after = -1;
  HeaderWait w;
  w.started = os_monotonic();
  // The limit counts from here whatever arrives: no wait of the block layer
  // runs past it, so a partner trickling bytes cannot stretch a block.
  set_phase_deadline(exchange_times.receive_limit);
  con_puts("Waiting for data... ");
  while (!w.done && !w.aborted && !call.carrier_lost) {
    if (phase_deadline_passed()) {
      call.carrier_lost = 1;
      break;
    }
    check_carrier();
    receive_header_block(w);
  }
  phase_deadline = 0;
  if (call.carrier_lost && w.errors <= kMaxHeaderErrors) {
    con_puts("<HANGUP>\n");
    call.receive_header_result = HEADER_HANGUP;
  }
  if (w.aborted) call.carrier_lost = 1;
  if (call.carrier_lost) {
    received_header.held = false;
    modem_hangup();
    return;
  }
  apply_exchange_header(decode_exchange_header(w.buffer, call.protocol_flags));
}

void check_hslink_allowed(uint16_t node) {
  if (network_count() == 0) return;
  if (!current_network_entry().callouts_loaded) load_callouts();
  if (!(call.protocol_flags & PROTO_HSLINK)) return;
  if (call.modem_flags & MODEM_ASYMMETRIC) {
    call.protocol_flags &= ~static_cast<uint32_t>(PROTO_HSLINK);
    con_puts("Asymmetrical protocol: HS/Link disabled\n");
    return;
  }
  if (node == 0) return;
  for (const CalloutEntry& e : current_network_entry().callouts) {
    if (e.node != node) continue;
    if (!(e.flags & CALLOUT_HSLINK)) {
      con_printf("HS/Link not allowed for @%u\n", node);
      call.protocol_flags &= ~static_cast<uint32_t>(PROTO_HSLINK);
    }
    return;
  }
}

void show_connected_line() {
  // The bidirectional transfer draws its own screen.
  if ((call.protocol_flags & PROTO_HSLINK) && !call.carrier_lost && console_is_terminal())
    con_puts("\x1b[2J\x1b[1;1H\r");
  else
    con_puts("\n");
  bool named = network_count() > 1;
  con_printf("Connected to %s%s@%u, Sending: %ldk, Receiving: %ldk.\n", named ? networks.current_net_name.c_str() : "",
             named ? " " : "", call.partner_node, kilobytes_up(call.send_size), kilobytes_up(call.receive_size));
}
