/*
 * Plays the far side of a call over a pair of socket pairs with a line pump between them.
 * run_against_partner builds the line, starts the program and runs the script on a second thread,
 * and the script takes one PartnerWire through a login, a header and then blocks. The protocol's
 * bytes are taken through PartnerWire::byte, which fills `waiting` from the socket and hands them
 * out singly; the purges empty both without recording anything in `taken`. Once `ended` is set,
 * the protocol loops give up instead of trying again.
 */
#include "support/link/scripted_partner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "link/link_strings.h"
#include "os/os_clock.h"
#include "support/link/front_door.h"
#include "support/os/test_support.h"

namespace {

constexpr int kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
constexpr size_t kKeepTaken = 65536;
// Waits of the block protocol: for an answer or a block's first byte, and
// for each further byte of a block.
constexpr double kAnswerSeconds = 10;
constexpr double kByteSeconds = 5;
constexpr int kBlockTries = 10;

// Fresh bytes for the `n`th block of a stream.
std::string stream_block(size_t n) { return pattern_text(1024, static_cast<unsigned>(n)); }

// A data block read after its lead byte: number, complement, data, CRC.
// True when it is whole and right; the number and data through the pointers.
bool read_block_rest(PartnerWire& w, int lead, uint8_t* number, std::string* data) {
  // After the lead byte come 132 or 1028 bytes: number, complement, data and two CRC bytes.
  const size_t size = lead == kSoh ? 128 : 1024;
  std::string rest;
  if (!w.bytes(size + 4, rest, kByteSeconds)) return false;
  const uint8_t n = static_cast<uint8_t>(rest[0]), complement = static_cast<uint8_t>(rest[1]);
  *data = rest.substr(2, size);
  const uint16_t crc = partner_crc16(*data);
  *number = n;
  // Number and complement must differ in every bit: block 1 carries 01 and FE, and 01 ^ FE is FF.
  // The CRC comes high byte first.
  return (n ^ complement) == 0xFF && static_cast<uint8_t>(rest[size + 2]) == (crc >> 8) &&
         static_cast<uint8_t>(rest[size + 3]) == (crc & 0xFF);
}

}  // namespace

int PartnerWire::byte(double seconds) {
  const double end = os_monotonic() + seconds;
  while (waiting.empty()) {
    // Looked at only when `waiting` is empty, so bytes that came before a hang-up are still handed
    // out.
    if (ended || fd < 0) return -1;
    const double left = end - os_monotonic();
    if (left <= 0) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    // The added millisecond rounds up: with 0.4 ms left a plain cast would give 0 and the loop
    // would spin. A timeout or an interrupted poll goes back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero is the end of the stream; a read error other than the two above counts as a hang-up
    // too.
    if (n <= 0) {
      ended = true;
      return -1;
    }
    waiting.append(buf, static_cast<size_t>(n));
  }
  // The unsigned type keeps byte FF at 255, apart from the -1 that means no byte.
  const uint8_t b = static_cast<uint8_t>(waiting[0]);
  waiting.erase(0, 1);
  taken.push_back(static_cast<char>(b));
  // Cut only once it passes 128 KB, and then back to the last 64 KB, so that the erase does not
  // run for each byte.
  if (taken.size() > 2 * kKeepTaken) taken.erase(0, taken.size() - kKeepTaken);
  return b;
}

bool PartnerWire::bytes(size_t n, std::string& out, double seconds) {
  out.clear();
  while (out.size() < n) {
    const int b = byte(seconds);
    if (b < 0) return false;
    out.push_back(static_cast<char>(b));
  }
  return true;
}

bool PartnerWire::wait_for(const std::string& text, double seconds) {
  const double end = os_monotonic() + seconds;
  std::string recent;
  for (;;) {
    const double left = end - os_monotonic();
    if (left <= 0) return false;
    const int b = byte(left);
    if (b < 0) {
      // A -1 without a hang-up is only a timeout; the deadline check above decides.
      if (ended) return false;
      continue;
    }
    recent.push_back(static_cast<char>(b));
    // A sliding window as long as `text` finds it at any offset, even after a false start: looking
    // for "aab" in "aaab", the window goes from "aaa" to "aab". Bytes behind the match stay in
    // `waiting`.
    if (recent.size() > text.size()) recent.erase(0, recent.size() - text.size());
    if (recent == text) return true;
  }
}

