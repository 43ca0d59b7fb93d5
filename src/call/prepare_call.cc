#include "call/prepare_call.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "call/recovery.h"
#include "line/serial_port.h"
#include "link/random_password.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/contact_list.h"
#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "netfiles/shared_file.h"
#include "os/console.h"
#include "os/exit.h"
#include "os/launcher.h"
#include "os/timing.h"
#include "state/call_state.h"
#include "transfer/external_protocol.h"
#include "transfer/hslink.h"

namespace {

struct ExternalProgram {
  const char* name;
  int16_t need_k;
};
// In the order of preference: the first one allowed is used.
const ExternalProgram kTransferPrograms[] = {{kCexyzProgram, 60}, {kFdszProgram, 96}};
const ExternalProgram kHslinkProgram = {kHslinkProgramName, 103};

// The seed of the start-up password is the fraction of the time of day over
// this figure.
constexpr double kStartupPasswordDivisor = 102.723;
constexpr double kScriptTimeout = 20.0;
constexpr long kResultsReadLimit = 2000;
constexpr unsigned kResultsRecordBytes = 50;
// The most the memory figure can show, and what is always added to it.
constexpr uint64_t kMemoryFigureMax = 32767;
constexpr uint64_t kMemoryAllowanceK = 90;

bool program_present(const char* name) { return !find_program(name).empty(); }

// Prints whether `p` may run with the memory figure; true when it may.
bool report_program(const ExternalProgram& p) {
  bool allowed = call.free_memory_k >= p.need_k;
  con_printf(allowed ? "=> %s allowed (%uk >= %uk).\n" : "!! %s DISallowed (%uk < %uk).\n", p.name,
             static_cast<unsigned>(call.free_memory_k), static_cast<unsigned>(p.need_k));
  return allowed;
}

// A block of `length` bytes for a modem file; the run ends when it cannot
// be had.
void take_block(std::vector<uint8_t>& block, long length) {
  try {
    block.assign(static_cast<size_t>(length), 0);
  } catch (const std::exception&) {
    con_printf("malloc(%ld) failed\n", length);
    program_exit(255);
  }
}

// Reads up to `count` bytes of `h` into `block`, which keeps what was read.
void read_into(int h, std::vector<uint8_t>& block, long count) {
  long got = dos_read(h, block.data(), static_cast<size_t>(count));
  block.resize(got > 0 ? static_cast<size_t>(got) : 0);
}

// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
uint64_t meminfo_available() {
  FILE* f = fopen("/proc/meminfo", "r");
  if (!f) return 0;
  char line[128];
  unsigned long long kb = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "MemAvailable: %llu kB", &kb) == 1) break;
  fclose(f);
  return static_cast<uint64_t>(kb) * 1024;
}

// What the memory cgroup of this process still allows, in bytes; 0 when
// there is no limit or it cannot be read.
uint64_t cgroup_room() {
  auto read_number = [](const char* path, unsigned long long& value) {
    FILE* f = fopen(path, "r");
    if (!f) return false;
    bool ok = fscanf(f, "%llu", &value) == 1;  // "max" (no limit) reads as no number
    fclose(f);
    return ok;
  };
  unsigned long long limit = 0, used = 0;
  if (!read_number("/sys/fs/cgroup/memory.max", limit) || !read_number("/sys/fs/cgroup/memory.current", used)) return 0;
  return limit > used ? static_cast<uint64_t>(limit - used) : 1;
}

}  // namespace

int16_t memory_figure_k(uint64_t free_bytes) {
  uint64_t k = free_bytes >> 10;
  if (k > kMemoryFigureMax - kMemoryAllowanceK) k = kMemoryFigureMax - kMemoryAllowanceK;
  return static_cast<int16_t>(k + kMemoryAllowanceK);
}

uint64_t platform_free_memory_bytes() {
  // There is no DOS heap here: what counts is what a child program could
  // get, the memory the kernel can hand out without swapping, within what
  // the container's memory limit leaves and the address-space limit the
  // child inherits.
  uint64_t bytes = meminfo_available();
  struct sysinfo si;
  if (bytes == 0 && sysinfo(&si) == 0) bytes = (static_cast<uint64_t>(si.freeram) + si.bufferram) * si.mem_unit;
  uint64_t room = cgroup_room();
  if (room != 0 && room < bytes) bytes = room;
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < bytes) bytes = rl.rlim_cur;
  return bytes;
}

