// relayer-config: makes, shows and checks the system folder a relayer runs in.
#include "config/config_tool.h"

int main(int argc, char** argv) { return config_main(argc, argv); }
