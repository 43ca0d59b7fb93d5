/*
 * Serves a telnet connection as a line by passing each operation on to an Endpoint. The endpoint
 * is absent after DTR low, and stays so if the new connection fails, so the operations check for
 * it first and otherwise act like a closed connection.
 */
#include "line/line_telnet.h"

#include <cerrno>
#include <memory>
#include <string>

#include "line/endpoint.h"

namespace {

struct TelnetLine {
  std::string address;  // "telnet:HOST:PORT"
  std::unique_ptr<Endpoint> endpoint;
  bool hung_up = false;  // by DTR low
};

TelnetLine& as_telnet(void* line) { return *static_cast<TelnetLine*>(line); }

// The prefix is put back because endpoint_open takes the full address, which is also kept for
// connecting again. Its failure text goes straight into the caller's `error`.
void* telnet_open(const char* rest, bool, std::string& error) {
  std::unique_ptr<TelnetLine> t(new TelnetLine);
  t->address = std::string("telnet:") + rest;
  int err = 0;
  t->endpoint = endpoint_open(t->address, err, error);
  if (!t->endpoint) return nullptr;
  return t.release();
}

ssize_t telnet_read(void* line, uint8_t* p, size_t n) {
  TelnetLine& t = as_telnet(line);
  // 0 is what a read gives at the end of a stream, so a hung-up line looks ended and not merely
  // idle.
  if (!t.endpoint) return 0;
  return endpoint_read(*t.endpoint, p, n);
}

ssize_t telnet_write(void* line, const uint8_t* p, size_t n) {
  TelnetLine& t = as_telnet(line);
  if (!t.endpoint) {
    // The errno of a write to a closed connection, unlike EAGAIN, which would invite another try.
    errno = EPIPE;
    return -1;
  }
  return endpoint_write(*t.endpoint, p, n);
}

size_t telnet_unsent(void* line) {
  TelnetLine& t = as_telnet(line);
  return t.endpoint ? endpoint_unsent(*t.endpoint) : 0;
}

LineFacts telnet_facts(void* line) {
  TelnetLine& t = as_telnet(line);
  LineFacts f;
  f.in_fd = f.out_fd = t.endpoint ? endpoint_fd(*t.endpoint) : -1;
  f.early_input = true;
  return f;
}

uint8_t telnet_modem_status(void* line, bool) {
  TelnetLine& t = as_telnet(line);
  return t.endpoint && endpoint_connected(*t.endpoint) ? static_cast<uint8_t>(LINE_CARRIER) : 0;
}

LineDtrEffect telnet_dtr(void* line, bool on, bool) {
  TelnetLine& t = as_telnet(line);
  if (!on) {
    line_flush();
    if (!t.endpoint) return LINE_DTR_HUNG_UP;
    endpoint_close(*t.endpoint);
    t.endpoint.reset();
    t.hung_up = true;
    return LINE_DTR_HUNG_UP;
  }
  // Only a drop that closed an endpoint leads to a new connection; raising DTR on a line that is
  // up leaves it alone. The result is LINE_DTR_FRESH even if connecting fails, and the missing
  // carrier then shows it.
  if (t.hung_up) {
    t.hung_up = false;
    int err = 0;
    std::string text;
    t.endpoint = endpoint_open(t.address, err, text);
  }
  return LINE_DTR_FRESH;
}

LineChildFds telnet_lend(void* line) {
  TelnetLine& t = as_telnet(line);
  return t.endpoint ? endpoint_lend(*t.endpoint) : LineChildFds{};
}

void telnet_take_back(void* line, std::vector<uint8_t>& input) {
  TelnetLine& t = as_telnet(line);
  if (t.endpoint) endpoint_take_back(*t.endpoint, input);
}

void telnet_close(void* line) {
  TelnetLine* t = static_cast<TelnetLine*>(line);
  if (t->endpoint) endpoint_close(*t->endpoint);
  delete t;
}

}  // namespace

// The initialisers go by position, so they must keep the order of the fields in LineKindOps.
constexpr LineKindOps telnet_line_kind = {"telnet:",     telnet_open,      telnet_read,         telnet_write,
                                          telnet_unsent, telnet_facts,     telnet_modem_status, telnet_dtr,
                                          telnet_lend,   telnet_take_back, telnet_close};
