// relayer-lab: the bench that builds sample systems, joins them by a
// simulated line and runs whole calls.
#include "lab/lab_commands.h"

int main(int argc, char** argv) { return lab_main(argc, argv); }
