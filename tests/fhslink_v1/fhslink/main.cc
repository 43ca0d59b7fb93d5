// fhslink: moves one file each way at the same time over the line on its
// standard input and output, receiving into the -u folder, and logs each
// file to the file DSZLOG names. Both ends of a link run it.
//
// The environment may hold two limits (unset: none; anything but decimal
// digits is a usage error):
//   RELAYER_RECEIVE_LIMIT  the most bytes the partner's file may have: an
//                          offer of more is refused (E in the log, the
//                          partner told), while our own file still goes.
//   RELAYER_TIME_LIMIT     the seconds the whole run may last; then it ends
//                          as if the line were lost, and what was not
//                          finished failed (the partial file removed).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fhslink/line_loop.h"
#include "fhslink/names.h"
#include "fhslink/options.h"
#include "fhslink/session.h"

namespace {

constexpr char kReceiveLimitVariable[] = "RELAYER_RECEIVE_LIMIT";
constexpr char kTimeLimitVariable[] = "RELAYER_TIME_LIMIT";

void on_signal(int) { line_interrupted = 1; }

void handle_signals() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: the wait returns and sees the flag
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void usage(const std::string& error) {
  std::string text = "fhslink: " + error +
                     "\nusage: fhslink -P<port> [-HC -HR] -u<folder> [-e<speed>] [-!] [<file>]\n"
                     "  the line is standard input and output; DSZLOG names the log;\n"
                     "  RELAYER_RECEIVE_LIMIT (bytes) and RELAYER_TIME_LIMIT (seconds) bound the run\n";
  ssize_t ignored = write(2, text.data(), text.size());
  (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (o.error.empty()) read_limits(o, std::getenv(kReceiveLimitVariable), std::getenv(kTimeLimitVariable));
  if (!o.error.empty()) {
    usage(o.error);
    return 2;
  }
  SessionConfig cfg;
  cfg.send_path = o.send_path;
  cfg.receive_dir = o.receive_dir;
  cfg.line_bps = o.speed;
  cfg.receive_limit = o.receive_limit;
  cfg.time_limit = o.time_limit;
  if (const char* log = std::getenv("DSZLOG")) cfg.log_path = host_form(log);
  handle_signals();
  Session s;
  session_begin(s, cfg, line_clock());
  return run_on_line(s, 0, 1);
}
