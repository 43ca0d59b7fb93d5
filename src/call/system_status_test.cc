/*
 * Holds the text going into the status JSON to exact escapes and runs each result through the JSON
 * parser, so a wrong expectation cannot pass as valid output. Text from files and names from the
 * host take different converters and have a test each. The last test reads a lab system from disk
 * and compares the process's globals and current folder before and after.
 */
#include "call/system_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "netfiles/network_table.h"
#include "state/call_state.h"
#include "support/netfiles/system_tree.h"
#include "support/os/json_check.h"
#include "support/os/test_support.h"

namespace {

// Input is code page 437, so \x82 comes out as é and \xff as a no-break space. The case with the
// NUL gives its length, 8, or the string would end at "nul".
TEST(SystemStatusJson, TextsOfTheFilesAreEscaped) {
  struct Case {
    std::string cp437, json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"\"quoted\" \\ back", "\"\\\"quoted\\\" \\\\ back\""},
      {"<script>&</script>", "\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\""},
      {std::string("nul\0\x01\x1b\x1f\x7f", 8), "\"nul\\u0000\\u0001\\u001b\\u001f\\u007f\""},
      {"\r\n\t", "\"\\r\\n\\t\""},
      {"Caf\x82 \xb3\xc4\xff", "\"Caf\u00e9 \u2502\u2500\u00a0\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text(c.cp437), c.json) << c.cp437;
    JsonValue v;
    std::string why;
    EXPECT_TRUE(parse_json(json_text(c.cp437), v, why)) << why;
  }
}

// Here the bytes count as UTF-8 already: valid ones pass unchanged, and each byte of a broken
// sequence becomes one U+FFFD, so the three-byte surrogate gives three.
TEST(SystemStatusJson, NamesOfTheSystemAreUtf8) {
  struct Case {
    std::string bytes, json;
  } cases[] = {
      {"/srv/j\u00fcrgen/bbs/", "\"/srv/j\u00fcrgen/bbs/\""},
      {"/srv/\xff\xfe/", "\"/srv/\ufffd\ufffd/\""},  // not UTF-8
      {"/srv/\xc3", "\"/srv/\ufffd\""},              // cut short
      {"\xed\xa0\x80", "\"\ufffd\ufffd\ufffd\""},    // a surrogate
      {"\xc0\xaf", "\"\ufffd\ufffd\""},              // overlong
      {"[::1]:23 \"<x>\"", "\"[::1]:23 \\\"\\u003cx\\u003e\\\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_host_text(c.bytes), c.json) << c.bytes;
    JsonValue v;
    std::string why;
    EXPECT_TRUE(parse_json(json_host_text(c.bytes), v, why)) << why;
  }
}

// A long-running program reads a system between its other work: the
// current folder and the records are as they were afterwards.
TEST(SystemStatusCollect, LeavesTheProcessAsItWas) {
  TempDir dir;
  LabSystem sys = lab_system(dir / "sys/", 5);
  write_system(sys);
  write_file(sys.networks[0].dir + "CALLOUT.NET", std::string("@9\r\n"));
  const std::string here = std::filesystem::current_path().string();
  // Values the lab system does not use, so anything the collecting leaves behind shows up below.
  call.partner_node = 4321;
  call.instance_ext = "777";
  networks = {};

  const SystemStatus s = collect_system_status(sys.root);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.folder, sys.root);
  ASSERT_EQ(s.networks.size(), 1u);
  EXPECT_EQ(s.networks[0].node, 5);
  ASSERT_EQ(s.networks[0].partners.size(), 1u);
  EXPECT_EQ(s.networks[0].partners[0].node, 9);

  EXPECT_EQ(std::filesystem::current_path().string(), here);
  EXPECT_EQ(call.partner_node, 4321);
  EXPECT_EQ(call.instance_ext, "777");
  EXPECT_TRUE(networks.entries.empty());

  const SystemStatus none = collect_system_status(dir / "nothing/");
  EXPECT_NE(none.error, "");
  EXPECT_EQ(std::filesystem::current_path().string(), here);
  JsonValue v;
  std::string why;
  EXPECT_TRUE(parse_json(status_json(none), v, why)) << why;
  EXPECT_TRUE(parse_json(status_json(s), v, why)) << why;
}

}  // namespace
