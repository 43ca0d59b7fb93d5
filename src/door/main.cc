// relayer-door: answers calls and hands each network caller to the relayer.
#include <cstdio>
#include <string>

#include "door/door.h"

int main(int argc, char** argv) {
  DoorOptions o;
  std::string error;
  if (!parse_door_options(argc, argv, o, error)) {
    fprintf(stderr, "relayer-door: %s\n%s", error.c_str(), door_usage());
    return 2;
  }
  return door_run(o);
}
