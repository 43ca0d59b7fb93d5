/*
 * Runs call preparation, whole or in parts, against scratch folders and checks what it leaves in
 * the globals `call` and `networks`, in the configuration and on the console. A typical test
 * builds its files and resets the state, then enters the scratch folder with the console captured,
 * and only then runs the code. That order matters: the globals outlive a test, and which programs
 * and modem files are found depends on the current folder and PATH. Tables of cases cover the
 * limits and the order of preference.
 */
#include "call/prepare_call.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "line/modem_profile.h"
#include "link/random_password.h"
#include "netfiles/config_records.h"
#include "netfiles/network_table.h"
#include "os/console.h"
#include "state/call_state.h"
#include "support/netfiles/system_tree.h"
#include "support/os/test_support.h"

namespace {

// The current directory at `dir` and PATH at `path` for one test, with the
// console captured.
struct Place {
  std::string old_dir;
  std::string old_path;
  std::string out;
  Place(const std::string& dir, const std::string& path) {
    old_dir = std::filesystem::current_path().string();
    // getenv() may return null, which a std::string cannot be built from. The value is copied
    // because the setenv() below may invalidate the pointer.
    const char* p = getenv("PATH");
    old_path = p ? p : "";
    std::filesystem::current_path(dir);
    // PATH is replaced, not extended, so transfer programs installed on the host cannot turn up in
    // a listing.
    setenv("PATH", path.c_str(), 1);
    unsetenv("QUOR_NET");
    // The console now holds a pointer into this object, so a Place must stay where it was built
    // and must not be copied. The destructor clears the pointer before `out` goes away.
    console_capture = &out;
  }
  ~Place() {
    console_capture = nullptr;
    setenv("PATH", old_path.c_str(), 1);
    std::filesystem::current_path(old_dir);
  }
};

// chmod() sets the execute bits whatever the umask is, so the file can pass for a program.
void make_program(const std::string& path) {
  write_file(path, "#!/bin/sh\n");
  chmod(path.c_str(), 0755);
}

// Checks only the shape of a password: its letters follow from the time of day, so no test can
// expect fixed ones.
bool all_capitals(const std::string& p) {
  return p.size() == kPasswordLetters && p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
}

// The figure is whole kilobytes plus 90: 1023 bytes count as 0K and give 90, 150K gives 240. The
// case of 32767 - 90 kilobytes lands exactly on the ceiling, and the larger ones must stay there.
TEST(PrepareCall, MemoryFigureAddsNinetyAndNeverWraps) {
  struct {
    uint64_t free_bytes;
    int16_t figure;
  } cases[] = {
      {150 * 1024, 240},
      {10 * 1024, 100},
      {0, 90},
      {1023, 90},
      {(32767 - 90) * 1024ull, 32767},
      {64ull << 20, 32767},
      {(65536ull + 5) * 1024, 32767},  // 16 bits of it would read as 5
      {8ull << 30, 32767},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_figure_k(c.free_bytes), c.figure) << c.free_bytes;
  EXPECT_GE(platform_free_memory_k(), 90);
}

// In the expected flags, 1 stands for an allowed CEXYZ or FDSZ, 4 for an allowed FHSLINK, and 2 is
// set in each case, even with nothing found. So 7 is CEXYZ with FHSLINK, 3 is CEXYZ or FDSZ alone
// and 6 is FHSLINK alone. FHSLINK never becomes `external_program`, and the minimum stays at 96
// unless CEXYZ is chosen. Once CEXYZ is allowed, FDSZ is not even listed.
TEST(PrepareCall, TransferProgramListing) {
  struct {
    const char* name;
    uint64_t heap_k;
    std::vector<std::string> here;     // program files in the current directory
    std::vector<std::string> on_path;  // program files in a PATH folder
    const char* listing;
    uint32_t flags;
    const char* program;
    int16_t min_k;
  } cases[] = {
      {"150K: the first allowed wins",
       150,
       {"CEXYZ.EXE", "FDSZ.EXE", "FHSLINK.EXE"},
       {},
       "=> CEXYZ.EXE allowed (240k >= 60k).\n=> FHSLINK.EXE allowed (240k >= 103k).\n",
       7,
       "CEXYZ.EXE",
       60},
      {"10K: HS/Link refused",
       10,
       {"CEXYZ.EXE", "FHSLINK.EXE"},
       {},
       "=> CEXYZ.EXE allowed (100k >= 60k).\n!! FHSLINK.EXE DISallowed (100k < 103k).\n",
       3,
       "CEXYZ.EXE",
       60},
      {"0K: only FDSZ, refused", 0, {"FDSZ.EXE"}, {}, "!! FDSZ.EXE DISallowed (90k < 96k).\n", 2, "", 96},
      {"nothing present",
       150,
       {},
       {},
       "!! No external transfer protocols found!\n=> Using internal Y-modem...\n",
       2,
       "",
       96},
      {"FDSZ along the PATH, in lower case",
       150,
       {},
       {"fdsz.exe"},
       "=> FDSZ.EXE allowed (240k >= 96k).\n",
       3,
       "FDSZ.EXE",
       96},
      {"only HS/Link", 150, {}, {"FHSLINK.EXE"}, "=> FHSLINK.EXE allowed (240k >= 103k).\n", 6, "", 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_dirs(dir / "bin");
    for (const std::string& f : c.here) make_program(dir / f);
    for (const std::string& f : c.on_path) make_program(dir / ("bin/" + f));
    call = {};
    // Declared after `dir`, so it is destroyed first: the process has left the scratch folder by
    // the time the TempDir goes.
    Place place(dir.path, dir / "bin");
    list_transfer_programs(memory_figure_k(c.heap_k * 1024));
    EXPECT_EQ(place.out, std::string("Protocols Available:\n\n") + c.listing);
    EXPECT_EQ(call.protocol_flags, c.flags);
    EXPECT_EQ(call.external_program, c.program);
    EXPECT_EQ(call.external_program_min_k, c.min_k);
    EXPECT_EQ(call.free_memory_k, memory_figure_k(c.heap_k * 1024));
  }
}

// A system tree without NETWORKS.DAT, and the call state of a fresh run.
struct Start {
  TempDir dir;
  LabSystem sys;
  // The default host version, 450, lies inside 410 to 499, so the tree's own dial prefix is in
  // force unless a test asks for another version.
  explicit Start(uint16_t host_version = 450) {
    sys = lab_system(dir.path, 77);
    sys.networks.clear();
    sys.host_version = host_version;
    sys.dial_prefix = "ATDP9,";
    write_system(sys);
    make_dirs(dir / "bin");
    // Both globals still hold what the previous test left, so they are cleared before the
    // configuration is loaded.
    call = {};
    networks = {};
    load_config(dir / "CONFIG.DAT");
    load_instance_override(1);
  }
};

// With no network table, a single network is made up from the configuration: its folder is the
// data directory and its node the system's own, 77. The instance extension 007 ends both inbound
// names, number 1 going to the receive path and number 2 to the send file.
TEST(PrepareCall, AnswerSideWithoutNetworkTable) {
  Start s;
  write_file(s.sys.data_dir + "CALLOUT.NET", "@5\r\n");
  call.instance_number = 7;
  call.instance_ext = "007";
  Place place(s.dir.path, s.dir / "bin");
  prepare_call();
  ASSERT_EQ(network_count(), 1);
  EXPECT_EQ(networks.current_net_name, "QUORnet");
  EXPECT_EQ(networks.current_net_dir, s.sys.data_dir);
  EXPECT_EQ(networks.current_net_node, 77);
  EXPECT_TRUE(current_network_entry().callouts_loaded);
  // Compared with current_path() and not with the TempDir's path, which may differ when a symbolic
  // link leads to it.
  EXPECT_EQ(call.start_dir, std::filesystem::current_path().string());
  EXPECT_EQ(call.log_dir, s.sys.log_dir);
  EXPECT_EQ(call.receive_path, s.sys.data_dir + "P1-0-1.007");
  EXPECT_EQ(call.send_temp_path, s.sys.data_dir + "P1-0-2.007");
  EXPECT_EQ(call.network_log_path, s.sys.data_dir + "NETL007.LOG");
  EXPECT_EQ(call.connect_time, -1.0);
  EXPECT_EQ(call.transfer_start_time, -1.0);
  EXPECT_EQ(call.carrier_lost_time, -1.0);
  EXPECT_EQ(call.script_timeout, 20.0);
  EXPECT_TRUE(all_capitals(call.link_password)) << call.link_password;
  EXPECT_EQ(call.protocol_flags, PROTO_FREE_SPACE);
  EXPECT_FALSE(call.has_modem_profile);  // the answer side loads no modem files
  // The last newline comes from prepare_call(); the listing itself ends after the Y-modem line.
  EXPECT_EQ(place.out,
            "Protocols Available:\n\n!! No external transfer protocols found!\n=> Using internal Y-modem...\n\n");
}

// The versions sit on both sides of each limit: 409 and 500 fall back to the plain prefix, 410 and
// 499 keep the configured one. Each case needs a fresh Start because the version is part of the
// written system.
TEST(PrepareCall, DialPrefixFollowsTheHostVersion) {
  struct {
    uint16_t version;
    const char* prefix;
  } cases[] = {{409, "ATDT"}, {410, "ATDP9,"}, {499, "ATDP9,"}, {500, "ATDT"}, {0, "ATDT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Start s(c.version);
    Place place(s.dir.path, s.dir / "bin");
    prepare_call();
    EXPECT_EQ(config_dial_prefix(), c.prefix);
  }
}

// The callout list and CEXYZ.EXE are there to be found, so the empty results show that the steps
// were skipped, not that they came up empty. A listing would have set at least flag 2 in
// `protocol_flags`.
TEST(PrepareCall, IdentifyOnlyModeLoadsNoListsAndListsNoPrograms) {
  Start s;
  write_file(s.sys.data_dir + "CALLOUT.NET", "@5\r\n");
  make_program(s.dir / "CEXYZ.EXE");
  int line[2];
  // A socket pair stands in for the modem line: one end is passed by descriptor number through
  // QUOR_COM1, the other stays open until the checks are done, so the line does not read as
  // closed.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, line), 0);
  setenv("QUOR_COM1", ("fd:" + std::to_string(line[0])).c_str(), 1);
  call.calling_out = 1;
  call.has_identify_text = true;
  call.phone_number = "212-555-1234";
  Place place(s.dir.path, s.dir / "bin");
  prepare_call();
  EXPECT_EQ(place.out, "Calling '212-555-1234'\n\n");
  EXPECT_EQ(call.protocol_flags, 0u);
  EXPECT_EQ(call.script_timeout, 0.0);
  EXPECT_EQ(call.link_password, "");
  EXPECT_FALSE(current_network_entry().callouts_loaded);
  unsetenv("QUOR_COM1");
  close(line[1]);
}

// Each profile file contains its own name, with DATA/ in front for the data directory, so the
// loaded bytes tell which file was chosen. Instance 12 passes over the data directory's MODEM.DAT,
// and RESULTS.DAT counts only when no profile was loaded.
TEST(PrepareCall, ModemFileChoice) {
  struct {
    const char* name;
    int16_t instance;
    std::vector<std::string> data_files;  // in the data directory; RESULTS.DAT gets 2500 bytes
    bool here;                            // MODEM.DAT in the current directory
    const char* profile;                  // the file loaded as profile; "" none
    size_t results_bytes;
  } cases[] = {
      {"instance 1: the data directory's MODEM.DAT", 1, {"MODEM.DAT", "RESULTS.DAT"}, true, "DATA/MODEM.DAT", 0},
      {"instance 12: MODEM.012", 12, {"MODEM.DAT", "MODEM.012"}, true, "DATA/MODEM.012", 0},
      {"instance 12: then MODEM.DAT here", 12, {"MODEM.DAT"}, true, "MODEM.DAT", 0},
      {"no profile: RESULTS.DAT, at most 2000 bytes", 12, {"MODEM.DAT", "RESULTS.DAT"}, false, "", 2000},
      {"nothing", 1, {}, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start s;
    for (const std::string& f : c.data_files)
      write_file(s.sys.data_dir + f, f == "RESULTS.DAT" ? std::string(2500, 'r') : "DATA/" + f);
    if (c.here) write_file(s.dir / "MODEM.DAT", "MODEM.DAT");
    call.instance_number = c.instance;
    Place place(s.dir.path, s.dir / "bin");
    load_modem_files();
    EXPECT_EQ(call.has_modem_profile, *c.profile != 0);
    EXPECT_EQ(std::string(call.modem_profile.begin(), call.modem_profile.end()), c.profile);
    EXPECT_EQ(call.has_results_table, c.results_bytes != 0);
    EXPECT_EQ(call.results_table.size(), c.results_bytes);
    // A record takes 50 bytes, so the 2500-byte file, cut to 2000, gives 40 records and not 50.
    EXPECT_EQ(call.results_table_count, c.results_bytes / 50);
  }
}

// Only whole records count: 2010 bytes are cut to 2000 and give 40, 120 give 2 with 20 left over,
// 49 give none. An empty file still counts as a table, and an index just past the last record
// reads as an empty response.
TEST(PrepareCall, ResultsTableRecordsFromTheFile) {
  TempDir dir;
  memcpy(config.bytes + CFG_DATA_DIR, dir.path.c_str(), dir.path.size() + 1);
  struct {
    size_t file_size;
    size_t records;
  } cases[] = {{2010, 40}, {120, 2}, {49, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_size);
    std::vector<uint8_t> b(c.file_size, 0);
    // Marks the response field of each whole record; the zero byte after the letter ends the text,
    // so it reads back as "R".
    for (size_t at = 0; at + kResultsRecordSize <= b.size(); at += kResultsRecordSize) b[at + 23] = 'R';
    write_file(dir / "RESULTS.DAT", b);
    load_modem_files();
    ASSERT_TRUE(call.has_results_table);
    EXPECT_EQ(results_record_count(), c.records);
    if (c.records) {
      EXPECT_EQ(results_record(c.records - 1).response, "R");
    }
    EXPECT_EQ(results_record(c.records).response, "");
  }
}

}  // namespace
