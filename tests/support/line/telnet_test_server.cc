/*
 * A background thread takes one loopback connection and relays data between it and a second
 * socket, adding telnet escaping one way and removing it the other. The thread polls both sockets
 * and a stop pipe; client bytes run through a state machine into one outgoing buffer, while far
 * bytes are escaped, mixed with commands and queued as segments whose boundaries decide where
 * writes are cut. Only the log is shared while the thread runs, and its mutex guards it. Stopping
 * wakes the thread through the pipe and joins it before the remaining descriptors are closed.
 */
#include "support/line/telnet_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <random>
#include <string>

namespace {

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kGa = 249, kNop = 241,
                  kSe = 240;
constexpr uint8_t kBinary = 0, kEcho = 1, kSga = 3, kTtype = 24, kNaws = 31, kCompress2 = 86;
constexpr uint8_t kCr = 13, kLf = 10;
// A side is read only while less than this waits to go to the other side.
constexpr size_t kHold = 65536;
// The pause between the two writes of a cut command, long enough for the
// client to read the first part alone.
constexpr auto kPause = std::chrono::milliseconds(2);
// One in this many data bytes has a command before it, and one in this
// many is cut from the bytes before it by a pause.
constexpr unsigned kInjectEvery = 300;
constexpr unsigned kSplitEvery = 2000;

using Clock = std::chrono::steady_clock;

// Built from a range, not a C string, so that zero bytes inside a command are kept.
std::string bytes(std::initializer_list<uint8_t> list) { return std::string(list.begin(), list.end()); }

// What the server mixes into the data: requests the client must refuse (each
// sent many times, answered once), simple commands and subnegotiations, one
// with doubled FFh, one COMPRESS2 (never agreed to) and one long.
std::vector<std::string> injections() {
  std::vector<std::string> v = {
      bytes({kIac, kNop}),
      bytes({kIac, kGa}),
      bytes({kIac, kDo, kTtype}),
      bytes({kIac, kWill, kEcho}),
      bytes({kIac, kDo, 200}),
      bytes({kIac, kWill, 201}),
      bytes({kIac, kSb, kTtype, 1, kIac, kSe}),
      bytes({kIac, kSb, kNaws, 0, 80, 0, 24, kIac, kSe}),
      bytes({kIac, kSb, 201, kIac, kIac, kCr, 0, 'x', kIac, kIac, kIac, kSe}),
      bytes({kIac, kSb, kCompress2, kIac, kSe}),
  };
  // 306 bytes in all: 4 to open, 300 of content and 2 to close.
  std::string long_sb = bytes({kIac, kSb, kTtype, 0});
  long_sb += std::string(300, 'L');
  long_sb += bytes({kIac, kSe});
  v.push_back(long_sb);
  return v;
}

// Bytes that may go out in one write. With `pause_before` they wait until kPause after the segment
// before them was fully written; an empty segment carries only a pause.
struct Segment {
  std::string bytes;
  bool pause_before = false;
};

// Lives on the serving thread's stack and is used by that thread alone, so its state needs no
// lock; what other threads may see goes through note().
struct Session {
  TelnetTestServer& server;
  const TelnetServerSettings& settings;
  std::mt19937 rng;
  std::vector<std::string> commands = injections();
  int client = -1;
  int far = -1;
  // Option states: the client's side (him) and ours (us), the requests we
  // made that await an answer, the refusals given once.
  bool him[256] = {}, us[256] = {}, asked_him[256] = {}, asked_us[256] = {};
  bool refused_will[256] = {}, refused_do[256] = {};
  // Reading the client.
  enum { DATA, IAC, OPTION, SB_OPTION, SB, SB_IAC } scan = DATA;
  // Kept between calls, as is `scan`, because a command may be split over two reads.
  uint8_t verb = 0;
  // The last data byte was a CR in NVT mode. Commands don't touch it, so a NUL still counts as the
  // CR's partner when a command stands between them.
  bool cr_in = false;
  // Waiting to be written.
  std::deque<Segment> to_client;
  // Unwritten bytes over all segments; run() stops reading the far side when this reaches kHold.
  size_t to_client_size = 0;
  // How much of the front segment is already sent, after a partial write.
  size_t front_done = 0;
  Clock::time_point not_before{};
  std::string to_far;