void PartnerWire::purge() { purge_seeing(0); }

bool PartnerWire::purge_seeing(uint8_t wanted) {
  bool seen = waiting.find(static_cast<char>(wanted)) != std::string::npos;
  waiting.clear();
  while (fd >= 0 && !ended) {
    struct pollfd p = {fd, POLLIN, 0};
    // With a timeout of 0 the loop stops as soon as nothing more is there, so a purge does not
    // wait for bytes still on their way.
    if (poll(&p, 1, 0) <= 0) break;
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    if (n <= 0) ended = true;
    if (n > 0 && memchr(buf, wanted, static_cast<size_t>(n))) seen = true;
  }
  return seen;
}

bool PartnerWire::send(const std::string& out) {
  if (fd < 0) return false;
  if (!lab_write_all(fd, out, 30)) ended = true;
  return !ended;
}

bool PartnerWire::wait_end(double seconds) {
  const double end = os_monotonic() + seconds;
  while (!ended && os_monotonic() < end) {
    // byte() does not look at the socket while bytes are waiting, so they must go first or the
    // hang-up would not be noticed.
    waiting.clear();
    byte(end - os_monotonic());
  }
  return ended;
}

void PartnerWire::hang_up() {
  lab_close_end(fd);
  // Tells run_against_partner that this end is closed already, so that it does not close it twice.
  fd = -1;
  ended = true;
}

PartnerCall run_against_partner(ChildLaunch launch, const PumpSettings& line,
                                const std::function<void(PartnerWire&)>& script, double timeout) {
  // Writing to a socket whose other end is closed would otherwise kill the whole test process.
  signal(SIGPIPE, SIG_IGN);
  PartnerCall r;
  // The program gets near_pair[0], the pump sits between near_pair[1] and far_pair[0], and the
  // script holds far_pair[1].
  int near_pair[2], far_pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, near_pair) != 0) return r;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, far_pair) != 0) {
    close(near_pair[0]);
    close(near_pair[1]);
    return r;
  }
  LinePump pump;
  if (!pump_start(pump, near_pair[1], far_pair[0], line)) {
    for (int fd : {near_pair[0], near_pair[1], far_pair[0], far_pair[1]}) close(fd);
    return r;
  }
  PartnerWire wire;
  wire.fd = far_pair[1];
  const double start = os_monotonic();
  int capture = -1;
  const int pid = start_on_line(launch, near_pair[0], &capture);
  close(near_pair[0]);  // only the program holds its end now
  r.started = pid > 0;
  std::thread partner([&] { script(wire); });
  if (r.started) r.relayer = wait_child(pid, capture, timeout);
  r.seconds = os_monotonic() - start;
  // The script uses `wire` by reference, so it must be finished before the descriptor is closed
  // and the pump stopped. `timeout` does not bound it: a script that does not return blocks here.
  // The time was taken before, so it leaves out what the script does after the program's end.
  partner.join();
  if (wire.fd >= 0) lab_close_end(wire.fd);
  pump_stop(pump);
  return r;
}

