// A telnet server of the tests' own, written apart from the program's telnet
// code (its own byte handling, no libtelnet) so that each checks the other. It
// takes one telnet connection on 127.0.0.1, negotiates BINARY and
// SUPPRESS-GO-AHEAD (or refuses BINARY in either direction), and carries the
// data between that connection and a second socket, the far system. Into what
// it sends it mixes NOP, GA, option requests (some again and again) and
// subnegotiations, between any two bytes of the data and often cut over two
// writes.
//
//   int far[2];  socketpair(AF_UNIX, SOCK_STREAM, 0, far);
//   TelnetTestServer server;
//   telnet_server_start(server, far[0], {.refuse_binary_out = true});  // owns far[0]
//   ... connect to 127.0.0.1:server.port; far[1] is the far system's end ...
//   TelnetServerLog log = telnet_server_stop(server);
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

struct TelnetServerSettings {
  bool refuse_binary_in = false;   // answers WILL BINARY with DONT: the client sends NVT
  bool refuse_binary_out = false;  // answers DO BINARY with WONT: the server sends NVT
  bool inject = true;              // commands and subnegotiations mixed into the data
  uint32_t seed = 1;               // where they go
};

struct TelnetServerLog {
  std::vector<std::pair<uint8_t, uint8_t>> from_client;  // the client's negotiations (verb, option), in order
  bool connected = false;
  bool settled = false;     // the client answered every request of the opening negotiation
  bool binary_in = false;   // the client sends binary
  bool binary_out = false;  // the server sends binary
  uint64_t to_far = 0;      // data bytes carried from the client to the far system
  uint64_t to_client = 0;   // and the other way
  int injected = 0;         // commands and subnegotiations mixed into the data
  int split = 0;            // of them, cut over two writes
  bool ended = false;       // the connection is over
};

struct TelnetTestServer {
  int port = 0;  // on 127.0.0.1, once started
  int listen_fd = -1;
  int far_fd = -1;
  int stop_pipe[2] = {-1, -1};
  TelnetServerSettings settings;
  std::thread thread;
  std::mutex lock;
  TelnetServerLog log;  // under `lock`
  ~TelnetTestServer();
};

/// Listens on a free port of 127.0.0.1 and serves one connection in a thread
/// of its own; owns `far_fd` from here (also on failure). False when it could
/// not listen.
bool telnet_server_start(TelnetTestServer& server, int far_fd, const TelnetServerSettings& settings);
/// What happened so far.
TelnetServerLog telnet_server_log(TelnetTestServer& server);
/// Ends the connection if it still runs (closing both sockets) and waits for
/// the thread; the final log.
TelnetServerLog telnet_server_stop(TelnetTestServer& server);