  Session(TelnetTestServer& s) : server(s), settings(s.settings), rng(s.settings.seed) {}

  template <typename F>
  void note(F f) {
    std::lock_guard<std::mutex> g(server.lock);
    f(server.log);
  }

  // Without a pause the bytes join the last segment, even one that is itself waiting for its
  // pause, so order is kept and a new write begins only where a pause was asked for.
  void put(const std::string& b, bool pause_before) {
    if (b.empty()) return;
    if (!pause_before && !to_client.empty()) {
      to_client.back().bytes += b;
    } else {
      to_client.push_back({b, pause_before});
    }
    to_client_size += b.size();
  }

  void maybe_inject() {
    if (!settings.inject) return;
    if (rng() % kSplitEvery == 0) to_client.push_back({std::string(), true});  // the data cut by a pause
    if (rng() % kInjectEvery != 0) return;
    const std::string& c = commands[rng() % commands.size()];
    bool cut = rng() % 2 == 0;
    if (cut) {
      // Both parts get at least one byte: for a 3-byte command `at` is 1 or 2, for a 2-byte one it
      // is 1.
      const size_t at = 1 + rng() % (c.size() - 1);
      put(c.substr(0, at), false);
      put(c.substr(at), true);
    } else {
      put(c, false);
    }
    note([&](TelnetServerLog& l) {
      l.injected++;
      l.split += cut;
    });
  }

  void send_negotiation(uint8_t v, uint8_t option) { put(bytes({kIac, v, option}), false); }

  // The asked flag marks the client's reply as an answer, which negotiation() then doesn't answer
  // again.
  void request(uint8_t v, uint8_t option) {
    send_negotiation(v, option);
    (v == kDo ? asked_him : asked_us)[option] = true;
  }

  bool accepts(bool his_side, uint8_t option) const {
    if (option == kBinary) return his_side ? !settings.refuse_binary_in : !settings.refuse_binary_out;
    return option == kSga;
  }

  // Replies only to a change of state or a first refusal, so that the two sides can't answer each
  // other for ever. After our DO BINARY, for example, the client's WILL sets `him` and sends
  // nothing; an unasked WILL gets a DO.
  void negotiation(uint8_t v, uint8_t option) {
    switch (v) {
      case kWill:
        if (!accepts(true, option)) {
          if (!refused_will[option]) send_negotiation(kDont, option);
          refused_will[option] = true;
        } else if (!him[option]) {
          him[option] = true;
          if (!asked_him[option]) send_negotiation(kDo, option);
        }
        asked_him[option] = false;
        break;
      case kWont:
        // A WONT for an option that is off is just the client's refusal of our DO and needs no
        // reply.
        if (him[option]) send_negotiation(kDont, option);
        him[option] = asked_him[option] = false;
        break;
      case kDo:
        if (!accepts(false, option)) {
          if (!refused_do[option]) send_negotiation(kWont, option);
          refused_do[option] = true;
        } else if (!us[option]) {
          us[option] = true;
          if (!asked_us[option]) send_negotiation(kWill, option);
        }
        asked_us[option] = false;
        break;
      case kDont:
        if (us[option]) send_negotiation(kWont, option);
        us[option] = asked_us[option] = false;
        break;
    }
    // Only requests made through request() count here. The injected ones set no asked flag, so
    // their answers are not waited for.
    bool settled = true;
    for (int i = 0; i < 256; ++i) settled = settled && !asked_him[i] && !asked_us[i];
    note([&](TelnetServerLog& l) {
      l.from_client.push_back({v, option});
      l.settled = settled;
      l.binary_in = him[kBinary];
      l.binary_out = us[kBinary];
    });
  }

  void open() {
    if (!settings.refuse_binary_out) request(kWill, kBinary);
    if (!settings.refuse_binary_in) request(kDo, kBinary);
    request(kWill, kSga);
    request(kDo, kSga);
    if (settings.inject) {
      // The first requests the client must refuse, each cut over two writes.
      put(bytes({kIac}), true);
      put(bytes({kDo, kTtype}), true);
      put(bytes({kIac, kWill}), true);
      put(bytes({kEcho}), true);
    }
  }

