/*
 * Runs a table of texts through parse_limit, with `out` preset so that an untouched value can be
 * told from a parsed one.
 */
#include "os/env_limit.h"

#include <gtest/gtest.h>

namespace {

TEST(EnvLimit, DecimalDigitsOnly) {
  // The 12-digit and 13-digit rows sit on either side of the length bound; "007" shows that
  // leading zeros stay decimal.
  struct Case {
    const char* text;
    bool ok;
    int64_t value;  // what `out` holds after, starting from 77
  } cases[] = {
      {nullptr, true, 77},
      {"0", true, 0},
      {"41024", true, 41024},
      {"007", true, 7},
      {"999999999999", true, 999999999999},
      {"1234567890123", false, 77},
      {"", false, 77},
      {"12k", false, 77},
      {"-5", false, 77},
      {"+5", false, 77},
      {" 5", false, 77},
      {"0x20", false, 77},
  };
  for (const Case& c : cases) {
    int64_t out = 77;
    const char* what = c.text ? c.text : "unset";
    EXPECT_EQ(parse_limit(c.text, out), c.ok) << what;
    EXPECT_EQ(out, c.value) << what;
  }
}

}  // namespace
