// The lab's simulated line: joins two descriptors (sockets or pty masters)
// and carries bytes both ways at a bit rate, with a one-way delay, byte
// errors from a seeded generator (from the start, or only once a number of
// bytes went through, so that a login survives and what follows takes the
// noise) and a carrier cut. Used by relayer-lab's `line` command, the
// end-to-end tests and the benchmarks.
//
//   PumpSettings s;  s.bit_rate = 38400;  s.delay = 0.05;
//   LinePump pump;
//   pump_start(pump, fd_a, fd_b, s);   // the pump owns fd_a and fd_b from here
//   ...                                // the two sides talk through their ends
//   pump_wait(pump, 30.0);             // or pump_stop(pump) to end it now
//   PumpCounters c = pump_counters(pump);
//
// The line ends, closing both ends so that each side sees end of file or a
// hang-up: when one side hangs up (what it sent before is still delivered to
// the other side); at the carrier cut (after N bytes, exactly the first N put
// on the wire, both ways together, are delivered; after T seconds, what is
// still on the wire is lost); or on pump_stop. On a pty master side the slave
// closing is the hang-up (a pty has no modem lines), so a program that closes
// and reopens its line needs a socket side instead.
// A side that reads slowly holds the other back: the pump reads from a side
// only as fast as the wire carries and only while it has room, like a line
// with hardware flow control, so nothing is ever dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct PumpSettings {
  uint32_t bit_rate = 0;            // bit/s, each byte 10 bits (8N1); 0 = unpaced
  double delay = 0;                 // one-way seconds from the wire to the far side
  double error_rate = 0;            // share of bytes replaced by another value
  uint64_t seed = 1;                // seeds the error generator; same seed, same errors
  uint64_t errors_after_bytes = 0;  // the first N bytes on the wire, both ways together, are spared
  uint64_t cut_after_bytes = 0;     // both directions together; 0 = never
  double cut_after_seconds = 0;     // from the start; 0 = never
};

enum PumpEnd { PUMP_RUNNING, PUMP_HANGUP_A, PUMP_HANGUP_B, PUMP_CUT, PUMP_STOPPED };

struct PumpCounters {
  uint64_t a_to_b = 0;     // bytes delivered to B
  uint64_t b_to_a = 0;     // bytes delivered to A
  uint64_t corrupted = 0;  // bytes replaced on the wire (both ways)
  PumpEnd end = PUMP_RUNNING;
};

/// Carries the line in the calling thread until it ends; `stop_fd` (or -1)
/// ends it when it becomes readable. Closes fd_a and fd_b before returning.
PumpCounters pump_run(int fd_a, int fd_b, const PumpSettings& s, int stop_fd);

/// A pump in a thread of its own.
struct LinePump {
  std::thread thread;
  int stop_pipe[2] = {-1, -1};
  std::mutex lock;
  std::condition_variable changed;
  PumpCounters counters;  // under `lock`, brought up to date as the line runs
  ~LinePump();
};

/// Starts the line in its own thread. False (and the descriptors left to the
/// caller) when `pump` is already running or no thread could be started.
bool pump_start(LinePump& pump, int fd_a, int fd_b, const PumpSettings& s);
/// Waits up to `timeout` seconds for the line to end by itself; true if it did.
bool pump_wait(LinePump& pump, double timeout);
/// Ends the line if it still runs, waits for the thread; the final counters.
PumpCounters pump_stop(LinePump& pump);
/// The counters so far.
PumpCounters pump_counters(LinePump& pump);

// Endpoints of lab lines, as the lab commands name them:
//   tcp:HOST:PORT     connects
//   listen:HOST:PORT  a listening socket (PORT 0 picks a free one)
//   fd:N              descriptor N, inherited
//   pty               a new pty master in raw mode; its slave path is reported

/// Opens an endpoint. Returns the descriptor, or -1 with the reason in
/// `*detail`; for "pty" `*detail` is the slave path, for "listen:" the bound
/// HOST:PORT.
int lab_endpoint(const std::string& where, std::string* detail);
/// Waits for one connection on a listening socket, or until `stop_fd`
/// (-1: none) becomes readable. The connection, or -1.
int lab_accept(int listen_fd, int stop_fd);
/// A new pty master with its slave in raw mode; -1 on failure.
int lab_open_pty(std::string* slave_path);
/// Opens and holds the slave of a pty master so that the pty lives on while
/// the program closes and reopens it, and puts the line in raw mode. The
/// slave descriptor, or -1 when `master_fd` is not a pty master.
int lab_hold_pty_slave(int master_fd);
/// Writes what it can of `buf` without blocking and removes it from the
/// front. False when the descriptor is gone (hung up, closed, error).
bool lab_write_some(int fd, std::string& buf);
/// What lab_read got.
struct LabRead {
  std::string bytes;
  bool ended = false;  // end of file or hang-up seen
};
/// Reads from `fd` until `count` bytes (0: no limit) are in, or `until` (if
/// not empty) has appeared, or the descriptor ends, or `timeout` seconds
/// have passed. For tests and the lab's drivers.
LabRead lab_read(int fd, size_t count, const std::string& until, double timeout);
/// Writes all of `bytes` within `timeout` seconds; false if it could not.
bool lab_write_all(int fd, const std::string& bytes, double timeout);
/// Ends our side of a connection for every holder of the descriptor (sockets
/// are shut down, so that copies inherited by children do not keep it open),
/// then closes it. Ignores -1.
void lab_close_end(int fd);