  void data_from_client(uint8_t b) {
    // NVT sends a bare CR as CR NUL, so 13 0 65 is carried on as 13 65, while CR LF passes whole.
    // In binary a NUL is data and must stay.
    if (!him[kBinary]) {
      if (cr_in && b == 0) {
        cr_in = false;
        return;
      }
      cr_in = b == kCr;
    }
    to_far.push_back(static_cast<char>(b));
  }

  void from_client(const uint8_t* p, size_t n) {
    // The buffer only grows during this call, so the difference at the end is the count of data
    // bytes without commands and escapes.
    const size_t before = to_far.size();
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = p[i];
      switch (scan) {
        case DATA:
          if (b == kIac) {
            scan = IAC;
          } else {
            data_from_client(b);
          }
          break;
        case IAC:
          // A doubled FFh stands for one data byte of 255.
          if (b == kIac) {
            data_from_client(b);
            scan = DATA;
          } else if (b >= kWill && b <= kDont) {
            verb = b;
            scan = OPTION;
          } else if (b == kSb) {
            scan = SB_OPTION;
          } else {
            // Any other command is complete with its second byte and is dropped.
            scan = DATA;
          }
          break;
        case OPTION:
          scan = DATA;
          negotiation(verb, b);
          break;
        case SB_OPTION:
          // The option byte is taken whatever its value, so an option of 255 is not read as the
          // start of an escape.
          scan = SB;
          break;
        case SB:
          if (b == kIac) scan = SB_IAC;
          break;
        case SB_IAC:
          // Only IAC SE ends the subnegotiation; after a doubled FFh the scan goes on inside it.
          // The content is dropped.
          scan = b == kSe ? DATA : SB;
          break;
      }
    }
    note([&](TelnetServerLog& l) { l.to_far += to_far.size() - before; });
  }

