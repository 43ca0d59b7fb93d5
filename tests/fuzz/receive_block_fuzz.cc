// Any bytes from the line: receive_block must take them block by block
// without reading outside its buffer or waiting once the line is gone, and
// block 0 parsing must take any block. The bytes come through a socket pair
// that is the program's COM1 and is hung up after them.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "line/block_layer.h"
#include "line/serial_port.h"
#include "state/call_state.h"
#include "transfer/ymodem_receive.h"

namespace {

void check_parse(const uint8_t* block, size_t n) {
  int32_t size = 0, time = 0;
  parse_block_zero(block, n, size, time);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_parse(data, size);
  if (size > 65536) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int sndbuf = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  for (size_t put = 0; put < size;) {
    ssize_t n = write(sv[1], data + put, size - put);
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  close(sv[1]);
  setenv("QUOR_COM1", ("fd:" + std::to_string(sv[0])).c_str(), 1);
  call = {};
  call.calling_out = 1;
  com_open(1);
  // Every block takes at least one byte, so the input ends within `size`
  // results plus the one that finds the line gone.
  uint8_t buffer[1024];
  for (size_t i = 0; i <= size + 1; ++i) {
    uint8_t number = 0;
    uint16_t use_crc = (i & 1) ? 0 : 1;
    // Latch the hang-up as soon as the bytes are used up, so that no wait
    // spends a slice finding it.
    check_carrier();
    uint16_t result = receive_block(buffer, number, use_crc);
    if (result > RX_NOISE) __builtin_trap();
    if (result == RX_GOOD_128) check_parse(buffer, 128);
    if (result == RX_GOOD_1K) check_parse(buffer, 1024);
    if (result == RX_NOISE) com_purge_input();
    if (result == RX_TIMEOUT && call.carrier_lost && !com_char_ready()) break;
  }
  com_close();
  close(sv[0]);
  return 0;
}