int16_t platform_free_memory_k() { return memory_figure_k(platform_free_memory_bytes()); }

void list_transfer_programs(int16_t free_memory_k) {
  call.protocol_flags = PROTO_FREE_SPACE;
  call.free_memory_k = free_memory_k;
  call.external_program.clear();
  bool found = false;
  bool allowed = false;
  con_puts("Protocols Available:\n\n");
  for (const ExternalProgram& p : kTransferPrograms) {
    call.external_program = p.name;
    call.external_program_min_k = p.need_k;
    if (!program_present(p.name)) continue;
    found = true;
    if (report_program(p)) {
      call.protocol_flags |= PROTO_EXTERNAL;
      allowed = true;
      break;
    }
  }
  if (!allowed) call.external_program.clear();
  if (program_present(kHslinkProgram.name)) {
    found = true;
    if (report_program(kHslinkProgram)) call.protocol_flags |= PROTO_HSLINK;
  }
  if (!found) {
    con_puts("!! No external transfer protocols found!\n");
    con_puts("=> Using internal Y-modem...\n");
  }
}

std::string modem_profile_name(int16_t instance) {
  char name[32];
  if (instance > 1)
    snprintf(name, sizeof name, "MODEM.%3.3d", instance);
  else
    snprintf(name, sizeof name, "MODEM.DAT");
  return name;
}

bool host_keeps_dial_prefix(uint16_t host_version) {
  return host_version >= kDialPrefixHostFirst && host_version <= kDialPrefixHostLast;
}

void load_modem_files() {
  call.has_modem_profile = false;
  call.modem_profile.clear();
  call.has_results_table = false;
  call.results_table.clear();
  call.results_table_count = 0;
  int h = plain_open(config_data_dir() + modem_profile_name(call.instance_number));
  if (h < 0) h = plain_open("MODEM.DAT");
  if (h >= 0) {
    long length = dos_length(h);
    if (length < 0) length = 0;
    take_block(call.modem_profile, length);
    read_into(h, call.modem_profile, length);
    call.has_modem_profile = true;
    dos_close(h);
    return;
  }
  h = plain_open(config_data_dir() + "RESULTS.DAT");
  if (h < 0) return;
  long length = dos_length(h);
  if (length > kResultsReadLimit) length = kResultsReadLimit;
  if (length < 0) length = 0;
  take_block(call.results_table, length + 10);
  read_into(h, call.results_table, length);
  call.results_table_count = static_cast<unsigned>(call.results_table.size()) / kResultsRecordBytes;
  call.has_results_table = true;
  dos_close(h);
}

void prepare_call() {
  char cwd[4096];
  call.start_dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
  call.transfer_start_time = call.connect_time = call.carrier_lost_time = -1.0;
  timer_init();
  if (!load_networks()) use_default_network();
  choose_network_index(call.requested_network);
  select_network(networks.current);
  call.log_dir = config_netlog_dir();
  // A rewrite of the books that a stopped run left half done is finished
  // before any of them is read.
  finish_interrupted_rewrites();
  // What a killed earlier run left is put right before the names are
  // reserved, so that the names it frees serve this call.
  recover_interrupted_call();
  reserve_inbound_names();
  if (!call.has_identify_text) claim_inbound_names();
  load_status();
  uint16_t version = status_host_version();
  if (!host_keeps_dial_prefix(version)) set_config_dial_prefix(kPlainDialPrefix);
  com_open(instance_port());
  if (call.calling_out) com_set_speed(call.port_speed);
  if (!call.has_identify_text) {
    load_callouts();
    load_contacts();
    call.link_password = make_password(time_now(), kStartupPasswordDivisor);
    call.script_timeout = kScriptTimeout;
  }
  if (call.calling_out) load_modem_files();
  if (call.has_identify_text)
    con_printf("Calling '%s'\n", call.phone_number.c_str());
  else
    list_transfer_programs(platform_free_memory_k());
  con_puts("\n");
  call.network_log_path = networks.current_net_dir + network_log_name(call.instance_number);
  recovery_write_network_log();
  detect_multitasker();
}