  void from_far(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      maybe_inject();
      const uint8_t b = p[i];
      if (b == kIac) {
        // Both bytes go in one call, so no command can land between them and break the escape.
        put(bytes({kIac, kIac}), false);
      } else if (b == kCr && !us[kBinary]) {
        put(bytes({kCr}), false);
        // A CR at the end of the buffer gets its NUL too, as the next byte is not known yet. If an
        // LF follows in the next read, 13 0 10 still decodes to 13 10.
        if (i + 1 == n || p[i + 1] != kLf) {
          maybe_inject();
          put(bytes({0}), false);
        }
      } else {
        put(std::string(1, static_cast<char>(b)), false);
      }
    }
    note([&](TelnetServerLog& l) { l.to_client += n; });
  }

  // Writes what the client may have now; false when the client is gone.
  bool write_client() {
    while (!to_client.empty()) {
      Segment& s = to_client.front();
      // Only a segment not yet begun waits; true here means that the client is still there.
      if (front_done == 0 && s.pause_before && Clock::now() < not_before) return true;
      // An empty segment skips send() and counts as written, which starts the pause for the one
      // after it.
      const ssize_t w = s.bytes.size() > front_done
                            ? send(client, s.bytes.data() + front_done, s.bytes.size() - front_done, MSG_NOSIGNAL)
                            : 0;
      // A full socket buffer or a signal is no loss of the client; run() polls and tries again.
      if (w < 0) return errno == EAGAIN || errno == EINTR;
      front_done += w;
      to_client_size -= w;
      if (front_done < s.bytes.size()) return true;
      to_client.pop_front();
      front_done = 0;
      not_before = Clock::now() + kPause;
    }
    return true;
  }

  bool write_far() {
    while (!to_far.empty()) {
      const ssize_t w = send(far, to_far.data(), to_far.size(), MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN || errno == EINTR;
      to_far.erase(0, w);
    }
    return true;
  }

  void run(int stop_fd) {
    open();
    bool client_open = true, far_open = true;
    uint8_t buf[4096];
    for (;;) {
      if (!write_client()) client_open = false;
      if (!write_far()) far_open = false;
      // When one side has closed, what it sent is still delivered to the other before the loop
      // ends, unless that side is gone too.
      if (!client_open && (to_far.empty() || !far_open)) break;
      if (!far_open && (to_client.empty() || !client_open)) break;
      pollfd fds[3] = {{stop_fd, POLLIN, 0}, {client, 0, 0}, {far, 0, 0}};
      // Not reading a side while too much waits for the other bounds the memory and lets the
      // sender feel the pressure.
      if (client_open && to_far.size() < kHold) fds[1].events |= POLLIN;
      if (!to_client.empty()) fds[1].events |= POLLOUT;
      if (far_open && to_client_size < kHold) fds[2].events |= POLLIN;
      if (!to_far.empty()) fds[2].events |= POLLOUT;
      int timeout = 100;
      if (!to_client.empty() && to_client.front().pause_before && front_done == 0) {
        // The socket is usually writable during a pause, so asking for POLLOUT would make poll()
        // return at once and spin; the 1 ms timeout brings the loop back instead.
        fds[1].events &= ~POLLOUT;
        timeout = 1;
      }
      if (poll(fds, 3, timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      // A hang-up or error is read as well, since read() then tells whether data is left or the
      // side has closed.
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = read(client, buf, sizeof buf);
        if (n > 0) {
          from_client(buf, n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          client_open = false;
        }
      }
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = read(far, buf, sizeof buf);
        if (n > 0) {
          from_far(buf, n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          far_open = false;
        }
      }
    }
  }
};

// Sets the descriptor to -1, so a second call on it does nothing. The shutdown ends the connection
// even when a copy of the descriptor is open elsewhere.
void close_socket(int& fd) {
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);
  close(fd);
  fd = -1;
}

void serve(TelnetTestServer* server) {
  pollfd fds[2] = {{server->stop_pipe[0], POLLIN, 0}, {server->listen_fd, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  // A stop request wins over a waiting connection.
  int client = fds[0].revents ? -1 : accept(server->listen_fd, nullptr, nullptr);
  close_socket(server->listen_fd);
  if (client >= 0) {
    const int one = 1;
    // Otherwise the kernel could hold back small writes and join them, and the cuts would not
    // reach the client.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Both sockets must not block: the loop writes before it polls, and a blocked send would stall
    // the other direction and the stop pipe.
    fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
    fcntl(server->far_fd, F_SETFL, fcntl(server->far_fd, F_GETFL) | O_NONBLOCK);
    {
      std::lock_guard<std::mutex> g(server->lock);
      server->log.connected = true;
    }
    Session s(*server);
    s.client = client;
    s.far = server->far_fd;
    s.run(server->stop_pipe[0]);
    close_socket(client);
  }
  close_socket(server->far_fd);
  std::lock_guard<std::mutex> g(server->lock);
  server->log.ended = true;
}

}  // namespace

bool telnet_server_start(TelnetTestServer& server, int far_fd, const TelnetServerSettings& settings) {
  server.far_fd = far_fd;
  server.settings = settings;
  server.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is left 0, so bind() lets the kernel choose a free one and getsockname() reads it
  // back.
  if (server.listen_fd < 0 || bind(server.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(server.listen_fd, 1) != 0 || getsockname(server.listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      pipe2(server.stop_pipe, O_CLOEXEC) != 0) {
    close_socket(server.listen_fd);
    close_socket(server.far_fd);
    return false;
  }
  server.port = ntohs(a.sin_port);
  // The thread keeps a pointer to `server`, so the fields it uses are set first and the object
  // must outlive it.
  server.thread = std::thread(serve, &server);
  return true;
}

TelnetServerLog telnet_server_log(TelnetTestServer& server) {
  std::lock_guard<std::mutex> g(server.lock);
  return server.log;
}

TelnetServerLog telnet_server_stop(TelnetTestServer& server) {
  if (server.thread.joinable()) {
    // Nobody reads this byte, so the pipe stays readable and ends the wait in serve() as well as
    // the loop in run().
    const char c = 0;
    if (write(server.stop_pipe[1], &c, 1) < 0) {
    }
    // The thread uses and closes these descriptors itself, so they may be touched here only after
    // the join. A later call skips this and returns the same log.
    server.thread.join();
  }
  for (int& fd : server.stop_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  close_socket(server.listen_fd);
  close_socket(server.far_fd);
  return telnet_server_log(server);
}

// A std::thread destroyed while still joinable would terminate the program.
TelnetTestServer::~TelnetTestServer() { telnet_server_stop(*this); }
