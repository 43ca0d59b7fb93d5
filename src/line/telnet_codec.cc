#include "line/telnet_codec.h"

#include <bitset>
#include <cstring>

// libtelnet.h uses size_t without declaring it.
#include <libtelnet.h>

#include <cstddef>

namespace {

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kCr = 13, kLf = 10;

// What each role agrees to (us: WILL, him: DO); every other option is refused.
const telnet_telopt_t kClientOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO}, {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO}, {-1, 0, 0}};
const telnet_telopt_t kServerOptions[] = {{TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
                                          {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
                                          {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
                                          {-1, 0, 0}};

// Where the scan in front of libtelnet stands in the incoming stream. It
// keeps subnegotiations and repeated requests for refused options away from
// libtelnet, which would otherwise act on them (see telnet_decode).
enum Scan : uint8_t { SCAN_DATA, SCAN_IAC, SCAN_OPTION, SCAN_SB_OPTION, SCAN_SB, SCAN_SB_IAC };

}  // namespace

struct TelnetCodecState {
  telnet_t* telnet = nullptr;
  const telnet_telopt_t* options = nullptr;
  // Set at each call: the codec and where libtelnet's data and sends go.
  TelnetCodec* codec = nullptr;
  std::vector<uint8_t>* data = nullptr;
  std::vector<uint8_t>* send = nullptr;
  Scan scan = SCAN_DATA;
  uint8_t verb = 0;               // WILL, WONT, DO or DONT read, its option byte not yet
  bool cr_in = false;             // NVT: the last data byte in was CR, so a NUL next is its padding
  std::bitset<256> refused_will;  // the peer's WILL of these was answered DONT
  std::bitset<256> refused_do;    // the peer's DO of these was answered WONT
  std::bitset<256> asked_him;     // our DO of these awaits the peer's WILL or WONT
  std::bitset<256> asked_us;      // our WILL of these awaits the peer's DO or DONT
};

void TelnetCodecStateFree::operator()(TelnetCodecState* s) const {
  if (s->telnet) telnet_free(s->telnet);
  delete s;
}

namespace {

bool agrees(const telnet_telopt_t* options, uint8_t verb, uint8_t option) {
  for (const telnet_telopt_t* o = options; o->telopt >= 0; ++o) {
    if (o->telopt != option) continue;
    return (verb == kWill || verb == kWont) ? o->him == TELNET_DO : o->us == TELNET_WILL;
  }
  return false;
}

void take_data(TelnetCodecState& s, const uint8_t* p, size_t n) {
  std::vector<uint8_t>& out = *s.data;
  if (s.codec->binary_in) {
    out.insert(out.end(), p, p + n);
    return;
  }
  while (n) {
    if (s.cr_in) {
      s.cr_in = false;
      if (*p == 0) {
        ++p, --n;
        continue;
      }
    }
    // Up to and with the next CR.
    const void* cr = memchr(p, kCr, n);
    const size_t run = cr ? static_cast<const uint8_t*>(cr) - p + 1 : n;
    out.insert(out.end(), p, p + run);
    s.cr_in = cr != nullptr;
    p += run;
    n -= run;
  }
}

// The peer's side of an option turned on or off (WILL/WONT), or ours (DO/DONT).
void option_changed(TelnetCodecState& s, bool his_side, uint8_t option, bool on) {
  TelnetCodec& tc = *s.codec;
  if (his_side) {
    if (option == TELNET_TELOPT_BINARY && tc.binary_in != on) {
      tc.binary_in = on;
      s.cr_in = false;
    }
    if (option == TELNET_TELOPT_SGA) tc.sga_in = on;
  } else {
    if (option == TELNET_TELOPT_BINARY) tc.binary_out = on;
    if (option == TELNET_TELOPT_SGA) tc.sga_out = on;
    if (option == TELNET_TELOPT_ECHO) tc.echo_out = on;
  }
}

void on_event(telnet_t*, telnet_event_t* ev, void* user) {
  TelnetCodecState& s = *static_cast<TelnetCodecState*>(user);
  switch (ev->type) {
    case TELNET_EV_DATA:
      if (s.data) take_data(s, reinterpret_cast<const uint8_t*>(ev->data.buffer), ev->data.size);
      break;
    case TELNET_EV_SEND:
      if (s.send) s.send->insert(s.send->end(), ev->data.buffer, ev->data.buffer + ev->data.size);
      break;
    case TELNET_EV_WILL:
    case TELNET_EV_WONT:
      option_changed(s, true, ev->neg.telopt, ev->type == TELNET_EV_WILL);
      break;
    case TELNET_EV_DO:
    case TELNET_EV_DONT:
      option_changed(s, false, ev->neg.telopt, ev->type == TELNET_EV_DO);
      break;
    default:
      // The simple commands (NOP, GA, AYT, DM, BRK, IP, AO, EL, EC...) mean
      // nothing to a byte line; warnings are about the peer's protocol.
      break;
  }
}

void feed(TelnetCodecState& s, const uint8_t* p, size_t n) {
  if (n) telnet_recv(s.telnet, reinterpret_cast<const char*>(p), n);
}

// One negotiation from the peer. A request for an option we refuse is
// answered the first time only: a peer that asks again (or answers our
// refusal with the same request) gets nothing, so no loop can start.
void negotiation(TelnetCodecState& s, uint8_t verb, uint8_t option) {
  const bool his_side = verb == kWill || verb == kWont;
  (his_side ? s.asked_him : s.asked_us).reset(option);
  if ((verb == kWill || verb == kDo) && !agrees(s.options, verb, option)) {
    std::bitset<256>& refused = verb == kWill ? s.refused_will : s.refused_do;
    if (refused[option]) return;
    refused.set(option);
  }
  const uint8_t command[3] = {kIac, verb, option};
  feed(s, command, 3);
}

// Data as it goes on the wire: every FFh doubled (what libtelnet's
// telnet_send does, without a call back for each piece).
void append_doubled(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
  while (n) {
    const void* iac = memchr(p, kIac, n);
    const size_t run = iac ? static_cast<const uint8_t*>(iac) - p + 1 : n;
    out.insert(out.end(), p, p + run);
    if (iac) out.push_back(kIac);
    p += run;
    n -= run;
  }
}

void ask(TelnetCodecState& s, uint8_t verb, uint8_t option) {
  telnet_negotiate(s.telnet, verb, option);
  (verb == kDo ? s.asked_him : s.asked_us).set(option);
}

}  // namespace

std::vector<uint8_t> telnet_codec_start(TelnetCodec& tc, TelnetRole role) {
  tc = TelnetCodec{};
  tc.role = role;
  std::vector<uint8_t> out;
  std::unique_ptr<TelnetCodecState, TelnetCodecStateFree> s(new TelnetCodecState);
  s->options = role == TELNET_SERVER ? kServerOptions : kClientOptions;
  s->telnet = telnet_init(s->options, on_event, 0, s.get());
  if (!s->telnet) return out;
  s->codec = &tc;
  s->send = &out;
  ask(*s, kDo, TELNET_TELOPT_BINARY);
  ask(*s, kWill, TELNET_TELOPT_BINARY);
  ask(*s, kDo, TELNET_TELOPT_SGA);
  if (role == TELNET_SERVER) {
    ask(*s, kWill, TELNET_TELOPT_SGA);
    ask(*s, kWill, TELNET_TELOPT_ECHO);
  }
  s->send = nullptr;
  tc.state = std::move(s);
  return out;
}

// The scan passes libtelnet data, simple commands and negotiations, each
// whole (so that libtelnet is never left inside a command between calls),
// and holds back two things libtelnet would act on wrongly:
// - subnegotiations: libtelnet buffers them up to 16 KiB and then sends the
//   rest of an over-long one on as data, and an SB COMPRESS2 switches it to
//   inflating the stream although the option was never agreed. They are
//   dropped here as they pass, nothing kept;
// - repeated requests for a refused option, which libtelnet answers each time.
bool telnet_decode(TelnetCodec& tc, const uint8_t* in, size_t n, std::vector<uint8_t>& data,
                   std::vector<uint8_t>& reply) {
  if (!tc.state) return false;
  TelnetCodecState& s = *tc.state;
  s.codec = &tc;
  s.data = &data;
  s.send = &reply;
  size_t i = 0;
  while (i < n) {
    switch (s.scan) {
      case SCAN_DATA: {
        const void* iac = memchr(in + i, kIac, n - i);
        const size_t end = iac ? static_cast<const uint8_t*>(iac) - in : n;
        // Between whole commands libtelnet is in its data state, where it
        // passes bytes other than IAC on unchanged: a run of them is data.
        if (end > i) take_data(s, in + i, end - i);
        i = end;
        if (iac) {
          s.scan = SCAN_IAC;
          ++i;
        }
        break;
      }
      case SCAN_IAC: {
        const uint8_t b = in[i++];
        if (b == kSb) {
          s.scan = SCAN_SB_OPTION;
        } else if (b >= kWill && b <= kDont) {
          s.verb = b;
          s.scan = SCAN_OPTION;
        } else {
          const uint8_t command[2] = {kIac, b};
          feed(s, command, 2);
          s.scan = SCAN_DATA;
        }
        break;
      }
      case SCAN_OPTION:
        s.scan = SCAN_DATA;
        negotiation(s, s.verb, in[i++]);
        break;
      case SCAN_SB_OPTION:
        ++i;
        s.scan = SCAN_SB;
        break;
      case SCAN_SB: {
        const void* iac = memchr(in + i, kIac, n - i);
        if (iac) {
          i = static_cast<const uint8_t*>(iac) - in + 1;
          s.scan = SCAN_SB_IAC;
        } else {
          i = n;
        }
        break;
      }
      case SCAN_SB_IAC:
        if (in[i] == kSe) {
          ++i;
          s.scan = SCAN_DATA;
        } else if (in[i] == kIac) {
          ++i;
          s.scan = SCAN_SB;
        } else {
          // A command inside a subnegotiation ends it (its SE was lost); the
          // byte is read again as that command.
          s.scan = SCAN_IAC;
        }
        break;
    }
  }
  s.data = nullptr;
  s.send = nullptr;
  return true;
}

bool telnet_encode(TelnetCodec& tc, const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
  if (!tc.state) return false;
  if (n == 0) return true;
  size_t from = 0;
  if (!tc.binary_out) {
    // CR NUL for a lone CR; a CR at the end of `in` cannot know its
    // follower and goes as CR NUL, which the peer reads as CR all the same.
    while (const void* cr = memchr(in + from, kCr, n - from)) {
      const size_t i = static_cast<const uint8_t*>(cr) - in;
      append_doubled(out, in + from, i + 1 - from);
      if (i + 1 == n || in[i + 1] != kLf) out.push_back(0);
      from = i + 1;
    }
  }
  if (from < n) append_doubled(out, in + from, n - from);
  return true;
}

bool telnet_decode_plain(const TelnetCodec& tc, const uint8_t* in, size_t n) {
  return tc.state && tc.binary_in && tc.state->scan == SCAN_DATA && !memchr(in, kIac, n);
}

bool telnet_encode_plain(const TelnetCodec& tc, const uint8_t* in, size_t n) {
  return tc.state && tc.binary_out && !memchr(in, kIac, n);
}

bool telnet_negotiation_settled(const TelnetCodec& tc) {
  return tc.state && tc.state->asked_him.none() && tc.state->asked_us.none();
}
