// The books of a call on a disk that has no room left: every rewrite of
// CALLOUT.NET, NET.LOG, CONTACT.NET and STATUS.DAT either goes in whole or
// leaves the file as it was. The system lies on a small file system mounted
// for the test (so the tests must run as root; they are skipped otherwise):
// a full tmpfs, and a ramfs, which cannot reserve room, with the files held
// to 4096 bytes by RLIMIT_FSIZE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "call/accounting.h"
#include "netfiles/callout_list.h"
#include "netfiles/config_records.h"
#include "netfiles/contact_list.h"
#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "os/console.h"
#include "state/call_state.h"
#include "support/call/lab_call.h"
#include "support/os/test_support.h"

namespace {

constexpr uint16_t kPartner = 123;
constexpr long kPage = 4096;

struct Disk {
  const char* name;
  const char* type;
  const char* options;
  bool held_to_a_page;  // RLIMIT_FSIZE: no file may grow past 4096 bytes
};
void PrintTo(const Disk& d, std::ostream* os) { *os << d.name; }

// CALLOUT.NET as the program writes it, a few bytes short of a page: the
// partner's entry has no password yet, so the new one makes the file cross
// into a page the disk does not have.
std::string callout_text() {
  CalloutEntry partner;
  partner.node = kPartner;
  std::string text = format_callout_line(partner);
  for (uint16_t node = 200; text.size() + 72 <= kPage - 65; ++node) {
    CalloutEntry other;
    other.node = node;
    other.password = "OTHERPW";
    text += format_callout_line(other);
  }
  CalloutEntry last;
  last.node = 999;
  last.password = std::string(static_cast<size_t>(kPage - 65 - 6) - text.size(), 'L');
  return text + format_callout_line(last);
}

// NET.LOG of whole lines, a few bytes short of a page.
std::string net_log_text() {
  std::string text;
  for (int i = 0; text.size() + 40 <= kPage - 6; ++i)
    text += "01/02/03 04:05:06 To   " + std::to_string(100 + i) + ", old\r\n";
  return text + std::string(kPage - 8 - text.size(), '-') + "\r\n";
}

std::string ending(const std::string& text) { return text.substr(text.size() > 100 ? text.size() - 100 : 0); }

class FullDisk : public testing::TestWithParam<Disk> {
 protected:
  TempDir dir;
  std::string mounted;

  void TearDown() override {
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
  }
};

TEST_P(FullDisk, RewritesGoInWholeOrLeaveTheOldFile) {
  const Disk& d = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small " << d.type << " needs root";
  const std::string disk = dir / "disk/";
  make_dirs(disk);
  if (mount(d.type, disk.c_str(), d.type, 0, d.options) != 0)
    GTEST_SKIP() << "cannot mount a " << d.type << ": " << strerror(errno);
  mounted = disk;

  LabSystem sys = lab_system(disk, 10);
  sys.call_minutes = 100;
  write_system(sys);
  const std::string net = sys.networks[0].dir;
  const std::string callout = callout_text(), old_log = net_log_text();
  ASSERT_GT(callout.size() + 15, static_cast<size_t>(kPage));
  ASSERT_LE(callout.size(), static_cast<size_t>(kPage));
  write_file(net + "CALLOUT.NET", callout);
  write_file(sys.log_dir + "NET.LOG", old_log);
  ContactEntry other, partner;
  other.node = 99;
  other.total_received = 5;
  partner.node = kPartner;
  write_contacts(sys, {other, partner});
  const std::vector<uint8_t> status_before = read_file(sys.data_dir + "STATUS.DAT");
  if (!d.held_to_a_page) {
    // The rest of the disk, to the last page.
    const int fill = open((disk + "filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fill, 0);
    const std::string page(kPage, 'f');
    while (write(fill, page.data(), page.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fill);
  }

  // The books of a call that agreed a new password and moved 90 seconds.
  call = {};
  networks = {};
  contact_lock = {};
  call.instance_number = 1;
  call.instance_ext = "001";
  call.call_time = 1700000000;
  load_config(sys.root + "CONFIG.DAT");
  ASSERT_TRUE(load_networks());
  select_network(0);
  call.log_dir = config_netlog_dir();
  call.network_log_path = dir / "NETL001.LOG";  // off the small disk, to be read
  load_callouts();
  load_contacts();
  call.calling_out = 1;
  call.partner_node = call.connected_node = kPartner;
  call.link_stage = LINK_ON;
  call.send_header_result = call.receive_header_result = HEADER_WORKED;
  call.call_succeeded = 1;
  call.new_password_state = PASSWORD_AGREED;
  call.link_password = "QWERTZUIOPASDFG";
  call.connect_time = 1000.0;
  call.carrier_lost_time = 1090.0;

  const pid_t child = fork();
  if (child == 0) {
    std::string console;
    console_capture = &console;
    if (d.held_to_a_page) {
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {kPage, kPage};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    account_call();
    console_capture = nullptr;
    write_file(dir / "console", console);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string callout_after = file_text(net + "CALLOUT.NET");
  EXPECT_TRUE(callout_after == callout) << "every entry whole, the old password kept; it ends: "
                                        << testing::PrintToString(ending(callout_after));
  const std::string console = file_text(dir / "console");
  EXPECT_NE(console.find("New password NOT stored: CALLOUT.NET keeps the old one.\n"), std::string::npos) << console;
  EXPECT_EQ(console.find("Now using password"), std::string::npos) << console;
  EXPECT_NE(file_text(call.network_log_path).find("  ! New password not stored in CALLOUT.NET; the old one stays\r\n"),
            std::string::npos);

  const std::string log = file_text(sys.log_dir + "NET.LOG");
  EXPECT_EQ(log.find('\0'), std::string::npos) << "NET.LOG ends: " << testing::PrintToString(ending(log));
  EXPECT_TRUE(log == old_log) << "the line is lost, the old NET.LOG whole; it ends: "
                              << testing::PrintToString(ending(log));

  // Written in place over bytes the disk holds already: these fit.
  const std::vector<ContactEntry> contacts = read_contacts(sys);
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[0], other);
  EXPECT_EQ(contacts[1].connect_count, 1);
  const std::vector<uint8_t> status_after = read_file(sys.data_dir + "STATUS.DAT");
  EXPECT_EQ(status_after.size(), status_before.size());
  EXPECT_EQ(status_call_minutes(sys), 101);
}

const Disk kDisks[] = {
    {"FullTmpfs", "tmpfs", "size=64k", false},
    {"RamfsThatCannotReserve", "ramfs", "", true},
};
INSTANTIATE_TEST_SUITE_P(Disks, FullDisk, testing::ValuesIn(kDisks),
                         [](const testing::TestParamInfo<Disk>& i) { return i.param.name; });

}  // namespace
