#include "netfiles/record_writers.h"

#include <gtest/gtest.h>

#include <string>

#include "netfiles/config_records.h"
#include "netfiles/network_table.h"

namespace {

// What the writers put in is what the loaders read back; a text longer than
// its field is cut to the field, with its closing zero kept, which is how
// relayer-config's init tells that a folder does not fit.
TEST(RecordWriters, FieldsReadBackAndLongTextsAreCutToTheirField) {
  SystemRecords s = system_records("/srv/bbs/", 12, "QUORnet");
  s.port_speed = 49664;
  s.networks[0].type = 3;
  const std::string long_dir = "/" + std::string(120, 'd') + "/";
  s.log_dir = long_dir;
  const std::vector<uint8_t> c = config_bytes(s);
  ASSERT_EQ(c.size(), kConfigSize);
  EXPECT_EQ(record_text(c.data(), c.size(), CFG_DATA_DIR, kDirFieldSize), "/srv/bbs/DATA/");
  EXPECT_EQ(record_text(c.data(), c.size(), CFG_NETLOG_DIR, kDirFieldSize), long_dir.substr(0, kDirFieldSize - 1));
  EXPECT_EQ(record_u16(c.data(), CFG_NODE), 12);
  EXPECT_EQ(record_u16(c.data(), CFG_PORT_SPEEDS + 2 * s.com_port), 49664);
  for (size_t i = 0; i < kConnectStringCount; ++i)
    EXPECT_EQ(record_text(c.data(), c.size(), CFG_CONNECT + i * kResultTextSize, kResultTextSize),
              hayes_connect_strings()[i]);

  const std::vector<uint8_t> st = status_bytes(s);
  ASSERT_EQ(st.size(), kStatusSize);
  EXPECT_EQ(record_u16(st.data(), ST_HOST_VERSION), s.host_version);

  s.networks.push_back({std::string(20, 'n'), long_dir, 7, 0});
  const std::vector<uint8_t> all = networks_bytes(s);
  ASSERT_EQ(all.size(), 2 * kNetworkRecordSize);
  const NetworkEntry first = decode_network(all.data());
  EXPECT_EQ(first.name, "QUORnet");
  EXPECT_EQ(first.dir, "/srv/bbs/NET/");
  EXPECT_EQ(first.node, 12);
  EXPECT_EQ(first.type, 3);
  const NetworkEntry second = decode_network(all.data() + kNetworkRecordSize);
  EXPECT_EQ(second.name, std::string(kNetworkNameSize - 1, 'n'));
  EXPECT_EQ(second.dir, long_dir.substr(0, kNetworkDirSize - 1));
  EXPECT_EQ(second.node, 7);
}

}  // namespace
