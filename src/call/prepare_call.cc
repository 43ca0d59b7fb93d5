#include "call/prepare_call.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>

#include "call/call_state.h"
#include "call/config_records.h"
#include "call/random_password.h"
#include "line/serial_port.h"
#include "line/timing.h"
#include "netfiles/callout_list.h"
#include "netfiles/contact_list.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "netfiles/shared_file.h"
#include "os/console.h"
#include "os/exit.h"
#include "transfer/launcher.h"

namespace {

struct ExternalProgram {
  const char* name;
  int16_t need_k;
};
const ExternalProgram kTransferPrograms[] = {{"CEXYZ.EXE", 60}, {"FDSZ.EXE", 96}};
const char* const kHslinkProgram = "FHSLINK.EXE";
constexpr int16_t kHslinkNeedK = 103;

bool program_present(const char* name) { return !find_program(name).empty(); }

}  // namespace

int16_t platform_free_memory_k() {
  // There is no DOS heap to measure: the figure is the memory this process
  // could still use, in kilobytes, held to what the 16-bit field can carry
  // after the fixed 90 K is added.
  struct sysinfo si;
  unsigned long long kb = 0;
  if (sysinfo(&si) == 0) kb = static_cast<unsigned long long>(si.freeram) * si.mem_unit / 1024;
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur / 1024 < kb) kb = rl.rlim_cur / 1024;
  if (kb > 32767 - 90) kb = 32767 - 90;
  return static_cast<int16_t>(kb + 90);
}

void list_transfer_programs(int16_t free_memory_k) {
  call.protocol_flags = PROTO_FREE_SPACE;
  call.free_memory_k = free_memory_k;
  call.external_program.clear();
  bool found = false;
  bool allowed = false;
  bool first = true;
  for (const ExternalProgram& p : kTransferPrograms) {
    if (first) con_puts("Protocols Available:\n\n");
    first = false;
    call.external_program = p.name;
    call.external_program_min_k = p.need_k;
    if (!program_present(p.name)) continue;
    found = true;
    if (call.free_memory_k >= p.need_k) {
      call.protocol_flags |= PROTO_EXTERNAL;
      con_printf("=> %s allowed (%uk >= %uk).\n", p.name, static_cast<unsigned>(call.free_memory_k),
                 static_cast<unsigned>(p.need_k));
      allowed = true;
      break;
    }
    con_printf("!! %s DISallowed (%uk < %uk).\n", p.name, static_cast<unsigned>(call.free_memory_k),
               static_cast<unsigned>(p.need_k));
  }
  if (!allowed) call.external_program.clear();
  if (program_present(kHslinkProgram)) {
    found = true;
    if (call.free_memory_k >= kHslinkNeedK) {
      call.protocol_flags |= PROTO_HSLINK;
      con_printf("=> %s allowed (%uk >= %uk).\n", kHslinkProgram, static_cast<unsigned>(call.free_memory_k),
                 static_cast<unsigned>(kHslinkNeedK));
    } else {
      con_printf("!! %s DISallowed (%uk < %uk).\n", kHslinkProgram, static_cast<unsigned>(call.free_memory_k),
                 static_cast<unsigned>(kHslinkNeedK));
    }
  }
  if (!found) {
    con_puts("!! No external transfer protocols found!\n");
    con_puts("=> Using internal Y-modem...\n");
  }
}

void load_modem_files() {
  call.has_modem_profile = false;
  call.modem_profile.clear();
  call.has_results_table = false;
  call.results_table.clear();
  call.results_table_count = 0;
  char name[32];
  if (call.instance_number > 1)
    snprintf(name, sizeof name, "MODEM.%3.3d", call.instance_number);
  else
    snprintf(name, sizeof name, "MODEM.DAT");
  int h = plain_open(config_data_dir() + name);
  if (h < 0) h = plain_open("MODEM.DAT");
  if (h >= 0) {
    long length = dos_length(h);
    if (length < 0) length = 0;
    call.modem_profile.assign(static_cast<size_t>(length), 0);
    long got = dos_read(h, call.modem_profile.data(), call.modem_profile.size());
    // The profile is used as far as it was read; what a short read left
    // out is never looked at.
    call.modem_profile.resize(got > 0 ? static_cast<size_t>(got) : 0);
    call.has_modem_profile = true;
    dos_close(h);
    return;
  }
  h = plain_open(config_data_dir() + "RESULTS.DAT");
  if (h < 0) return;
  long length = dos_length(h);
  if (length > 2000) length = 2000;
  if (length < 0) length = 0;
  call.results_table.assign(static_cast<size_t>(length) + 10, 0);
  long got = dos_read(h, call.results_table.data(), static_cast<size_t>(length));
  if (got < 0) got = 0;
  call.results_table.resize(static_cast<size_t>(got));
  call.results_table_count = static_cast<unsigned>(got) / 50u;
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
  reserve_inbound_names();
  load_status();
  uint16_t version = status_host_version();
  if (version < 410 || version > 499) set_config_dial_prefix("ATDT");
  com_open(instance_port());
  if (call.calling_out) com_set_speed(call.port_speed);
  if (!call.has_identify_text) {
    load_callouts();
    load_contacts();
    call.link_password = make_password(time_now(), 102.723);
    call.script_timeout = 20.0;
  }
  if (call.calling_out) load_modem_files();
  if (call.has_identify_text)
    con_printf("Calling '%s'\n", call.phone_number.c_str());
  else
    list_transfer_programs(platform_free_memory_k());
  con_puts("\n");
  char log[32];
  snprintf(log, sizeof log, "NETL%.3d.LOG", call.instance_number);
  call.network_log_path = networks.current_net_dir + log;
  detect_multitasker();
}
