/*
 * Turns the door's command line into a DoorOptions or one line of error text. parse_door_options
 * looks each option up in kOptions, which tells whether a value follows, and offers it to
 * take_flag, take_text and take_checked_value in turn. Rules between options wait for
 * combination_error after the last word, so --status-public may come before --status. Settings are
 * written as they are read, so a failure can leave the DoorOptions partly filled. The help texts
 * and the relayer's default PATH are made here too.
 */
#include "door/door_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "os/launcher.h"

#ifndef DOOR_TOOLS_FROM_BIN
#define DOOR_TOOLS_FROM_BIN "../libexec/relayer"
#endif

namespace {

// Seconds from `lowest` (0 allowed only when it is 0) up to a day.
bool read_seconds(const char* text, double lowest, double& out) {
  char* end = nullptr;
  errno = 0;
  double v = strtod(text, &end);
  // The test is !(v >= lowest) so that NaN, which strtod accepts, fails too; "inf" fails the upper
  // bound. errno catches a number beyond a double's range, and *end any text after it, as in "5s".
  if (errno || end == text || *end || !(v >= lowest) || v > 86400) return false;
  out = v;
  return true;
}

// Without `rest` the number must reach the end of the text; with it, what follows the number is
// handed back for the caller to check. `out` changes only on success, and errno catches a number
// too large for a long.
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

// The options, and whether each takes a value.
struct OptionForm {
  const char* name;
  bool value;
};
// A new option needs a row here and code that takes it, in a take_ function or the parser itself:
// with the row alone it is accepted and has no effect.
constexpr OptionForm kOptions[] = {
    {"--system", true},          {"--listen", true},      {"--inetd", false},
    {"--telnet", false},         {"--instances", true},   {"--login-timeout", true},
    {"--grace", true},           {"--call-limit", true},  {"--log", true},
    {"--console-dir", true},     {"--relayer", true},     {"--path", true},
    {"--max-connections", true}, {"--per-address", true}, {"--address-failures", true},
    {"--address-pause", true},   {"--new-links", false},  {"--status", true},
    {"--status-public", false},  {"--help", false},       {"--version", false},
};

// Compares the whole word, so "--telnt" and "--listen=h:1" are both unknown.
const OptionForm* form_of(const std::string& a) {
  for (const OptionForm& f : kOptions)
    if (a == f.name) return &f;
  return nullptr;
}

// The folder `dir` with its "." and ".." resolved, when it holds the
// transfer programs; empty otherwise.
std::string tools_at(const std::string& dir) {
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) return "";
  const std::string d = real;
  return access((d + "/FDSZ.EXE").c_str(), X_OK) == 0 ? d : "";
}

}  // namespace

const char* door_usage() {
  return "usage: relayer-door --system DIR (--listen HOST:PORT | --inetd) [--telnet]\n"
         "                    [--instances FIRST-LAST] [--login-timeout S] [--grace S] [--call-limit S]\n"
         "                    [--log FILE] [--console-dir DIR] [--relayer PATH] [--path DIRS]\n"
         "                    [--max-connections N] [--per-address N] [--address-failures N]\n"
         "                    [--address-pause S] [--new-links] [--status HOST:PORT [--status-public]]\n"
         "       relayer-door --help | --version\n";
}

// The numbers in brackets repeat the starting values in DoorOptions by hand, so a changed default
// has to be changed in both places.
const char* door_help() {
  return "relayer-door answers network calls and hands each identified caller to relayer.\n"
         "\n"
         "  --system DIR           the system's folder (with CONFIG.DAT); the relayer runs there\n"
         "  --listen HOST:PORT     listen there (0.0.0.0:2323, [::]:2323, 127.0.0.1:0)\n"
         "  --inetd                serve the one connection on descriptor 0 and end\n"
         "                         (without either: the sockets systemd passes)\n"
         "  --telnet               the connections speak telnet\n"
         "  --instances FIRST-LAST instance numbers the calls use (1-8)\n"
         "  --login-timeout S      seconds to the identification (30)\n"
         "  --grace S              seconds running calls get after SIGTERM (60; 0: none)\n"
         "  --call-limit S         seconds a connection may last (3600)\n"
         "  --log FILE             append the log lines there too (reopened on SIGHUP)\n"
         "  --console-dir DIR      keep each relayer's console in a file there\n"
         "  --relayer PATH         the relayer to start (the one beside relayer-door)\n"
         "  --path DIRS            the relayer's PATH (the transfer programs' folder,\n"
         "                         then /usr/local/bin:/usr/bin:/bin)\n"
         "  --max-connections N    connections open at once (256)\n"
         "  --per-address N        connections open at once from one address (4)\n"
         "  --address-failures N   failed identifications in a row that pause an address (5; 0: never)\n"
         "  --address-pause S      seconds such an address is paused (600)\n"
         "  --new-links            a caller whose CALLOUT.NET entry has no password may agree one\n"
         "  --status HOST:PORT     serve the status page there (a loopback address: 127.0.0.1:8023)\n"
         "  --status-public        let --status name an address that is not a loopback one\n"
         "  --help, --version\n"
         "\n"
         "See relayer-door(8).\n";
}

// Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:2323" gives "::1"
// and "2323". `host` and `port` may be written even when the result is false.
bool split_host_port(const std::string& text, std::string& host, std::string& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // At most five digits get as far as atoi, so it cannot overflow; "70000" has five and fails the
  // range, while port 0 is allowed.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || atoi(port.c_str()) > 65535)
    return false;
  // A bracket still here had no partner, as in "[::1:23"; "[]:23" ends as an empty host.
  return !host.empty() && host.find_first_of("[]") == std::string::npos;
}

