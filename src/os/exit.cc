#include "os/exit.h"

#include <cstdlib>

#include "os/console.h"
#include "os/line_driver.h"

[[noreturn]] void program_exit(int code) {
  line_exit();  // what was queued for the line still goes out
  console_restore();
  std::exit(code);
}
