// How much processor a waiting relayer uses: each kind of wait runs for a few
// seconds and its CPU time is shown as a share of one core.
#include <sys/resource.h>

#include <cstdio>
#include <functional>

#include "os/os_clock.h"
#include "os/timing.h"

namespace {

double cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

void measure(const char* what, const std::function<void()>& wait) {
  double c0 = cpu_seconds(), w0 = os_monotonic();
  wait();
  double cpu = cpu_seconds() - c0, wall = os_monotonic() - w0;
  printf("%-44s wall %6.2f s  cpu %7.4f s  = %5.2f %% of a core\n", what, wall, cpu, 100.0 * cpu / wall);
}

}  // namespace

int main() {
  measure("delay_seconds(5)", [] { delay_seconds(5.0); });
  measure("wait_ticks(91)", [] { wait_ticks(91); });
  measure("release_timeslice() loop for 5 s", [] {
    double start = time_now();
    while (time_now() - start < 5.0) release_timeslice();
  });
  return 0;
}
