// Test-only helpers for the tests that drive the program's line (block layer,
// Y-modem, logins, exchange header): a socket pair whose one end is the
// program's COM1 line and whose other end a scripted peer drives, and an
// independent framing of blocks (bitwise CRC) for the peer. (The program's
// own sender in a child is support/transfer/fork_sender.h.)
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "line/serial_port.h"
#include "os/line_driver.h"
#include "os/os_clock.h"
#include "state/call_state.h"
#include "support/os/test_support.h"

using Bytes = std::vector<uint8_t>;

/// The CRC-16/XMODEM by its definition, bit by bit.
inline uint16_t reference_crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1));
  }
  return crc;
}

inline uint8_t reference_checksum(const Bytes& data) {
  uint8_t sum = 0;
  for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
  return sum;
}

/// One block as it goes on the wire.
inline Bytes frame_block(uint8_t lead, uint8_t number, const Bytes& data, bool crc) {
  Bytes out(3 + data.size());
  out[0] = lead;
  out[1] = number;
  out[2] = static_cast<uint8_t>(number ^ 0xFF);
  std::copy(data.begin(), data.end(), out.begin() + 3);
  if (crc) {
    uint16_t c = reference_crc16(data.data(), data.size());
    out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(static_cast<uint8_t>(c & 0xFF));
  } else {
    out.push_back(reference_checksum(data));
  }
  return out;
}

inline void peer_write(int fd, const Bytes& bytes) {
  size_t put = 0;
  while (put < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + put, bytes.size() - put);
    if (n <= 0) return;
    put += static_cast<size_t>(n);
  }
}

/// Reads exactly `n` bytes within `timeout` seconds; false when they did not
/// all come (what came is in `out`).
inline bool peer_read(int fd, size_t n, Bytes& out, double timeout) {
  out.clear();
  double end = os_monotonic() + timeout;
  while (out.size() < n) {
    double left = end - os_monotonic();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    uint8_t buf[2048];
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t got = read(fd, buf, want);
    if (got <= 0) return false;
    out.insert(out.end(), buf, buf + got);
  }
  return true;
}

/// One byte, or -1 when none came within `timeout`.
inline int peer_read_byte(int fd, double timeout) {
  Bytes b;
  return peer_read(fd, 1, b, timeout) ? b[0] : -1;
}

/// A frame the sender under test put on the wire.
struct Frame {
  int lead = -1;  // -1: nothing came
  uint8_t number = 0;
  uint8_t complement = 0;
  Bytes data;
  Bytes check;
  bool check_ok = false;
};

/// Reads one frame: a data block (128 or 1024 bytes, CRC or checksum), or a
/// single EOT or CAN, or a control frame.
inline Frame peer_read_frame(int fd, bool crc, double timeout) {
  Frame f;
  f.lead = peer_read_byte(fd, timeout);
  size_t size = f.lead == 0x01 ? 128 : f.lead == 0x02 ? 1024 : 0;
  Bytes b;
  if (f.lead == 0x81 && peer_read(fd, 2, b, 5)) {
    f.number = b[0];
    f.complement = b[1];
  }
  if (size == 0) return f;
  if (!peer_read(fd, 2 + size + (crc ? 2 : 1), b, 5)) {
    f.lead = -1;
    return f;
  }
  f.number = b[0];
  f.complement = b[1];
  f.data.assign(b.begin() + 2, b.begin() + 2 + static_cast<long>(size));
  f.check.assign(b.begin() + 2 + static_cast<long>(size), b.end());
  Bytes whole = frame_block(static_cast<uint8_t>(f.lead), f.number, f.data, crc);
  f.check_ok = Bytes(whole.end() - static_cast<long>(f.check.size()), whole.end()) == f.check;
  return f;
}

/// A socket pair: `line` becomes the program's COM1, `peer` is the far end.
struct TestLine {
  int line = -1;
  int peer = -1;
  TestLine() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    line = sv[0];
    peer = sv[1];
  }
  /// Makes `line` COM1 of this process.
  void open_port() {
    call = {};
    port = {};
    line_driver = {};
    setenv("QUOR_COM1", ("fd:" + std::to_string(line)).c_str(), 1);
    call.calling_out = 1;
    com_open(1);
  }
  /// The peer hangs up: the program sees the carrier go.
  void hang_up() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
  ~TestLine() {
    com_close();
    if (peer >= 0) close(peer);
    close(line);
  }
};

/// A scripted peer in a thread, joined when the test's scope ends.
struct PeerThread {
  std::thread thread;
  template <class F>
  explicit PeerThread(F f) : thread(f) {}
  ~PeerThread() {
    if (thread.joinable()) thread.join();
  }
};

/// The exit code of a child, or -1 when it did not exit normally.
inline int wait_exit_code(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
