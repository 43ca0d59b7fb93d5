#include "line/modem_macro.h"

// Not built yet: modem macros arrive with the macro work. Until then a macro
// never connects.

int run_modem_macro(const std::string&) { return 0; }
int wait_for_string(const char*, double) { return 0; }
int exec_command(const char*) { return 255; }
