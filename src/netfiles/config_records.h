// The host BBS's records that the program reads: CONFIG.DAT (system
// configuration), the instance's CONFIG.OVR record, and STATUS.DAT (running
// status, of which the program changes one counter after the call).
// The images are kept whole; fields are read in place, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/record_bytes.h"

constexpr size_t kConfigSize = 6228;
constexpr size_t kOverrideSize = 512;
constexpr size_t kStatusSize = 151;

struct ConfigRecord {
  uint8_t bytes[kConfigSize] = {};
};
struct InstanceOverride {
  uint8_t bytes[kOverrideSize] = {};
};
struct StatusRecord {
  uint8_t bytes[kStatusSize] = {};
};

extern ConfigRecord config;
extern InstanceOverride instance_override;
extern StatusRecord status;

// CONFIG.DAT fields: offset and the size of the text's space.
enum : size_t {
  CFG_NETLOG_DIR = 123,
  CFG_DATA_DIR = 204,
  CFG_CONNECT = 604,  // five 21-byte texts: 300, 1200, 2400, 9600, 19200
  CFG_NO_CARRIER = 709,
  CFG_OWN_PHONE = 823,
  CFG_COM_PORT = 951,
  CFG_NODE = 954,
  CFG_PORT_SPEEDS = 956,  // + 2 x port number
  CFG_HANGUP = 4660,
  CFG_ALT_CONNECT = 4706,  // five 21-byte texts
  CFG_DIAL_PREFIX = 5374,
};
/// The connect strings (and the alternate ones) stand for these speeds, in order.
constexpr size_t kConnectStringCount = 5;
constexpr uint16_t kConnectStringSpeeds[kConnectStringCount] = {300, 1200, 2400, 9600, 19200};
constexpr size_t kDirFieldSize = 81;
constexpr size_t kResultTextSize = 21;
constexpr size_t kPhoneFieldSize = 81;
constexpr size_t kHangupFieldSize = 46;
constexpr size_t kDialPrefixFieldSize = 81;

constexpr size_t OVR_COM_PORT = 9;
constexpr size_t ST_NET_CALL_MINUTES = 85;
constexpr size_t ST_HOST_VERSION = 100;

/// Reads: config.
/// Sets: nothing.
std::string config_text(size_t offset, size_t size);
/// Reads: config.
/// Sets: nothing.
uint16_t config_u16(size_t offset);
/// Reads: config.
/// Sets: nothing.
std::string config_data_dir();
/// Reads: config.
/// Sets: nothing.
std::string config_netlog_dir();
/// The dial prefix (first 20 characters are used by the dialer).
/// Reads: config.
/// Sets: nothing.
std::string config_dial_prefix();
/// Replaces the dial prefix in memory (never written back).
/// Reads: config.
/// Sets: nothing.
void set_config_dial_prefix(const std::string& prefix);
/// The configured line speed of COM port `port` (1 = COM1).
/// Reads: config.
/// Sets: nothing.
uint16_t config_port_speed(unsigned port);

/// The COM port number of this instance (1 = COM1).
/// Reads: instance_override.
/// Sets: nothing.
uint8_t instance_port();
/// Reads: nothing.
/// Sets: instance_override.
void set_instance_port(uint8_t port);

/// Reads: status.
/// Sets: nothing.
uint16_t status_host_version();
/// Reads: status.
/// Sets: nothing.
uint16_t status_net_call_minutes();

/// Start-up loads. load_config prints the not-found line and exits 255 when
/// the file cannot be opened.
/// Reads and sets nothing of the call state (the records are globals of their own).
/// Reads: dos_open_calls, the console, the keyboard, the line.
/// Sets: config, dos_open_calls, the console, the line, the idle loop.
void load_config(const std::string& path);
/// Reads: config, dos_open_calls.
/// Sets: dos_open_calls, instance_override.
void load_instance_override(int instance_number);
/// Reads: config, dos_open_calls, the console, the keyboard, the line.
/// Sets: dos_open_calls, status, the console, the line, the idle loop.
void load_status();
/// Adds `minutes` to the call-minutes counter of STATUS.DAT as it is in the
/// file at this moment.
/// Reads: network_log_path, config, dos_open_calls, os_clock_offset, the console, the line.
/// Sets: dos_open_calls, status, the console, the line.
void status_add_minutes(int16_t minutes);
