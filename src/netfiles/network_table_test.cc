/*
 * Checks the network table against real files in a temporary system directory. Each test builds a
 * Tree, loads the table from the NETWORKS.DAT written there, sometimes after damaging or removing
 * it, and then looks at the globals networks and call. Because those globals, the environment and
 * the working directory belong to the whole process, Tree sets them up afresh each time.
 */
#include "netfiles/network_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "netfiles/config_records.h"
#include "state/call_state.h"
#include "support/netfiles/system_tree.h"
#include "support/os/test_support.h"

namespace {

// The member order matters: dir is built before sys, which uses its path, and is destroyed only
// after the destructor body has left the directory.
struct Tree {
  TempDir dir;
  LabSystem sys;
  std::string old_cwd;
  explicit Tree(int network_count) : sys(lab_system(dir.path, 5)) {
    sys.networks.clear();
    for (int i = 0; i < network_count; ++i) {
      LabNetwork n;
      n.name = "net" + std::to_string(i);
      n.dir = dir.path + "N" + std::to_string(i) + "/";
      // Nodes count up from 100, so a test can tell from the node which entry it got: entry 1 has
      // 101.
      n.node = static_cast<uint16_t>(100 + i);
      sys.networks.push_back(n);
    }
    write_system(sys);
    config = {};
    load_config(dir / "CONFIG.DAT");
    char buf[4096];
    old_cwd = getcwd(buf, sizeof buf);
    // QUOR_NET.DAT is opened by its bare name, so the working directory must be the temporary one.
    EXPECT_EQ(chdir(dir.path.c_str()), 0);
    // A value from the caller's environment or an earlier case would otherwise decide the start-up
    // index.
    unsetenv("QUOR_NET");
    call = {};
  }
  ~Tree() { EXPECT_EQ(chdir(old_cwd.c_str()), 0); }
};

TEST(NetworkTable, RecordsAreDecodedByteByByte) {
  Tree t(2);
  ASSERT_TRUE(load_networks());
  ASSERT_EQ(network_count(), 2);
  EXPECT_EQ(networks.entries[1].name, "net1");
  EXPECT_EQ(networks.entries[1].dir, t.dir / "N1/");
  EXPECT_EQ(networks.entries[1].node, 101);
  EXPECT_FALSE(networks.entries[1].callouts_loaded);
}

TEST(NetworkTable, PartialRecordIgnoredAndPointerBytesNeverUsed) {
  Tree t(3);
  std::vector<uint8_t> b = read_file(t.sys.data_dir + "NETWORKS.DAT");
  for (size_t i = 88; i < 100; ++i) b[i] = 0xEE;  // stale pointers in the file
  // Two whole records and half of the third: 250 / 100 gives 2.
  b.resize(250);
  write_file(t.sys.data_dir + "NETWORKS.DAT", b);
  ASSERT_TRUE(load_networks());
  EXPECT_EQ(network_count(), 2);
  EXPECT_FALSE(networks.entries[0].callouts_loaded);
  EXPECT_TRUE(networks.entries[0].callouts.empty());
  EXPECT_FALSE(networks.entries[0].contacts_loaded);
}

TEST(NetworkTable, FieldsWithoutNulAreCutAtTheirSpace) {
  Tree t(1);
  // With no zero byte anywhere, only the size of each field's space can end its text: 16 bytes for
  // the name, 69 for the directory.
  std::vector<uint8_t> b(100, 'A');
  write_file(t.sys.data_dir + "NETWORKS.DAT", b);
  ASSERT_TRUE(load_networks());
  EXPECT_EQ(networks.entries[0].name, std::string(16, 'A'));
  EXPECT_EQ(networks.entries[0].dir, std::string(69, 'A'));
}

TEST(NetworkTable, MissingOrShortFileGivesTheDefaultEntry) {
  // -1 stands for no file, 0 for an empty one, and 99 is one byte short of a record, so the count
  // is 0 each time.
  for (int length : {-1, 0, 99}) {
    Tree t(1);
    if (length < 0)
      unlink((t.sys.data_dir + "NETWORKS.DAT").c_str());
    else
      write_file(t.sys.data_dir + "NETWORKS.DAT", std::vector<uint8_t>(static_cast<size_t>(length), 1));
    EXPECT_FALSE(load_networks()) << length;
    use_default_network();
    ASSERT_EQ(network_count(), 1);
    EXPECT_EQ(networks.entries[0].name, "QUORnet");
    EXPECT_EQ(networks.entries[0].dir, t.sys.data_dir);
    EXPECT_EQ(networks.entries[0].node, 5);
  }
}

// Each row sets the sources it needs and gives the index that must win. Indexes start at 0, so
// with 2 networks a request of 3 and an environment value of 7 are both out of range.
TEST(NetworkTable, StartUpIndexFromItsThreeSources) {
  struct {
    int networks;
    int requested;
    const char* env;   // nullptr: unset
    const char* file;  // nullptr: no QUOR_NET.DAT
    int expected;
  } cases[] = {
      {3, 2, "1", "0", 2},           // the command line wins
      {2, 3, nullptr, nullptr, 0},   // out of range: ignored
      {2, 3, "1", nullptr, 1},       // then the environment
      {2, -1, "7", "1", 0},          // environment out of range: 0, the file is not read
      {2, -1, " +1x", nullptr, 1},   // usual conversion
      {2, -1, "", "1", 0},           // set but empty: 0
      {2, -1, nullptr, "1\r\n", 1},  // the file
      {2, -1, nullptr, "5", 0},
      {2, -1, nullptr, "0000000001", 1},   // ten bytes are read
      {2, -1, nullptr, "00000000001", 0},  // the eleventh is not
      {2, -1, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    Tree t(c.networks);
    if (c.env) setenv("QUOR_NET", c.env, 1);
    if (c.file) write_file(t.dir / "QUOR_NET.DAT", std::string(c.file));
    // Loading comes first: it resets the current index, and the range check needs the entry count.
    ASSERT_TRUE(load_networks());
    choose_network_index(static_cast<int16_t>(c.requested));
    EXPECT_EQ(networks.current, c.expected)
        << c.requested << " env " << (c.env ? c.env : "-") << " file " << (c.file ? c.file : "-");
  }
}

TEST(NetworkTable, SelectByIndexAndByName) {
  Tree t(3);
  ASSERT_TRUE(load_networks());
  select_network(1);
  EXPECT_EQ(networks.current_net_name, "net1");
  EXPECT_EQ(networks.current_net_dir, t.dir / "N1/");
  EXPECT_EQ(networks.current_net_node, 101);
  // With three entries the last index is 2, so 3 is the first one refused.
  select_network(3);  // out of range: nothing changes
  select_network(-1);
  EXPECT_EQ(networks.current, 1);
  EXPECT_EQ(networks.current_net_name, "net1");

  select_network_by_name("NET2");  // letter case ignored
  EXPECT_EQ(networks.current, 2);
  EXPECT_EQ(networks.current_net_node, 102);
  // The partner name keeps the spelling asked for, not the entry's own "net2".
  EXPECT_EQ(call.partner_net_name, "NET2");

  // An unknown name is still recorded as the partner's, while the current network stays.
  select_network_by_name("nowhere");
  EXPECT_EQ(networks.current, 2);
  EXPECT_EQ(call.partner_net_name, "nowhere");

  // An overlong name is cut to 48 characters when recorded.
  select_network_by_name(std::string(100, 'n').c_str());
  EXPECT_EQ(call.partner_net_name.size(), 48u);
  EXPECT_EQ(networks.current, 2);
}

}  // namespace
