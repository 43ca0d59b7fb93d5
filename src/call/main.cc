// relayer: one call of the store-and-forward network, calling or answering.
#include <cstdio>

#include "call/call_driver.h"
#include "call/command_line.h"

int main(int argc, char** argv) {
  // Answered before anything is opened: no console set-up, no line, no file.
  switch (info_request(argc, argv)) {
    case INFO_HELP:
      fputs(usage_text().c_str(), stdout);
      return 0;
    case INFO_VERSION:
      printf("%s\n", version_text().c_str());
      return 0;
    case INFO_NONE:
      break;
  }
  relayer_main(argc, argv);
}
