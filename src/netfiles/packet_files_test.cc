#include "netfiles/packet_files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include "netfiles/network_table.h"
#include "os/dos_file.h"
#include "state/call_state.h"
#include "support/os/test_support.h"

namespace {

// One network whose folder is a temp dir.
struct Net {
  TempDir dir;
  Net() {
    networks = {};
    call = {};
    call.instance_ext = "net";
    NetworkEntry e;
    e.name = "net";
    e.dir = dir.path;
    e.node = 1;
    networks.entries.push_back(e);
    select_network(0);
  }
  std::string operator/(const std::string& name) const { return dir / name; }
  void create(const std::vector<std::string>& names, const std::string& text = "old") const {
    for (const std::string& name : names) write_file(dir / name, text);
  }
  // How many names in the folder end in `extension` (any letter case).
  int count_ending(const char* extension) const {
    int count = 0;
    DIR* d = opendir(dir.path.c_str());
    while (dirent* e = readdir(d)) {
      size_t n = strlen(e->d_name), x = strlen(extension);
      if (n > x && strcasecmp(e->d_name + n - x, extension) == 0) ++count;
    }
    closedir(d);
    return count;
  }
};

std::vector<std::string> numbered(unsigned from, unsigned to, const std::string& extension) {
  std::vector<std::string> names;
  for (unsigned n = from; n <= to; ++n) names.push_back("P1-0-" + std::to_string(n) + extension);
  return names;
}

TEST(PacketFiles, OutboundPacketChoice) {
  const struct {
    std::vector<std::pair<std::string, std::string>> files;
    std::string path;  // empty: none
    int32_t size;
  } cases[] = {
      {{{"Z12.net", "zzz"}, {"S12.net", "sssss"}}, "Z12.net", 3},
      {{{"S12.net", "sssss"}}, "S12.net", 5},
      {{{"Z12.NET", "ZZZZ"}}, "Z12.net", 4},  // written by a DOS tool
      {{{"Z120.net", "x"}, {"S1.net", "y"}}, "", 0},
      {{}, "", 0},
      // An empty file is nothing to send and hides nothing behind it.
      {{{"Z12.net", ""}, {"S12.net", "sssss"}}, "S12.net", 5},
      {{{"Z12.net", ""}}, "Z12.net", 0},
      // Packets that found a new one under their name wait under names of
      // their own, sent after it in their order.
      {{{"Z12.net", ""}, {"S12.002", "bb"}, {"Z12.001", ""}, {"S12.001", "a"}}, "S12.001", 1},
      {{{"Z12.003", "ccc"}, {"S12.010", "x"}}, "Z12.003", 3},
      {{{"Z12.net", "zz"}, {"Z12.001", "a"}}, "Z12.net", 2},
      {{{"Z12.0001", "x"}, {"Z12.000", "x"}, {"Z12.1", "x"}, {"Z13.001", "x"}}, "", 0},
  };
  for (const auto& c : cases) {
    Net n;
    for (const auto& [name, text] : c.files) write_file(n / name, text);
    call.send_path = "stale";
    call.send_size = 77;
    find_outbound_packet(12);
    EXPECT_EQ(call.send_path, c.path.empty() ? "" : n / c.path);
    EXPECT_EQ(call.send_size, c.size) << c.path;
  }
}

TEST(PacketFiles, ReservedInboundNames) {
  const struct {
    std::vector<std::string> existing;
    const char* extension;
    std::string receive, send_temp;  // names in the folder, or "old"
  } cases[] = {
      {{"P1-0-1.001"}, "001", "P1-0-2.001", "P1-0-3.001"},
      {{}, "net", "P1-0-1.net", "P1-0-2.net"},
      {{"P1-0-1.NET", "P1-0-3.net", "P1-0-0.net"}, "net", "P1-0-2.net", "P1-0-4.net"},
      {{"P1-0-1.002"}, "001", "P1-0-1.001", "P1-0-2.001"},
      {numbered(1, 998, ".001"), "001", "P1-0-999.001", "old"},
      {numbered(1, 999, ".001"), "001", "old", "old"},
  };
  for (const auto& c : cases) {
    Net n;
    n.create(c.existing);
    call.instance_ext = c.extension;
    call.receive_path = call.send_temp_path = "old";
    reserve_inbound_names();
    EXPECT_EQ(call.receive_path, c.receive == "old" ? "old" : n / c.receive) << c.existing.size();
    EXPECT_EQ(call.send_temp_path, c.send_temp == "old" ? "old" : n / c.send_temp) << c.existing.size();
  }
}

// The names a run reserves it holds: made empty with O_EXCL, so that a run
// that looks next (another process: it knows nothing of the first's holds)
// takes others, and none is ever made through a link at its name. A hold
// goes only while it is still the empty file that was made.
TEST(PacketFiles, ReservedNamesAreHeldSoThatNoOtherRunGetsThem) {
  Net n;
  call.instance_ext = "001";
  ASSERT_EQ(symlink((n / "elsewhere").c_str(), (n / "P1-0-3.001").c_str()), 0);  // dangling
  reserve_inbound_names();
  ASSERT_EQ(call.receive_path, n / "P1-0-1.001");
  ASSERT_EQ(call.send_temp_path, n / "P1-0-2.001");
  ASSERT_EQ(hold_inbound_name(call.receive_path), 0);
  ASSERT_EQ(hold_inbound_name(call.send_temp_path), 0);
  EXPECT_EQ(file_text(call.receive_path), "");
  reserve_inbound_names();  // this run looks again: its own names are free for it
  EXPECT_EQ(call.receive_path, n / "P1-0-1.001");
  EXPECT_EQ(call.send_temp_path, n / "P1-0-2.001");

  const std::vector<std::string> first = held_inbound_names();
  for (const std::string& name : first) forget_inbound_name(name);  // as another run sees the folder
  reserve_inbound_names();
  EXPECT_EQ(call.receive_path, n / "P1-0-4.001");
  EXPECT_EQ(call.send_temp_path, n / "P1-0-5.001");
  errno = 0;
  EXPECT_NE(hold_inbound_name(n / "P1-0-1.001"), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_NE(hold_inbound_name(n / "P1-0-3.001"), 0) << "a link at the name is not followed";
  EXPECT_FALSE(dos_file_exists(n / "elsewhere"));

  // Let go: removed while still the empty file made; kept once it holds anything.
  ASSERT_EQ(hold_inbound_name(call.receive_path), 0);
  ASSERT_EQ(hold_inbound_name(call.send_temp_path), 0);
  write_file(call.send_temp_path, "a packet");
  release_inbound_name(call.receive_path);
  release_inbound_name(call.send_temp_path);
  EXPECT_FALSE(dos_file_exists(call.receive_path));
  EXPECT_EQ(file_text(call.send_temp_path), "a packet");
  EXPECT_TRUE(held_inbound_names().empty());
}

TEST(PacketFiles, FilingTheInboundPacket) {
  const struct {
    const char* what;
    std::vector<std::string> existing;
    std::string packet;  // created with "pkt" unless `missing`
    bool missing;
    int also_log;
    uint16_t node;
    uint16_t result;
    std::string filed;  // where "pkt" is afterwards
    std::string log;    // where the network log went; empty: it stayed
    std::string note;   // the .LSY; empty: none anywhere
    std::string note_text;
  } cases[] = {
      {"next free number",
       {"P1-0-0.NET"},
       "P1-0-2.001",
       false,
       1,
       70,
       0,
       "P1-0-1.NET",
       "P1-0-1.LOG",
       "P1-0-1.LSY",
       "70"},
      {"our own lower-case name is taken too",
       {"p1-0-0.net"},
       "P1-0-2.001",
       false,
       1,
       40000,
       0,
       "P1-0-1.NET",
       "P1-0-1.LOG",
       "P1-0-1.LSY",
       "-25536"},
      {"a .net packet is filed in place",
       {},
       "P1-0-1.net",
       false,
       1,
       12,
       0,
       "P1-0-1.net",
       "P1-0-1.LOG",
       "P1-0-1.LSY",
       "12"},
      {"in place, packet alone", {}, "P1-0-1.NeT", false, 0, 12, 0, "P1-0-1.NeT", "", "", ""},
      {"packet alone", {}, "P1-0-2.001", false, 0, 70, 0, "P1-0-0.NET", "", "", ""},
      {"partner unknown: no note", {}, "P1-0-2.001", false, 1, 0, 0, "P1-0-0.NET", "P1-0-0.LOG", "", ""},
      {"missing packet: companions at the first number",
       {},
       "P1-0-2.001",
       true,
       1,
       5,
       0xFFFF,
       "",
       "P1-0-0.LOG",
       "P1-0-0.LSY",
       "5"},
      {"missing packet: another packet's companions are left alone",
       {"P1-0-0.NET", "P1-0-0.LSY"},
       "P1-0-2.001",
       true,
       1,
       5,
       0xFFFF,
       "",
       "P1-0-1.LOG",
       "P1-0-1.LSY",
       "5"},
      {"every number taken", numbered(0, 999, ".NET"), "P1-0-2.001", false, 1, 5, 0xFFFF, "P1-0-2.001", "", "", ""},
  };
  for (const auto& c : cases) {
    Net n;
    n.create(c.existing);
    if (!c.missing) write_file(n / c.packet, "pkt");
    call.network_log_path = n / "NETL001.LOG";
    write_file(call.network_log_path, "log");
    call.connected_node = c.node;
    EXPECT_EQ(file_inbound_packet(n / c.packet, c.also_log), c.result) << c.what;
    if (!c.filed.empty()) {
      EXPECT_EQ(file_text(n / c.filed), "pkt") << c.what;
    }
    for (const std::string& name : c.existing) EXPECT_EQ(file_text(n / name), "old") << c.what;
    if (c.log.empty()) {
      EXPECT_EQ(file_text(call.network_log_path), "log") << c.what;
    } else {
      EXPECT_EQ(file_text(n / c.log), "log") << c.what;
      EXPECT_FALSE(dos_file_exists(call.network_log_path)) << c.what;
    }
    if (c.note.empty()) {
      EXPECT_EQ(n.count_ending(".LSY"), 0) << c.what;
    } else {
      EXPECT_EQ(file_text(n / c.note), c.note_text) << c.what;
    }
  }
}

std::vector<uint8_t> header_bytes(std::initializer_list<unsigned> values) {
  std::vector<uint8_t> b(values.begin(), values.end());
  return b;
}

TEST(PacketFiles, LocalMessagesAreAppended) {
  Net n;
  std::string text(40000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  NetMessageHeader notice{70, 1, 70, 1, 15, 0, 0, 0x01020304, 40000, 0};
  append_local_message(notice, nullptr, text.data(), "T");
  EXPECT_EQ(notice.data_length, 32755u + 2);

  const uint16_t list[] = {300, 2};
  NetMessageHeader to_list{9, 2, 70, 1, 15, 3, 2, 5, 2, 0};
  append_local_message(to_list, list, "hi", "");
  EXPECT_EQ(to_list.dest_node, 0);

  NetMessageHeader empty{9, 2, 70, 1, 15, 0, 3, 6, 55, 0};
  append_local_message(empty, nullptr, nullptr, nullptr);
  EXPECT_EQ(empty.list_count, 0);
  EXPECT_EQ(empty.data_length, 0u);

  std::vector<uint8_t> want =
      header_bytes({70, 0, 1, 0, 70, 0, 1, 0, 15, 0, 0, 0, 0, 0, 4, 3, 2, 1, 0xF5, 0x7F, 0, 0, 0, 0});
  const std::string body = std::string("T", 2) + text.substr(0, 32755);  // the title with its NUL, the text cut
  want.insert(want.end(), body.begin(), body.end());
  std::vector<uint8_t> second =
      header_bytes({0, 0, 2, 0, 70, 0, 1, 0, 15, 0, 3, 0, 2, 0, 5, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0x2C, 1, 2, 0, 'h', 'i'});
  want.insert(want.end(), second.begin(), second.end());
  std::vector<uint8_t> third = header_bytes({9, 0, 2, 0, 70, 0, 1, 0, 15, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  want.insert(want.end(), third.begin(), third.end());
  EXPECT_EQ(read_file(n / "LOCAL.NET"), want);
}

}  // namespace
