/*
 * Checks the loading of the configuration, instance and status records, and the status counter's
 * update, against files made in temp directories. The records are globals that keep their contents
 * from one test to the next, so each test loads or resets what it reads. The status tests load
 * CONFIG.DAT first, because it names the folder of STATUS.DAT.
 */
#include "netfiles/config_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "os/dos_file.h"
#include "state/call_state.h"
#include "support/netfiles/system_tree.h"
#include "support/os/test_support.h"

namespace {

// Runs `body` with the current directory at `dir`.
template <typename F>
void in_dir(const std::string& dir, F body) {
  char old[4096];
  // A failed assertion returns from this helper only; the calling test goes on.
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  body();
  ASSERT_EQ(chdir(old), 0);
}

// A CONFIG.OVR whose record k carries port number k + 10 at offset 9.
std::vector<uint8_t> override_file(size_t length) {
  std::vector<uint8_t> b(length, 0);
  // Offset 9 is in record 1 and gets 11; offset 1033 is in record 3 and gets 13. Past 255 the
  // number wraps in its byte.
  for (size_t off = 9; off < length; off += 512) b[off] = static_cast<uint8_t>(off / 512 + 1 + 10);
  return b;
}

// A record is used only if the file holds all of it; one byte less and the configured port 4 is
// taken. No record in the table carries a 4, so the two sources cannot be confused. Record 999
// gives 1009 % 256 = 241.
TEST(ConfigRecords, OverrideRecordChoice) {
  struct {
    int instance;
    long file_length;  // -1: no file
    int expected_port;
  } cases[] = {
      {3, 1536, 13},             // record 3 at offset 1024
      {3, 1535, 4},              // too short for record 3: the configured port
      {1, 512, 11},              // record 1
      {200, 102400, 210 % 256},  // record 200 at offset 101888
      {200, 102399, 4},
      {999, 999 * 512, (999 + 10) % 256},
      {2, -1, 4},  // no CONFIG.OVR at all
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file_length >= 0) write_file(dir / "CONFIG.OVR", override_file(static_cast<size_t>(c.file_length)));
    config = {};
    config.bytes[CFG_COM_PORT] = 4;
    // CONFIG.OVR is opened by its bare name, so the loader has to run inside the temp directory.
    in_dir(dir.path, [&] { load_instance_override(c.instance); });
    EXPECT_EQ(instance_port(), c.expected_port) << "instance " << c.instance << " length " << c.file_length;
  }
}

TEST(ConfigRecords, ShortConfigReadsAsZeros) {
  TempDir dir;
  // The data folder's field spans bytes 204 to 284, so 300 bytes fill it completely, while the
  // dial prefix at 5374 is beyond the file.
  std::vector<uint8_t> b(300, 'x');  // data dir text without a NUL, cut short
  write_file(dir / "CONFIG.DAT", b);
  // A leftover from before the load, which must be gone afterwards although the file does not
  // reach it.
  config.bytes[5000] = 7;
  load_config(dir / "CONFIG.DAT");
  EXPECT_EQ(config.bytes[5000], 0);
  EXPECT_EQ(config_data_dir(), std::string(kDirFieldSize, 'x'));  // cut at its space
  EXPECT_EQ(config_dial_prefix(), "");
}

TEST(ConfigRecords, TextFieldsAndSpeeds) {
  TempDir dir;
  LabSystem s = lab_system(dir.path, 77);
  s.com_port = 2;
  s.port_speed = 19200;
  s.dial_prefix = "ATDP";
  write_file(dir / "CONFIG.DAT", config_bytes(s));
  load_config(dir / "CONFIG.DAT");
  EXPECT_EQ(config_data_dir(), s.data_dir);
  EXPECT_EQ(config_netlog_dir(), s.log_dir);
  EXPECT_EQ(config_dial_prefix(), "ATDP");
  EXPECT_EQ(config_port_speed(2), 19200);
  EXPECT_EQ(config_u16(CFG_NODE), 77);
  // 100 characters are cut to 80, which leaves room for the closing zero.
  set_config_dial_prefix(std::string(100, 'P'));
  EXPECT_EQ(config_dial_prefix(), std::string(kDialPrefixFieldSize - 1, 'P'));
  EXPECT_EQ(config.bytes[CFG_DIAL_PREFIX + kDialPrefixFieldSize], 0);  // nothing written past the field
}

TEST(ConfigRecords, StatusUpdateAddsToWhatIsInTheFileNow) {
  TempDir dir;
  LabSystem s = lab_system(dir.path, 1);
  s.call_minutes = 100;
  s.host_version = 450;
  write_system(s);
  load_config(dir / "CONFIG.DAT");
  load_status();
  EXPECT_EQ(status_net_call_minutes(), 100);
  EXPECT_EQ(status_host_version(), 450);
  // Another instance adds its minutes meanwhile.
  std::vector<uint8_t> now = read_file(s.data_dir + "STATUS.DAT");
  // The low byte of the counter; its high byte is 0, as 100 fits in one byte, so the counter now
  // reads 200.
  now[ST_NET_CALL_MINUTES] = 200;
  now[150] = 0x5A;
  write_file(s.data_dir + "STATUS.DAT", now);
  // The result has to be 200 + 5, not the 100 loaded earlier + 5, which would drop the other
  // instance's minutes.
  status_add_minutes(5);
  std::vector<uint8_t> after = read_file(s.data_dir + "STATUS.DAT");
  ASSERT_EQ(after.size(), kStatusSize);
  EXPECT_EQ(record_u16(after.data(), ST_NET_CALL_MINUTES), 205);
  EXPECT_EQ(after[150], 0x5A);  // the host's bytes are carried unchanged
  now = after;
  // 65535 + 2 = 65537, of which 16 bits keep 1.
  put_u16(now.data(), ST_NET_CALL_MINUTES, 65535);
  write_file(s.data_dir + "STATUS.DAT", now);
  status_add_minutes(2);
  EXPECT_EQ(record_u16(read_file(s.data_dir + "STATUS.DAT").data(), ST_NET_CALL_MINUTES), 1);  // wraps
}

// The configuration is loaded so that the path is a real one; the update must neither fail nor
// create the file.
TEST(ConfigRecords, StatusUpdateWithoutFileDoesNothing) {
  TempDir dir;
  LabSystem s = lab_system(dir.path, 1);
  write_file(dir / "CONFIG.DAT", config_bytes(s));
  load_config(dir / "CONFIG.DAT");
  status_add_minutes(5);
  EXPECT_FALSE(dos_file_exists(s.data_dir + "STATUS.DAT"));
}

}  // namespace
