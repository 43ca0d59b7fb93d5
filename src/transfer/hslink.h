// Both packets in one run of the bidirectional transfer program: what goes
// each way, the staging directory, the command line, and reading its log.
#pragma once

#include <string>

void hslink_transfer();
void move_received_file(const std::string& source, const std::string& target);
void clear_directory(const std::string& pattern, const std::string& directory);
