// fhslink on the lab line: throughput of each direction while both files move
// at once, and of one direction alone next to lrzsz's ZMODEM (sz/rz) on the
// same line in the same run, as a share of the line's limit (rate/10 bytes
// per second). Run by hand:
//
//   fhslink_bench [--size BYTES] [--rates 38400,115200] [--delays 0,0.02]
//
// Each direction needs 95 % of the limit with the other running, and one
// direction alone at least what sz/rz reach.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lab/line_pump.h"
#include "lab/process.h"
#include "lab/system_tree.h"
#include "os/os_clock.h"

namespace {

struct Config {
  size_t size = 1 << 20;
  std::vector<uint32_t> rates = {38400, 115200};
  std::vector<double> delays = {0, 0.02};
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(gen());
  return out;
}

bool file_size_is(const std::string& path, size_t size) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && size_t(st.st_size) == size;
}

// Two programs joined by a lab line; each gets its end as stdin and stdout.
struct Pair {
  LinePump pump;
  int pid[2] = {-1, -1};
  int capture[2] = {-1, -1};
};

bool start_pair(Pair& p, const PumpSettings& s, const ChildSpec& a, const ChildSpec& b) {
  int sa[2], sb[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sa) != 0) return false;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sb) != 0) return false;
  if (!pump_start(p.pump, sa[1], sb[1], s)) return false;
  ChildSpec launches[2] = {a, b};
  int ends[2] = {sa[0], sb[0]};
  for (int i = 0; i < 2; ++i) {
    launches[i].stdin_fd = launches[i].stdout_fd = ends[i];
    p.pid[i] = start_child(launches[i], &p.capture[i]);
    close(ends[i]);
  }
  return p.pid[0] > 0 && p.pid[1] > 0;
}

// Waits until each expected file is whole (or a program ended without it)
// and returns the seconds from `t0` at which each was.
std::vector<double> watch_files(Pair& p, const std::vector<std::string>& files, size_t size, double t0,
                                double timeout) {
  std::vector<double> done(files.size(), -1);
  for (;;) {
    bool all = true;
    for (size_t i = 0; i < files.size(); ++i) {
      if (done[i] < 0 && file_size_is(files[i], size)) done[i] = os_monotonic() - t0;
      all = all && done[i] >= 0;
    }
    if (all || os_monotonic() - t0 > timeout) break;
    bool running = false;
    for (int pid : p.pid) running = running || waitpid(pid, nullptr, WNOHANG) == 0;
    if (!running) break;
    os_sleep(0.01);
  }
  return done;
}

// Waits for both programs; the seconds at which each ended.
std::vector<double> finish_pair(Pair& p, double t0, double timeout) {
  std::vector<double> ended(2, -1);
  for (int i = 0; i < 2; ++i) {
    ChildResult r = wait_child(p.pid[i], p.capture[i], std::max(1.0, timeout - (os_monotonic() - t0)));
    if (r.exit_code == 0) ended[i] = os_monotonic() - t0;
    if (r.exit_code != 0) fprintf(stderr, "  (program %d: exit %d)\n%s", i, r.exit_code, r.output.c_str());
  }
  pump_stop(p.pump);
  return ended;
}

ChildSpec fhslink_spec(const std::string& dir, const std::string& send, uint32_t rate, bool calling) {
  ChildSpec c;
  c.argv = {FHSLINK_BIN, "-P1", "-HC", "-HR", "-u" + dir + "in", "-e" + std::to_string(rate)};
  if (calling) c.argv.push_back("-!");
  c.argv.push_back(send);
  c.cwd = dir;
  c.env = {{"DSZLOG", dir + "log"}};
  return c;
}

struct Setup {
  std::string root, a, b;
};

Setup fresh_dirs(const Config& cfg, bool a_sends, bool b_sends) {
  Setup s;
  s.root = make_temp_dir("fhslink-bench");
  s.a = s.root + "a/";
  s.b = s.root + "b/";
  make_dirs(s.a + "in");
  make_dirs(s.b + "in");
  if (a_sends) write_file(s.a + "fromA", random_bytes(cfg.size, 1));
  if (b_sends) write_file(s.b + "fromB", random_bytes(cfg.size, 2));
  return s;
}

