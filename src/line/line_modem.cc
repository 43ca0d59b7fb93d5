#include "line/line_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "line/endpoint.h"
#include "line/hayes_command.h"
#include "line/phone_book.h"
#include "os/console.h"
#include "os/os_clock.h"

namespace {

// What either side may have waiting before the modem stops reading from the
// other (it then waits for room rather than losing bytes).
constexpr size_t kRoom = 64 * 1024;
constexpr size_t kChunk = 16 * 1024;
// How long a lowered DTR waits for the modem to have ended the call.
constexpr double kDtrAckSeconds = 3.0;
constexpr uint32_t kRateMin = 300, kRateMax = 999999;

// One dial: the connection is opened in a thread of its own, so that the
// modem goes on answering (and can give the dial up) while it connects.
struct DialSlot {
  std::mutex lock;
  int event_fd = -1;
  std::string address;
  double seconds = kEndpointConnectSeconds;  // for the connection to be made
  bool abandoned = false;
  std::unique_ptr<Endpoint> endpoint;
  int error = 0;
  std::string text;
  ~DialSlot() {
    if (endpoint) endpoint_close(*endpoint);
    if (event_fd >= 0) close(event_fd);
  }
};

void dial_worker(std::shared_ptr<DialSlot> slot) {
  int error = 0;
  std::string text;
  std::unique_ptr<Endpoint> e = endpoint_open(slot->address, error, text, slot->seconds);
  std::lock_guard<std::mutex> g(slot->lock);
  slot->error = error;
  slot->text = text;
  if (slot->abandoned) {
    if (e) endpoint_close(*e);
  } else {
    slot->endpoint = std::move(e);
  }
  uint64_t one = 1;
  if (write(slot->event_fd, &one, sizeof one) < 0) {
    // An eventfd counter cannot overflow from one write.
  }
}

struct ModemLine {
  std::string book;
  uint32_t rate = kHayesDefaultRate;
  int near_fd = -1;  // the line's end
  int far_fd = -1;   // the modem's end
  int ctl[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> carrier{false};
  std::mutex lock;
  std::condition_variable changed;
  int dtr_acks = 0;     // under `lock`
  std::string message;  // under `lock`: console text for the program's thread

  // The modem thread's own.
  HayesModemState state;
  std::unique_ptr<Endpoint> endpoint;
  std::shared_ptr<DialSlot> dial;
  double dial_deadline = 0;
  std::string dialed;
  std::string to_near, to_far;
};

ModemLine& as_modem(void* line) { return *static_cast<ModemLine*>(line); }

void say_later(ModemLine& m, const std::string& text) {
  std::lock_guard<std::mutex> g(m.lock);
  m.message += text + "\n";
}

// Printed in the program's thread, before the answer the text belongs to is read.
void print_message(ModemLine& m) {
  std::string text;
  {
    std::lock_guard<std::mutex> g(m.lock);
    text.swap(m.message);
  }
  if (!text.empty()) con_puts(text.c_str());
}

void hang_up(ModemLine& m) {
  if (m.endpoint) endpoint_close(*m.endpoint);
  m.endpoint.reset();
  m.to_far.clear();
}

void abandon_dial(ModemLine& m) {
  if (!m.dial) return;
  std::lock_guard<std::mutex> g(m.dial->lock);
  m.dial->abandoned = true;
  m.dial.reset();
}

void apply(ModemLine& m, const HayesOutput& out, double now);

void answer(ModemLine& m, HayesCallOutcome outcome, double now) {
  HayesOutput out;
  hayes_call_result(m.state, outcome, &out);
  apply(m, out, now);
}

void start_dial(ModemLine& m, const std::string& number, double now) {
  abandon_dial(m);
  std::string address, message;
  if (!phone_book_dial(m.book, number, &address, &message)) {
    say_later(m, message);
    answer(m, CALL_FAILED, now);
    return;
  }
  std::shared_ptr<DialSlot> slot = std::make_shared<DialSlot>();
  slot->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  slot->address = address;
  slot->seconds = std::max<int>(1, m.state.s[7]);
  if (slot->event_fd < 0) {
    say_later(m, "Dialing " + number + " (" + address + "): no event descriptor.");
    answer(m, CALL_FAILED, now);
    return;
  }
  try {
    std::thread(dial_worker, slot).detach();
  } catch (...) {
    say_later(m, "Dialing " + number + " (" + address + "): no thread to connect in.");
    answer(m, CALL_FAILED, now);
    return;
  }
  m.dial = slot;
  m.dialed = number;
  // The connection is given S7 seconds; this is only a bound should the
  // opening (the telnet negotiation after it) not come back.
  m.dial_deadline = now + slot->seconds + kTelnetSettleSeconds + 1;
}

void dial_done(ModemLine& m, double now) {
  std::shared_ptr<DialSlot> slot = m.dial;
  m.dial.reset();
  std::unique_lock<std::mutex> g(slot->lock);
  if (slot->endpoint) {
    m.endpoint = std::move(slot->endpoint);
    g.unlock();
    answer(m, CALL_CONNECTED, now);
    return;
  }
  const int error = slot->error;
  say_later(m, "Dialing " + m.dialed + " (" + slot->address + "): " + slot->text + ".");
  g.unlock();
  answer(m, error == ECONNREFUSED ? CALL_REFUSED : error == ETIMEDOUT ? CALL_TIMED_OUT : CALL_FAILED, now);
}

void apply(ModemLine& m, const HayesOutput& out, double now) {
  m.to_near += out.to_program;
  if (m.endpoint) m.to_far += out.to_far;  // with no call, data goes nowhere
  for (const HayesAction& a : out.actions) {
    if (a.kind == HAYES_DIAL)
      start_dial(m, a.number, now);
    else if (a.kind == HAYES_ABORT_DIAL)
      abandon_dial(m);
    else
      hang_up(m);
  }
  m.carrier = hayes_in_call(m.state) && m.endpoint;
}

void far_closed(ModemLine& m, double now) {
  hang_up(m);
  HayesOutput out;
  hayes_far_closed(m.state, &out);
  apply(m, out, now);
}

// Moves what waits for either side on; false when the line's end is gone.
bool flush(ModemLine& m, double now) {
  while (!m.to_near.empty()) {
    ssize_t w = send(m.far_fd, m.to_near.data(), m.to_near.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      m.to_near.erase(0, static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (m.endpoint && (!m.to_far.empty() || endpoint_unsent(*m.endpoint) > 0)) {
    ssize_t w = endpoint_write(*m.endpoint, reinterpret_cast<const uint8_t*>(m.to_far.data()), m.to_far.size());
    if (w > 0)
      m.to_far.erase(0, static_cast<size_t>(w));
    else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      far_closed(m, now);
  }
  return true;
}

void from_far(ModemLine& m, double now) {
  uint8_t buf[kChunk];
  while (m.endpoint && m.to_near.size() < kRoom) {
    ssize_t r = endpoint_read(*m.endpoint, buf, sizeof buf);
    if (r > 0) {
      m.to_near.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    far_closed(m, now);
  }
}

// The modem's timers (S-registers, the escape guard) and the bound on a dial.
void keep_time(ModemLine& m, double now) {
  HayesOutput out;
  hayes_timer(m.state, now, &out);
  apply(m, out, now);
  if (m.dial && now >= m.dial_deadline) {
    say_later(m, "Dialing " + m.dialed + " (" + m.dial->address + "): no answer.");
    abandon_dial(m);
    answer(m, CALL_TIMED_OUT, now);
  }
}

// What the modem thread waits on: the control pipe, the line's end, the call
// and the dial when there are any.
struct ModemWait {
  struct pollfd p[4];
  int n = 0;
  int far_slot = -1;   // the call's connection
  int dial_slot = -1;  // the dial's event
  int timeout_ms = -1;
};

ModemWait what_to_wait_for(ModemLine& m, double now) {
  ModemWait w;
  const bool online = m.state.mode == HAYES_ONLINE;
  w.p[w.n++] = {m.ctl[0], POLLIN, 0};
  w.p[w.n++] = {
      m.far_fd,
      static_cast<short>(((!online || m.to_far.size() < kRoom) ? POLLIN : 0) | (m.to_near.empty() ? 0 : POLLOUT)), 0};
  if (m.endpoint) {
    const bool want_out = !m.to_far.empty() || endpoint_unsent(*m.endpoint) > 0;
    // While the modem takes commands the far side's data waits in the
    // socket, but its leaving still ends the call.
    const short in = online ? (m.to_near.size() < kRoom ? POLLIN : 0) : POLLRDHUP;
    const short ev = static_cast<short>(in | (want_out ? POLLOUT : 0));
    if (ev && endpoint_fd(*m.endpoint) >= 0) {
      w.far_slot = w.n;
      w.p[w.n++] = {endpoint_fd(*m.endpoint), ev, 0};
    }
  }
  if (m.dial) {
    w.dial_slot = w.n;
    w.p[w.n++] = {m.dial->event_fd, POLLIN, 0};
  }
  double wake = hayes_next_timer(m.state);
  if (m.dial) wake = std::min(wake, m.dial_deadline);
  if (wake < 1e299) w.timeout_ms = static_cast<int>(std::max(0.0, wake - now) * 1000) + 1;
  return w;
}

// The program's thread asks for DTR low ('D', acknowledged) or the end
// ('Q'); false when the thread is to end.
bool take_control(ModemLine& m, double now) {
  char c[16];
  ssize_t r = read(m.ctl[0], c, sizeof c);
  bool quit = r <= 0 && errno != EAGAIN && errno != EINTR;
  for (ssize_t i = 0; i < r; ++i) {
    if (c[i] == 'Q') quit = true;
    if (c[i] != 'D') continue;
    HayesOutput low;
    hayes_dtr_low(m.state, &low);
    apply(m, low, now);
    std::lock_guard<std::mutex> g(m.lock);
    m.dtr_acks++;
    m.changed.notify_all();
  }
  return !quit;
}

// What the program sent the modem (commands, or data for the call); false
// when the line's end is gone.
bool take_from_program(ModemLine& m, double now) {
  char buf[kChunk];
  ssize_t r = recv(m.far_fd, buf, sizeof buf, MSG_DONTWAIT);
  if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
  if (r > 0) {
    HayesOutput mine;
    hayes_from_program(m.state, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(r), now, &mine);
    apply(m, mine, now);
  }
  return true;
}

// The modem thread: until the line is closed (a byte on `ctl`) or its end is gone.
void run_modem(ModemLine& m) {
  hayes_reset(m.state);
  m.state.connect_rate = m.rate;
  for (;;) {
    double now = os_monotonic();
    keep_time(m, now);
    if (!flush(m, now)) break;
    ModemWait w = what_to_wait_for(m, now);
    if (poll(w.p, static_cast<nfds_t>(w.n), w.timeout_ms) < 0 && errno != EINTR) break;
    now = os_monotonic();
    if (w.p[0].revents && !take_control(m, now)) break;
    if ((w.p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !take_from_program(m, now)) break;
    if (w.far_slot >= 0 && m.endpoint) {
      if (w.p[w.far_slot].revents & (POLLIN | POLLHUP | POLLERR))
        from_far(m, now);
      else if (w.p[w.far_slot].revents & POLLRDHUP)
        far_closed(m, now);
    }
    if (w.dial_slot >= 0 && m.dial && w.p[w.dial_slot].revents) dial_done(m, now);
  }
  abandon_dial(m);
  hang_up(m);
  m.carrier = false;
  shutdown(m.far_fd, SHUT_RDWR);
}

void stop_modem(ModemLine* m) {
  if (m->thread.joinable()) {
    if (write(m->ctl[1], "Q", 1) < 0) {
      // The pipe holds far more than the few bytes ever written to it.
    }
    m->thread.join();
  }
  for (int fd : {m->near_fd, m->far_fd, m->ctl[0], m->ctl[1]})
    if (fd >= 0) close(fd);
  delete m;
}

void* modem_open(const char* rest, bool, std::string& error) {
  std::unique_ptr<ModemLine> m(new ModemLine);
  if (!modem_line_name(rest, &m->book, &m->rate)) {
    error = "not a phone book with an optional rate (modem:PHONEBOOK or modem:PHONEBOOK,RATE)";
    return nullptr;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = strerror(errno);
    return nullptr;
  }
  // The near end stays blocking for an external program; the driver's
  // reads and writes on it never wait.
  m->near_fd = pair[0];
  m->far_fd = pair[1];
  if (pipe2(m->ctl, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = strerror(errno);
    stop_modem(m.release());
    return nullptr;
  }
  fcntl(m->far_fd, F_SETFL, fcntl(m->far_fd, F_GETFL) | O_NONBLOCK);
  ModemLine* line = m.release();
  try {
    line->thread = std::thread(run_modem, std::ref(*line));
  } catch (...) {
    error = "no thread for the modem";
    stop_modem(line);
    return nullptr;
  }
  return line;
}

ssize_t modem_read(void* line, uint8_t* p, size_t n) {
  ModemLine& m = as_modem(line);
  print_message(m);
  for (;;) {
    ssize_t r = recv(m.near_fd, p, n, MSG_DONTWAIT);
    if (r >= 0 || errno != EINTR) return r;
  }
}

ssize_t modem_write(void* line, const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  ModemLine& m = as_modem(line);
  for (;;) {
    ssize_t w = send(m.near_fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0 || errno != EINTR) return w;
  }
}

size_t modem_unsent(void*) { return 0; }

LineFacts modem_facts(void* line) {
  LineFacts f;
  f.in_fd = f.out_fd = as_modem(line).near_fd;
  f.early_input = true;
  return f;
}

uint8_t modem_status(void* line, bool) {
  ModemLine& m = as_modem(line);
  print_message(m);
  return m.carrier ? static_cast<uint8_t>(LINE_CARRIER) : 0;
}

LineDtrEffect modem_dtr(void* line, bool on, bool) {
  if (on) return LINE_DTR_FRESH;  // the modem takes commands either way
  line_flush();
  ModemLine& m = as_modem(line);
  std::unique_lock<std::mutex> g(m.lock);
  const int before = m.dtr_acks;
  if (write(m.ctl[1], "D", 1) < 0) return LINE_DTR_HUNG_UP;
  m.changed.wait_for(g, std::chrono::duration<double>(kDtrAckSeconds), [&] { return m.dtr_acks != before; });
  return LINE_DTR_HUNG_UP;
}

LineChildFds modem_lend(void* line) {
  LineChildFds fds;
  fds.in_fd = fds.out_fd = as_modem(line).near_fd;
  return fds;
}

// The program read and wrote the socket pair itself: nothing is held here.
void modem_take_back(void*, std::vector<uint8_t>&) {}

void modem_close(void* line) { stop_modem(static_cast<ModemLine*>(line)); }

}  // namespace

constexpr LineKindOps modem_line_kind = {"modem:",     modem_open,      modem_read,   modem_write,
                                         modem_unsent, modem_facts,     modem_status, modem_dtr,
                                         modem_lend,   modem_take_back, modem_close};

int modem_line_name(const std::string& rest, std::string* book, uint32_t* rate) {
  *book = rest;
  *rate = kHayesDefaultRate;
  const size_t comma = rest.rfind(',');
  if (comma != std::string::npos && comma + 1 < rest.size() &&
      rest.find_first_not_of("0123456789", comma + 1) == std::string::npos) {
    const std::string digits = rest.substr(comma + 1);
    if (digits.size() > 6) return 0;
    const uint32_t value = static_cast<uint32_t>(std::stoul(digits));
    if (value < kRateMin || value > kRateMax) return 0;
    *rate = value;
    *book = rest.substr(0, comma);
  }
  return book->empty() ? 0 : 1;
}
