// relayer-door: answers calls and hands each network caller to the relayer.
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <string>

#include "door/door.h"
#include "state/call_state.h"

int main(int argc, char** argv) {
  DoorOptions o;
  std::string error;
  // sd_listen_fds gives the number of sockets systemd passed. Its argument 0 keeps the environment
  // variables it reads, so a later call in this process can still find the sockets.
  if (!parse_door_options(argc, argv, o, error, sd_listen_fds(0) > 0)) {
    fprintf(stderr, "relayer-door: %s\n%s", error.c_str(), door_usage());
    return 2;
  }
  if (o.help) {
    printf("%s%s", door_usage(), door_help());
    return 0;
  }
  if (o.version) {
    printf("relayer-door (relayer %u)\n", kProgramVersion);
    return 0;
  }
  return door_run(o);
}