PumpSettings line(uint32_t rate, double delay) {
  PumpSettings s;
  s.bit_rate = rate;
  s.delay = delay;
  return s;
}

double share(const Config& cfg, uint32_t rate, double seconds) {
  return seconds > 0 ? 100.0 * double(cfg.size) / seconds / (rate / 10.0) : 0;
}

// Both ways at once: the share each direction reached.
std::pair<double, double> both_ways(const Config& cfg, uint32_t rate, double delay) {
  Setup d = fresh_dirs(cfg, true, true);
  Pair p;
  double t0 = os_monotonic();
  double timeout = 3.0 * cfg.size / (rate / 10.0) + 60;
  if (!start_pair(p, line(rate, delay), fhslink_spec(d.a, d.a + "fromA", rate, true),
                  fhslink_spec(d.b, d.b + "fromB", rate, false)))
    return {0, 0};
  std::vector<double> done = watch_files(p, {d.b + "in/fromA", d.a + "in/fromB"}, cfg.size, t0, timeout);
  std::vector<double> ended = finish_pair(p, t0, timeout);
  remove_tree(d.root);
  if (ended[0] < 0 || ended[1] < 0) return {0, 0};
  return {share(cfg, rate, done[0]), share(cfg, rate, done[1])};
}

// One way: fhslink, or sz/rz; measured to the end of the receiving program.
double one_way(const Config& cfg, uint32_t rate, double delay, bool zmodem) {
  Setup d = fresh_dirs(cfg, true, false);
  ChildSpec a, b;
  if (zmodem) {
    a.argv = {"/usr/bin/sz", "-q", "-b", "-8", d.a + "fromA"};
    a.cwd = d.a;
    b.argv = {"/usr/bin/rz", "-q", "-b", "-y"};
    b.cwd = d.b + "in";
  } else {
    a = fhslink_spec(d.a, d.a + "fromA", rate, true);
    b = fhslink_spec(d.b, "", rate, false);
  }
  Pair p;
  double t0 = os_monotonic();
  double timeout = 3.0 * cfg.size / (rate / 10.0) + 60;
  if (!start_pair(p, line(rate, delay), a, b)) return 0;
  std::vector<double> ended = finish_pair(p, t0, timeout);
  bool ok = file_size_is(d.b + "in/fromA", cfg.size) && read_file(d.b + "in/fromA") == read_file(d.a + "fromA");
  remove_tree(d.root);
  return ok && ended[1] > 0 ? share(cfg, rate, ended[1]) : 0;
}

template <typename T>
std::vector<T> parse_list(const char* text) {
  std::vector<T> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    out.push_back(T(strtod(p, &end)));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--size") cfg.size = size_t(strtoul(argv[i + 1], nullptr, 10));
    if (opt == "--rates") cfg.rates = parse_list<uint32_t>(argv[i + 1]);
    if (opt == "--delays") cfg.delays = parse_list<double>(argv[i + 1]);
  }
  bool have_lrzsz = access("/usr/bin/sz", X_OK) == 0 && access("/usr/bin/rz", X_OK) == 0;
  printf("fhslink on the lab line, %zu bytes each way; figures are %% of rate/10 bytes/s\n", cfg.size);
  printf("%8s %7s | %9s %9s | %9s %9s | %s\n", "bit/s", "delay", "A->B both", "B->A both", "fhs alone", "sz alone",
         "verdict");
  bool all_ok = true;
  for (uint32_t rate : cfg.rates) {
    for (double delay : cfg.delays) {
      auto [ab, ba] = both_ways(cfg, rate, delay);
      double alone = one_way(cfg, rate, delay, false);
      double sz = have_lrzsz ? one_way(cfg, rate, delay, true) : -1;
      bool ok = ab >= 95 && ba >= 95 && (sz < 0 || alone >= sz);
      all_ok = all_ok && ok;
      char sz_text[16];
      if (sz < 0)
        snprintf(sz_text, sizeof sz_text, "%9s", "no lrzsz");
      else
        snprintf(sz_text, sizeof sz_text, "%8.1f%%", sz);
      printf("%8u %5.0fms | %8.1f%% %8.1f%% | %8.1f%% %s | %s\n", rate, delay * 1000, ab, ba, alone, sz_text,
             ok ? "ok" : "SHORT");
      fflush(stdout);
    }
  }
  return all_ok ? 0 : 1;
}
