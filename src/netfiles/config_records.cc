/*
 * Keeps the host's configuration, instance and status records as whole byte images in globals and
 * reads single fields out of them by offset. load_config has to come first: the status file's
 * folder and the fallback COM port are both taken from config. The status counter is not changed
 * from the image in memory; it is read afresh from the file, changed and written back while the
 * file is open, and the image is then renewed from the result.
 */
#include "netfiles/config_records.h"

#include <cstring>
#include <vector>

#include "netfiles/book_file.h"
#include "netfiles/shared_file.h"
#include "os/console.h"
#include "os/exit.h"

ConfigRecord config;
InstanceOverride instance_override;
StatusRecord status;

std::string config_text(size_t offset, size_t size) { return record_text(config.bytes, kConfigSize, offset, size); }
uint16_t config_u16(size_t offset) { return record_u16(config.bytes, offset); }
std::string config_data_dir() { return config_text(CFG_DATA_DIR, kDirFieldSize); }
std::string config_netlog_dir() { return config_text(CFG_NETLOG_DIR, kDirFieldSize); }
std::string config_dial_prefix() { return config_text(CFG_DIAL_PREFIX, kDialPrefixFieldSize); }

void set_config_dial_prefix(const std::string& prefix) {
  // At most 80 characters are kept, so that the 81-byte field still ends in a zero.
  std::string p = prefix.size() < kDialPrefixFieldSize ? prefix : prefix.substr(0, kDialPrefixFieldSize - 1);
  // The whole field is cleared first; a shorter prefix would otherwise be followed by the end of
  // the old one.
  memset(config.bytes + CFG_DIAL_PREFIX, 0, kDialPrefixFieldSize);
  memcpy(config.bytes + CFG_DIAL_PREFIX, p.data(), p.size());
}

uint16_t config_port_speed(unsigned port) {
  // Only the low byte of the port counts. Port 2 is read at 956 + 4 = 960, and the highest, 255,
  // at 1466, well inside the record.
  size_t off = CFG_PORT_SPEEDS + 2 * static_cast<size_t>(port & 0xFF);
  return config_u16(off);
}

uint8_t instance_port() { return instance_override.bytes[OVR_COM_PORT]; }
void set_instance_port(uint8_t port) { instance_override.bytes[OVR_COM_PORT] = port; }

uint16_t status_host_version() { return record_u16(status.bytes, ST_HOST_VERSION); }
uint16_t status_net_call_minutes() { return record_u16(status.bytes, ST_NET_CALL_MINUTES); }

void load_config(const std::string& path) {
  int h = plain_open(path);
  if (h < 0) {
    con_printf("CONFIGURATION FILE '%s' NOT FOUND.\n", path.c_str());
    program_exit(255);
  }
  // Zeroed before the read, so what a short file does not reach reads as zeros and not as an
  // earlier load's bytes.
  config = {};
  dos_read(h, config.bytes, kConfigSize);
  dos_close(h);
}

void load_instance_override(int instance_number) {
  instance_override = {};
  int h = plain_open("CONFIG.OVR");
  if (h >= 0) {
    // Records are numbered from 1, so instance 3 needs 3 x 512 = 1536 bytes; a file of 1535 counts
    // as having no record for it.
    int32_t need = static_cast<int32_t>(instance_number) * static_cast<int32_t>(kOverrideSize);
    if (dos_length(h) < need) h = close_guard(h);
  }
  if (h >= 0) {
    // Instance 3 starts at 2 x 512 = 1024.
    int32_t pos = (static_cast<int32_t>(instance_number) - 1) * static_cast<int32_t>(kOverrideSize);
    dos_seek(h, pos, SEEK_SET);
    dos_read(h, instance_override.bytes, kOverrideSize);
    dos_close(h);
    return;
  }
  // Without a record of its own the instance takes the configured port; the rest of its image
  // stays zero.
  set_instance_port(config.bytes[CFG_COM_PORT]);
}

// The name is simply appended, so the configured folder has to end in its separator.
static std::string status_path() { return config_data_dir() + "STATUS.DAT"; }

void load_status() {
  std::string path = status_path();
  int h = plain_open(path);
  if (h < 0) {
    con_printf("%s NOT FOUND.\n", path.c_str());
    program_exit(255);
  }
  status = {};
  dos_read(h, status.bytes, kStatusSize);
  dos_close(h);
}

void status_add_minutes(int16_t minutes) {
  const std::string path = status_path();
  int h = book_open(path, 0);
  if (h < 0) return;
  // The whole file is written back (what lies beyond the record too), with
  // the counter changed; a file too short to hold the counter is extended
  // just far enough to hold it.
  const long length = dos_length(h);
  std::vector<uint8_t> bytes(length > 0 ? static_cast<size_t>(length) : 0);
  // A read that fails or comes back short leaves the file alone: writing
  // back what was read would cut the host's file to it.
  const long got = bytes.empty() ? 0 : dos_read_at(h, bytes.data(), bytes.size(), 0);
  if (got != length && !(length <= 0 && got == 0)) {
    dos_close(h);
    return;
  }
  // The counter takes bytes 85 and 86, so the file must have at least 87.
  if (bytes.size() < ST_NET_CALL_MINUTES + 2) bytes.resize(ST_NET_CALL_MINUTES + 2, 0);
  // The sum wraps at 65536: 65535 + 2 gives 1. A negative number of minutes is subtracted by the
  // same arithmetic.
  const uint16_t m =
      static_cast<uint16_t>(record_u16(bytes.data(), ST_NET_CALL_MINUTES) + static_cast<uint16_t>(minutes));
  put_u16(bytes.data(), ST_NET_CALL_MINUTES, m);
  // All of it or, on a disk without room, nothing.
  if (book_rewrite(h, path, bytes.data(), bytes.size()) == 0) {
    // Only after a successful write, so the image never shows minutes that the file did not get. A
    // file longer than the record is copied up to 151 bytes.
    status = {};
    memcpy(status.bytes, bytes.data(), bytes.size() < kStatusSize ? bytes.size() : kStatusSize);
  }
  dos_close(h);
}
