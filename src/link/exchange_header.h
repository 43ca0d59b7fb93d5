// The one header each side sends the other after login: node, pickup, sizes,
// password, capabilities, free space, version, network name; the password
// check and hand-over of a new password; the HS/Link permission rule.
#pragma once

#include <cstdint>

void send_exchange_header();
void receive_exchange_header();
void check_hslink_allowed(uint16_t node);
void show_connected_line();
