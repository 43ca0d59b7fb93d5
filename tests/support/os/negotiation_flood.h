// A hostile telnet peer for the memory tests: it sends the option
// negotiation IAC DO BINARY, IAC DONT BINARY over and over, each of which a
// telnet end answers, and never reads the answers. Against a program that
// queues the answers without a bound, its memory grows as fast as the bytes
// come. Also the resident memory of a process, to watch it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

/// Floods `fd` (a connected socket) as fast as the far side reads it, until
/// the far side closes, `max_bytes` went, `seconds` passed, or the far side
/// took nothing for `stall_seconds` (it stopped reading). The bytes sent.
uint64_t negotiation_flood(int fd, double seconds, uint64_t max_bytes, double stall_seconds = 3);

/// A flooding telnet server on 127.0.0.1: it takes one connection and floods
/// it (negotiation_flood), then closes it.
struct FloodServer {
  int port = 0;
  int listen_fd = -1;
  std::thread thread;
  std::atomic<bool> accepted{false};
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> done{false};
  ~FloodServer();
};
/// Listens and serves in a thread of its own; false when it could not listen.
bool flood_server_start(FloodServer& s, double seconds, uint64_t max_bytes);
/// Waits for the thread (the flood ends by its own bounds).
void flood_server_stop(FloodServer& s);

/// The resident memory of process `pid` (VmRSS) in kB; -1 when it is gone.
long vm_rss_kb(int pid);
