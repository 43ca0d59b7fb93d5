// The transfer steps of the call driver against a partner on a test line:
// what they book, and what they refuse to start.
#include "call/call_driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "call/accounting.h"
#include "call/recovery.h"
#include "netfiles/config_records.h"
#include "netfiles/contact_list.h"
#include "netfiles/network_log.h"
#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "os/console.h"
#include "os/dos_file.h"
#include "state/call_state.h"
#include "support/call/lab_call.h"
#include "support/line/test_line.h"
#include "support/os/test_support.h"
#include "support/transfer/fork_sender.h"
#include "transfer/external_protocol.h"
#include "transfer/ymodem_receive.h"

namespace {

constexpr uint16_t kPartner = 2;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One system (node 1) on COM1 of a test line, as call preparation leaves it,
// with the partner's contact record; its folder is the current directory.
class Steps : public testing::Test {
 protected:
  TempDir dir;
  TestLine line;
  LabSystem sys = lab_system(dir.path, 1);
  std::string console;

  void start(const std::string& ext) {
    line.open_port();
    write_system(sys);
    ContactEntry partner;
    partner.node = kPartner;
    partner.total_received = 1000;
    write_contacts(sys, {partner});
    ASSERT_EQ(chdir(sys.root.c_str()), 0);
    networks = {};
    recovery = {};
    contact_lock = {};
    load_config(sys.root + "CONFIG.DAT");
    ASSERT_TRUE(load_networks());
    select_network(0);
    call.instance_number = 1;
    call.instance_ext = ext;
    call.connect_speed = 38400;
    call.log_dir = config_netlog_dir();
    call.network_log_path = net("NETL001.LOG");
    disk_full_pause_seconds = 0.2;
    console_capture = &console;
  }
  virtual std::string extension() const { return "001"; }
  void SetUp() override { start(extension()); }
  void TearDown() override {
    console_capture = nullptr;
    network_log_write(nullptr);
    EXPECT_EQ(chdir("/"), 0);
  }
  std::string net(const std::string& name) const { return sys.networks[0].dir + name; }

  // The headers went through with partner node 2.
  void after_headers() {
    call.partner_node = call.connected_node = kPartner;
    call.link_stage = LINK_ON;
    call.send_header_result = call.receive_header_result = HEADER_WORKED;
    call.call_succeeded = 1;
  }
};

struct Announced {
  const char* name;
  int32_t size;    // in the partner's header
  size_t arrives;  // the file its sender sends, within one block of that
};
void PrintTo(const Announced& a, std::ostream* os) { *os << a.name; }

class BookedSize : public Steps, public testing::WithParamInterface<Announced> {};

// The books give what arrived, not what the header said.
TEST_P(BookedSize, IsTheSizeOfTheFileThatArrived) {
  const Announced& a = GetParam();
  const Bytes packet = pattern_bytes(a.arrives, 3);
  write_file(dir / "their.net", packet);
  after_headers();
  call.receive_size = a.size;
  reserve_inbound_names();
  const pid_t sender = fork_sender(line.peer, dir / "their.net", 1);
  receive_step();
  ASSERT_EQ(wait_exit_code(sender), 0) << console;
  EXPECT_EQ(call.bytes_received, static_cast<int32_t>(a.arrives));
  account_call();

  char field[32];
  snprintf(field, sizeof field, ", R:%4zuk", (a.arrives + 1023) / 1024);
  const std::string net_log = file_text(sys.log_dir + "NET.LOG");
  EXPECT_NE(net_log.find(field), std::string::npos) << net_log;
  const std::vector<ContactEntry> contacts = read_contacts(sys);
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].total_received, 1000u + a.arrives);
  const std::vector<FiledPacket> filed = filed_packets(sys.networks[0].dir);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_TRUE(filed[0].packet == text_of(packet));
}

const Announced kAnnounced[] = {
    {"LessThanSent", 1000, 2000},
    {"MinusOne", -1, 700},
    {"Lowest", INT32_MIN, 700},
    {"Exact", 5000, 5000},
};
INSTANTIATE_TEST_SUITE_P(Headers, BookedSize, testing::ValuesIn(kAnnounced),
                         [](const testing::TestParamInfo<Announced>& i) { return i.param.name; });

// With every inbound name taken, the packet could never be filed: the
// partner is refused before anything moves and keeps its packet.
class NoInboundName : public Steps, public testing::WithParamInterface<const char*> {
  std::string extension() const override { return GetParam(); }
};

TEST_P(NoInboundName, RefusesTheReceive) {
  for (unsigned n = 0; n <= 999; ++n) write_file(net("P1-0-" + std::to_string(n) + ".NET"), "filed");
  write_file(dir / "their.net", pattern_bytes(3000, 4));
  after_headers();
  call.receive_size = 3000;
  reserve_inbound_names();
  const std::string reserved = call.receive_path;  // none for the extension "net"
  const pid_t sender = fork_sender(line.peer, dir / "their.net", 1);
  receive_step();
  EXPECT_NE(wait_exit_code(sender), 0) << "the sender keeps its packet";
  EXPECT_EQ(call.receive_failed, 1);
  EXPECT_EQ(call.bytes_received, 0);
  account_call();

  // The network log cannot be filed either: it stays under its own name.
  EXPECT_NE(file_text(call.network_log_path).find("  ! No free inbound packet name; receive refused\r\n"),
            std::string::npos)
      << file_text(call.network_log_path);
  EXPECT_NE(file_text(sys.log_dir + "NET.LOG").find(", Tried R"), std::string::npos);
  if (!reserved.empty()) {
    struct stat st;
    EXPECT_NE(lstat(reserved.c_str(), &st), 0) << "nothing left under the reserved name";
  }
  for (const FiledPacket& p : filed_packets(sys.networks[0].dir)) EXPECT_EQ(p.packet, "filed") << p.name;
}