std::string door_default_path() {
  const std::string bin = own_program_dir();
  // The folder names are appended with no slash between, so own_program_dir() has to end in one.
  // The build tree's place is tried first; when neither place holds the programs, PATH is the
  // system folders alone.
  std::string tools = tools_at(bin + "tools");
  if (tools.empty()) tools = tools_at(bin + DOOR_TOOLS_FROM_BIN);
  const std::string system = "/usr/local/bin:/usr/bin:/bin";
  return tools.empty() ? system : tools + ":" + system;
}

namespace {

// A flag option: true when `a` is one (and it is set).
bool take_flag(const std::string& a, DoorOptions& o) {
  bool* flag = a == "--telnet"          ? &o.telnet
               : a == "--inetd"         ? &o.inetd
               : a == "--new-links"     ? &o.new_links
               : a == "--status-public" ? &o.status_public
                                        : nullptr;
  if (flag) *flag = true;
  return flag != nullptr;
}

// An option whose value is taken as it is: true when `a` is one.
bool take_text(const std::string& a, const char* v, DoorOptions& o) {
  // Values are not checked here, and an empty one is stored too: --system "" is then refused by
  // combination_error as if the option were absent.
  std::string* text = a == "--system"        ? &o.system_dir
                      : a == "--log"         ? &o.log_file
                      : a == "--console-dir" ? &o.console_dir
                      : a == "--relayer"     ? &o.relayer
                      : a == "--path"        ? &o.path
                                             : nullptr;
  if (text) *text = v;
  return text != nullptr;
}

// An option whose value is an address or a number: what is wrong with it,
// empty when it is taken.
std::string take_checked_value(const std::string& a, const char* v, DoorOptions& o) {
  const std::string shown = a + " " + v;
  if (a == "--status" || a == "--listen") {
    std::string host, port;
    if (!split_host_port(v, host, port)) return shown + ": not HOST:PORT";
    (a == "--status" ? o.status : o.listen) = v;
  } else if (a == "--instances") {
    const char* rest = nullptr;
    // The first number stops at the dash and becomes the lower bound of the second: "5-2" reads 5,
    // then 2 fails as less than 5, while "5-5" gives a single instance.
    if (!read_int(v, 1, 999, o.first_instance, &rest) || *rest != '-' ||
        !read_int(rest + 1, o.first_instance, 999, o.last_instance))
      return shown + ": not FIRST-LAST within 1-999";
  } else if (a == "--login-timeout" || a == "--call-limit" || a == "--address-pause") {
    double& target = a == "--call-limit" ? o.call_limit : a == "--address-pause" ? o.address_pause : o.login_timeout;
    // A lowest value just above zero refuses 0 and still takes 0.5; --grace passes 0 instead,
    // because no grace is a valid choice.
    if (!read_seconds(v, 1e-9, target)) return shown + ": not a number of seconds";
  } else if (a == "--grace") {
    if (!read_seconds(v, 0, o.grace)) return shown + ": not a number of seconds";
  } else if (a == "--max-connections" || a == "--per-address") {
    int& target = a == "--per-address" ? o.per_address : o.max_connections;
    if (!read_int(v, 1, 100000, target)) return shown + ": not a number from 1 to 100000";
  } else if (a == "--address-failures") {
    if (!read_int(v, 0, 100000, o.address_failures)) return shown + ": not a number from 0 to 100000";
  }
  return "";
}

// What is wrong with the options taken together; empty when nothing.
std::string combination_error(const DoorOptions& o, bool sockets_passed) {
  // The first broken rule is the one reported, so the order picks the message: an empty command
  // line is told of the folder, not of --listen.
  if (o.system_dir.empty()) return "--system DIR is needed";
  if (o.inetd && !o.listen.empty()) return "either --listen HOST:PORT or --inetd";
  if (!o.inetd && o.listen.empty() && !sockets_passed) return "either --listen HOST:PORT or --inetd";
  if (!o.listen.empty() && sockets_passed) return "--listen: systemd passed the sockets to serve";
  if (o.status_public && o.status.empty()) return "--status-public: needs --status HOST:PORT";
  if (!o.status.empty() && o.inetd) return "--status: not with --inetd, whose door ends after its one call";
  return "";
}

}  // namespace

bool parse_door_options(int argc, char** argv, DoorOptions& o, std::string& error, bool sockets_passed) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const OptionForm* form = form_of(a);
    if (!form) {
      error = a + ": unknown option";
      return false;
    }
    // Returns before combination_error, so --version needs no --system; a wrong option earlier on
    // the line has already failed.
    if (a == "--help" || a == "--version") {
      (a == "--help" ? o.help : o.version) = true;
      return true;
    }
    if (form->value && i + 1 >= argc) {
      error = a + ": needs a value";
      return false;
    }
    // The next word is the value whatever it looks like: "--system --inetd" makes "--inetd" the
    // folder. Moving `i` on keeps the loop from reading it as an option.
    const char* v = form->value ? argv[++i] : "";
    if (take_flag(a, o) || take_text(a, v, o)) continue;
    const std::string wrong = take_checked_value(a, v, o);
    if (!wrong.empty()) {
      error = wrong;
      return false;
    }
  }
  const std::string wrong = combination_error(o, sockets_passed);
  if (wrong.empty()) return true;
  error = wrong;
  return false;
}
