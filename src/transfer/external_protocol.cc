#include "transfer/external_protocol.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "line/line_launch.h"
#include "line/serial_port.h"
#include "link/exchange_header.h"
#include "netfiles/config_records.h"
#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "netfiles/shared_file.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "os/launcher.h"
#include "os/timing.h"
#include "state/call_state.h"
#include "transfer/transfer_limits.h"
#include "transfer/ymodem_receive.h"
#include "transfer/ymodem_send.h"

double disk_full_pause_seconds = 5.0;

namespace {

// A packet that starts like this is packed already (a ZIP archive, or the
// FE FF FE FF mark), so asking the program to compress it gains nothing.
const uint8_t kZipStart[4] = {0x50, 0x4B, 0x03, 0x04};
const uint8_t kPackedStart[4] = {0xFE, 0xFF, 0xFE, 0xFF};

// CAN bytes that stop the partner's sender: two for Y-modem, eight more for
// the external programs, which want more of them.
const char kTwoCans[] = "\x18\x18";
const char kEightCans[] = "\x18\x18\x18\x18\x18\x18\x18\x18";

bool already_compressed(const std::string& path) {
  const int fd = plain_open(path);
  if (fd < 0) return false;
  uint8_t head[4] = {};
  const long got = dos_read(fd, head, sizeof head);
  close_guard(fd);
  return got == 4 && (memcmp(head, kZipStart, 4) == 0 || memcmp(head, kPackedStart, 4) == 0);
}

// Runs the external program's command; 1 when it exited with 0. The program
// gets its limits in its environment (seconds for the transfer; when it
// receives, the most bytes it may take, for the size the partner announced)
// and is ended when it outlives its time by more than the grace.
int run_external(const std::string& command) {
  con_printf("%s\n", command.c_str());
  // The receiving forms of the command lines, before the path.
  const std::vector<std::string> words = command_words(command);
  bool receiving = false;
  for (size_t i = 0; i + 1 < words.size(); ++i)
    receiving = receiving || words[i] == "/Rz" || (words[i] == "pR1" && words[i + 1] == "rz");
  const int64_t bytes = receiving ? announced_bytes(call.receive_size) : announced_bytes(call.send_size);
  const double seconds = std::ceil(transfer_time_limit(bytes));
  SpawnLaunch launch;
  launch.environment = {std::string(kTimeLimitVariable) + "=" + std::to_string(static_cast<int64_t>(seconds))};
  if (receiving) {
    launch.environment.push_back(std::string(kReceiveLimitVariable) + "=" +
                                 std::to_string(receive_byte_limit(call.receive_size)));
    launch.environment.push_back(std::string(kReceiveSizeVariable) + "=" +
                                 std::to_string(announced_bytes(call.receive_size)));
  }
  launch.time_limit = seconds + kSpawnLimitGrace;
  launch.memory_needed = static_cast<uint16_t>(call.external_program_min_k);
  const int code = exec_line_command(command.c_str(), launch);
  return code == 0 ? 1 : 0;
}

std::string cexyz_command(int sending, const std::string& path) {
  char speed[24] = "";
  if (call.connect_speed != 0)
    snprintf(speed, sizeof speed, "/B%u", call.connect_speed);
  else if (call.port_speed != 0)
    snprintf(speed, sizeof speed, " /L%u", call.port_speed);
  return call.external_program + " /P" + std::to_string(instance_port()) + " " + speed + " " +
         (sending ? "/Sz" : "/Rz") + " " + path;
}

std::string fdsz_command(int sending, const std::string& path) {
  char speed[24] = "";
  if (call.connect_speed != 0) snprintf(speed, sizeof speed, " est 0 %u", call.connect_speed);
  const bool compress = sending && !(call.modem_flags & MODEM_COMPRESSION) && !already_compressed(path);
  return call.external_program + " " + std::to_string(instance_port()) + speed + " " + (sending ? "sz" : "pR1 rz") +
         (compress ? " -Z" : "") + " " + path;
}

// Stops the partner's sender before anything is received, once it is
// listening.
void refuse_receive(uint16_t& ok) {
  ok = 0;
  delay_seconds(disk_full_pause_seconds);
  com_send_raw(kTwoCans);
  if (call.protocol_flags & PROTO_EXTERNAL) com_send_raw(kEightCans);
}

}  // namespace

bool disk_can_take(double free_k, int32_t size) {
  if (free_k < 0) return true;
  return free_k >= 3.0 * static_cast<double>(kilobytes_up(size));
}

std::string external_command(int sending, const std::string& path) {
  if (call.external_program.find(kCexyzProgram) != std::string::npos) return cexyz_command(sending, path);
  if (call.external_program.find(kFdszProgram) != std::string::npos) return fdsz_command(sending, path);
  return "";
}

void send_file(const std::string& path, uint16_t& ok) {
  check_carrier();
  if (call.carrier_lost) {
    ok = 0;
    return;
  }
  if (call.protocol_flags & PROTO_EXTERNAL) {
    ok = static_cast<uint16_t>(run_external(external_command(1, path)));
    con_puts("\r\n");
  } else {
    ymodem_send_file(path, ok, 0, 1, 1);
  }
  check_carrier();
}

namespace {

// The program failed, but left a file of the whole announced size: the
// line went in its very last exchange, when the sender may already have
// had its confirmation and deleted its packet. That file is the packet;
// anything shorter is a part and goes.
uint16_t keep_unconfirmed_packet(const std::string& path) {
  const long long size = dos_file_size(path);
  const int32_t announced = announced_bytes(call.receive_size);
  if (size > 0 && size >= announced && size <= receive_byte_limit(call.receive_size)) {
    con_puts("Transfer not confirmed, but the whole packet arrived: kept.\n");
    network_log_printf("  - Transfer not confirmed; the whole packet (%lld bytes) kept\r\n", size);
    return 1;
  }
  dos_unlink(path);
  return 0;
}

}  // namespace

void receive_file(const std::string& path, uint16_t& ok) {
  check_carrier();
  if (call.carrier_lost) {
    ok = 0;
    return;
  }
  // A packet that could not be filed would be acknowledged and then lie
  // under the reserved name for ever: with no inbound name free the
  // partner is refused and keeps its packet.
  if (!can_file_inbound(path)) {
    network_log_write("  ! No free inbound packet name; receive refused\r\n");
    refuse_receive(ok);
    return;
  }
  if (!disk_can_take(free_kb(networks.current_net_dir), announced_bytes(call.receive_size))) {
    call.disk_full = 1;
    refuse_receive(ok);
    return;
  }
  if (call.protocol_flags & PROTO_EXTERNAL) {
    ok = static_cast<uint16_t>(run_external(external_command(0, path)));
    if (!ok) ok = keep_unconfirmed_packet(path);
    con_puts("\n\n");
  } else {
    uint8_t control = 0;
    ymodem_receive_file(path, control, ok, 1);
  }
  check_carrier();
}
