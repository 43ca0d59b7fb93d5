#include "door/door_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool read_seconds(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  double v = strtod(text, &end);
  if (errno || end == text || *end || !(v > 0) || v > 86400) return false;
  out = v;
  return true;
}

bool read_int(const char* text, long lo, long hi, int& out, const char** rest = nullptr) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || end == text || v < lo || v > hi) return false;
  if (rest)
    *rest = end;
  else if (*end)
    return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

const char* door_usage() {
  return "usage: relayer-door --system DIR (--listen HOST:PORT | --inetd) [--telnet]\n"
         "                    [--instances FIRST-LAST] [--login-timeout S] [--grace S] [--call-limit S]\n"
         "                    [--log FILE] [--relayer PATH] [--path DIRS] [--max-connections N]\n";
}

bool split_host_port(const std::string& text, std::string& host, std::string& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || atoi(port.c_str()) > 65535)
    return false;
  return !host.empty() && host.find_first_of("[]") == std::string::npos;
}

bool parse_door_options(int argc, char** argv, DoorOptions& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool flag = a == "--telnet" || a == "--inetd";
    if (!flag && i + 1 >= argc) {
      error = a + ": needs a value";
      return false;
    }
    const char* v = flag ? "" : argv[i + 1];
    if (!flag) ++i;
    if (a == "--telnet") {
      o.telnet = true;
    } else if (a == "--inetd") {
      o.inetd = true;
    } else if (a == "--listen") {
      std::string host, port;
      if (!split_host_port(v, host, port)) {
        error = std::string("--listen ") + v + ": not HOST:PORT";
        return false;
      }
      o.listen = v;
    } else if (a == "--system") {
      o.system_dir = v;
    } else if (a == "--instances") {
      const char* rest = nullptr;
      if (!read_int(v, 1, 999, o.first_instance, &rest) || *rest != '-' ||
          !read_int(rest + 1, o.first_instance, 999, o.last_instance)) {
        error = std::string("--instances ") + v + ": not FIRST-LAST within 1-999";
        return false;
      }
    } else if (a == "--login-timeout" || a == "--grace" || a == "--call-limit") {
      double& target = a == "--grace" ? o.grace : a == "--call-limit" ? o.call_limit : o.login_timeout;
      if (!read_seconds(v, target)) {
        error = a + " " + v + ": not a number of seconds";
        return false;
      }
    } else if (a == "--log") {
      o.log_file = v;
    } else if (a == "--relayer") {
      o.relayer = v;
    } else if (a == "--path") {
      o.path = v;
    } else if (a == "--max-connections") {
      if (!read_int(v, 1, 100000, o.max_connections)) {
        error = std::string("--max-connections ") + v + ": not a number from 1 to 100000";
        return false;
      }
    } else {
      error = a + ": unknown option";
      return false;
    }
  }
  if (o.system_dir.empty()) {
    error = "--system DIR is needed";
    return false;
  }
  if (o.inetd == !o.listen.empty()) {
    error = "either --listen HOST:PORT or --inetd";
    return false;
  }
  return true;
}