// Each byte goes into the top eight bits and is shifted out, with the polynomial mixed in when a
// set bit leaves the top. The single byte 01 starts as 0100h, is 8000h after seven shifts and ends
// as 1021h.
uint16_t partner_crc16(const std::string& data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc = static_cast<uint16_t>(crc ^ (c << 8));
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::string partner_block(uint8_t number, const std::string& data) {
  // 128 bytes still go as SOH, 133 bytes on the wire; 129 bytes go as STX, 1029 on the wire. Data
  // beyond 1024 bytes is cut off.
  const size_t size = data.size() <= 128 ? 128 : 1024;
  std::string filled = data.substr(0, size);
  filled.resize(size, '\0');
  const uint16_t crc = partner_crc16(filled);
  std::string out;
  out.push_back(static_cast<char>(size == 128 ? kSoh : kStx));
  out.push_back(static_cast<char>(number));
  out.push_back(static_cast<char>(number ^ 0xFF));
  out += filled;
  out.push_back(static_cast<char>(crc >> 8));
  out.push_back(static_cast<char>(crc & 0xFF));
  return out;
}

std::string ymodem_block0(const std::string& name, const std::string& size_field) {
  std::string out = name + '\0' + size_field;
  out.resize(128, '\0');
  return out;
}

std::string exchange_header_text(const PartnerHeader& h) {
  char text[256];
  // Bit 2 puts two more fields between password and net name. The defaults with size 1000 give "1
  // 0 0 2 1000 NONE 100000 37 labnet".
  if (h.flags & 2)
    snprintf(text, sizeof text, "%d %d %d %ld %lld %s %ld %d %s", h.node, h.pickup, h.figure, h.flags, h.size,
             h.password.c_str(), h.free_k, h.version, h.net.c_str());
  else
    snprintf(text, sizeof text, "%d %d %d %ld %lld %s %s", h.node, h.pickup, h.figure, h.flags, h.size,
             h.password.c_str(), h.net.c_str());
  return text;
}

bool partner_log_in_as_caller(PartnerWire& w, bool exact, double seconds) {
  const double end = os_monotonic() + seconds;
  if (!w.wait_for(NET_IDENT, seconds) || !w.send(NET_RESP)) return false;
  for (;;) {
    const double left = end - os_monotonic();
    if (left <= 0) return false;
    const int b = w.byte(left);
    if (b == LINK_START_BYTE) break;
    if (b < 0 && w.ended) return false;
  }
  if (!exact) {
    // Three start bytes take 30 bit times; a fifth of a second covers them
    // on the slowest line.
    const double after = os_monotonic() + 0.2;
    while (!w.ended && os_monotonic() < after) w.byte(after - os_monotonic());
  }
  return !w.ended;
}

// Each step runs only when the one before succeeded. Each of the three waits has `seconds` to
// itself, so the login can take three times as long.
bool partner_log_in_as_answer(PartnerWire& w, double seconds) {
  return w.wait_for(LINK_NUDGE, seconds) && w.send(std::string("\r\n") + LINK_LOGON_PROMPT) &&
         w.wait_for(link_ident_string(), seconds) && w.send(NET_IDENT) && w.wait_for(NET_RESP, seconds) &&
         w.send(LINK_START_BYTES);
}

bool partner_send_header(PartnerWire& w, const std::string& text, int* sends) {
  // The cut to 128 bytes keeps the header in a SOH block, the only size partner_receive_header
  // accepts.
  const std::string block = partner_block(0, text.substr(0, 128));
  for (int n = 1; n <= 6; ++n) {
    if (sends) *sends = n;
    if (!w.send(block)) return false;
    // What arrived while the block went out is no answer to it, but an ACK:
    // on a loaded machine the program can take the block and answer before
    // this side looks, and only this header (or a copy of it) is answered.
    if (w.purge_seeing(kAck)) return true;
    const int answer = w.byte(kAnswerSeconds);
    if (answer == kAck) return true;
    if (w.ended) return false;
  }
  return false;
}

bool partner_receive_header(PartnerWire& w, std::string* text, const std::function<void()>& before_ack) {
  const double end = os_monotonic() + 90;
  int errors = 0;
  while (os_monotonic() < end) {
    const int first = w.byte(kAnswerSeconds);
    if (first < 0 && w.ended) return false;
    if (first == kCan) {
      w.send("\x18");
      return false;
    }
    if (first == kSoh || first == kStx) {
      uint8_t number = 0;
      std::string data;
      // The block is read to its end before its size is judged, so that the data of an STX block
      // is not taken for new lead bytes. The block number is not compared with 0.
      if (read_block_rest(w, first, &number, &data) && first == kSoh) {
        if (before_ack) before_ack();
        w.send("\x06");
        // Without a NUL find() gives npos, and all 128 bytes become the text.
        if (text) *text = data.substr(0, data.find('\0'));
        return true;
      }
    }
    // Silence, a stray byte and a bad block all end here; the sixth error still sends its NAK
    // before giving up.
    if (!w.send("\x15") || ++errors > 5) return false;
  }
  return false;
}

PartnerSendReport partner_ymodem_send(PartnerWire& w, const PartnerSend& s, double start_seconds) {
  PartnerSendReport r;
  const double end = os_monotonic() + start_seconds;
  while (r.start < 0) {
    const double left = end - os_monotonic();
    if (left <= 0) return r;
    const int b = w.byte(left);
    if (b == 'C' || b == kNak || b == kCan) r.start = b;
    if (b < 0 && w.ended) break;
  }
  r.line_ended = w.ended;
  if (r.start == kCan) r.canceled = true;
  if (r.start != 'C' && r.start != kNak) return r;

  // One block until it is answered with ACK or CAN; NAK when it never was.
  auto send_one = [&](const std::string& framed) {
    for (int tries = 0; tries < kBlockTries; ++tries) {
      w.purge();  // a stale answer (a repeated start request) is not this block's
      if (!w.send(framed)) break;
      const int answer = w.byte(kAnswerSeconds);
      if (answer == kAck || answer == kCan) return answer;
      if (w.ended) break;
    }
    // Also the result when the line is gone; finish() reads w.ended to tell the two apart.
    return kNak;
  };
  auto finish = [&](int answer) {
    r.canceled = answer == kCan;
    r.line_ended = w.ended;
    return answer == kAck;
  };

  if (!s.block0.empty()) {
    if (!finish(send_one(partner_block(0, s.block0)))) return r;
    r.block0_acked = true;
  }
  // Rounded up: 2500 bytes make 3 blocks, the last filled with zeros. Empty data makes none, and
  // EOT follows at once.
  const size_t blocks = s.repeat_blocks ? s.repeat_blocks : (s.data.size() + 1023) / 1024;
  for (size_t i = 0; i < blocks; ++i) {
    // Returns without an EOT, so the receiver sees the file break off and eot_answer stays -1.
    if (s.stop_at > 0 && os_monotonic() > s.stop_at) return r;
    std::string data = s.repeat_blocks ? stream_block(i) : s.data.substr(i * 1024, 1024);
    data.resize(1024, '\0');
    // Numbers start at 1 and wrap in eight bits: the 255th block is 255, the 256th is 0.
    if (!finish(send_one(partner_block(static_cast<uint8_t>(i + 1), data)))) return r;
    ++r.data_acked;
  }
  for (int tries = 0; tries < kBlockTries && !w.ended; ++tries) {
    w.purge();
    if (!w.send("\x04")) break;
    r.eot_answer = w.byte(kAnswerSeconds);
    // NAK, silence or another byte brings the EOT again.
    if (r.eot_answer == kAck || r.eot_answer == kCan) break;
  }
  r.canceled = r.eot_answer == kCan;
  r.line_ended = w.ended;
  return r;
}

PartnerReceiveReport partner_ymodem_receive(PartnerWire& w, double start_seconds) {
  PartnerReceiveReport r;
  const double end = os_monotonic() + start_seconds;
  int first = -1;
  while (first < 0 && !w.ended && os_monotonic() < end) {
    if (!w.send("C")) break;
    first = w.byte(3);
  }
  uint8_t expected = 1;
  for (int errors = 0; first >= 0 && errors <= kBlockTries;) {
    if (first == kSoh || first == kStx) {
      uint8_t number = 0;
      std::string data;
      if (read_block_rest(w, first, &number, &data)) {
        // Number 0 means block 0 only once and before any data. Later it is an ordinary number,
        // since `expected` wraps from 255 to 0.
        if (number == 0 && !r.block0 && r.data_blocks == 0) {
          r.block0 = true;
        } else if (number == expected) {
          r.data += data;
          ++r.data_blocks;
          ++expected;
        }
        // A good block with another number is acknowledged too but not stored. So a block sent
        // again because its ACK was lost does not appear twice in `data`.
        w.send("\x06");
        // Only bad blocks in a row add up; the eleventh ends the loop.
        errors = 0;
      } else {
        w.send("\x15");
        ++errors;
      }
    } else if (first == kEot) {
      w.send("\x06");
      r.eot = true;
      return r;
    } else if (first == kCan) {
      r.canceled = true;
      return r;
    } else {
      w.purge();
    }
    // Silence gives -1, which ends the loop with neither `eot` nor `canceled` set.
    first = w.byte(kAnswerSeconds);
  }
  return r;
}
