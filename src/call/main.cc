// relayer: one call of the store-and-forward network, calling or answering.
#include "call/call_driver.h"

int main(int argc, char** argv) { relayer_main(argc, argv); }
