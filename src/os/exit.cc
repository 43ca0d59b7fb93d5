#include "os/exit.h"

#include <cstdlib>

#include "os/console.h"

[[noreturn]] void program_exit(int code) {
  console_restore();
  std::exit(code);
}