INSTANTIATE_TEST_SUITE_P(Extensions, NoInboundName, testing::Values("001", "net"));

// The names in a refusal's line are shown with their control bytes as '?':
// a packet's name could drive the terminal that shows the log.
TEST_F(Steps, ARefusedSendShowsItsNameSafely) {
  after_headers();
  write_file(net("Z\x1b[2J.net"), "ours");
  call.send_path = net("Z\x1b[2J.net");
  call.send_temp_path.clear();  // no temporary name free
  EXPECT_EQ(send_step(), 0);
  EXPECT_EQ(call.send_failed, 1);
  EXPECT_EQ(file_text(net("Z\x1b[2J.net")), "ours");
  network_log_write(nullptr);
  EXPECT_EQ(file_text(call.network_log_path),
            "  ! No free temporary name for " + net("Z?[2J.net") + "; packet not sent\r\n");
}

// A file at the temporary name is not ours: it is neither sent nor deleted,
// and no journal names it.
TEST_F(Steps, SendNeedsItsTemporaryNameFree) {
  after_headers();
  const Bytes ours = pattern_bytes(4000, 5);
  write_file(net("Z2.net"), ours);
  find_outbound_packet(kPartner);
  reserve_inbound_names();
  write_file(call.send_temp_path, "someone else's file");
  const pid_t receiver = fork();
  if (receiver == 0) {
    setenv("QUOR_COM1", ("fd:" + std::to_string(line.peer)).c_str(), 1);
    call = {};
    port = {};
    line_driver = {};
    com_open(1);
    uint8_t control = 0;
    uint16_t ok = 0;
    ymodem_receive_file(dir / "got", control, ok, 1);
    _exit(ok ? 0 : 1);
  }
  EXPECT_EQ(send_step(), 0);
  kill(receiver, SIGKILL);
  wait_exit_code(receiver);

  EXPECT_EQ(call.send_failed, 1);
  EXPECT_EQ(call.bytes_sent, 0);
  EXPECT_EQ(file_text(call.send_temp_path), "someone else's file");
  EXPECT_TRUE(file_text(call.send_path) == text_of(ours)) << "our packet waits for the next call";
  // The partner's receiver makes its file as it starts, so the file may be
  // there, but empty.
  EXPECT_EQ(file_text(dir / "got"), "") << "nothing reached the partner";
  EXPECT_FALSE(dos_file_exists(journal_file_name()));
  network_log_write(nullptr);
  EXPECT_EQ(file_text(call.network_log_path),
            "  ! Could not rename " + call.send_path + " to " + call.send_temp_path + "; packet not sent\r\n");
}

// The journal cannot be written once the names are held (the disk filled
// during the call): the packet is not sent, it stays under its name, the
// names are let go, and the network log says why. Then the partner's packet
// is refused too: nothing moves without a journal.
TEST_F(Steps, NoJournalNoTransfer) {
  after_headers();
  const Bytes ours = pattern_bytes(4000, 6);
  write_file(net("Z2.net"), ours);
  find_outbound_packet(kPartner);
  reserve_inbound_names();
  ASSERT_TRUE(claim_inbound_names());
  const std::string temp = call.send_temp_path, receive = call.receive_path;
  ASSERT_EQ(mkdir((journal_file_name() + ".new").c_str(), 0755), 0);  // the new journal cannot be made
  const pid_t receiver = fork();
  if (receiver == 0) {
    setenv("QUOR_COM1", ("fd:" + std::to_string(line.peer)).c_str(), 1);
    call = {};
    port = {};
    line_driver = {};
    com_open(1);
    uint8_t control = 0;
    uint16_t ok = 0;
    ymodem_receive_file(dir / "got", control, ok, 1);
    _exit(ok ? 0 : 1);
  }
  EXPECT_EQ(send_step(), 0);
  kill(receiver, SIGKILL);
  wait_exit_code(receiver);
  EXPECT_EQ(call.send_failed, 1);
  EXPECT_TRUE(file_text(net("Z2.net")) == text_of(ours)) << "our packet waits under its name";
  EXPECT_EQ(file_text(dir / "got"), "") << "nothing reached the partner";
  for (const std::string& name : {temp, receive}) {
    struct stat st;
    EXPECT_NE(lstat(name.c_str(), &st), 0) << name << ": the names are let go";
  }

  write_file(dir / "their.net", pattern_bytes(3000, 7));
  call.receive_size = 3000;
  const pid_t sender = fork_sender(line.peer, dir / "their.net", 1);
  receive_step();
  EXPECT_NE(wait_exit_code(sender), 0) << "the sender keeps its packet";
  EXPECT_EQ(call.receive_failed, 1);
  network_log_write(nullptr);
  const std::string log = file_text(call.network_log_path);
  EXPECT_NE(log.find("  ! No journal (recovery.001 cannot be written); " + net("Z2.net") + " not sent\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  ! No free inbound packet name; receive refused\r\n"), std::string::npos) << log;
  EXPECT_NE(console.find("Cannot write recovery.001"), std::string::npos) << console;
  rmdir((journal_file_name() + ".new").c_str());
}

}  // namespace
