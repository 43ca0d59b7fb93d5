#include "transfer/hslink.h"

// Not built yet: arrives with the bidirectional transfer work.

void hslink_transfer() {}
void move_received_file(const std::string&, const std::string&) {}
void clear_directory(const std::string&, const std::string&) {}
