#include "link/random_password.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

bool all_capitals(const std::string& p) {
  return p.size() == kPasswordLetters && p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
}

TEST(RandomPassword, FifteenCapitalsThatCannotBeForetold) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string p = make_password(1234.5, 102.723);  // the same moment every time
    EXPECT_TRUE(all_capitals(p)) << p;
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(RandomPassword, SeededFormDependsOnlyOnTheSeed) {
  const double d = 102.723;
  std::string p = seeded_password(d * 0.50005, d);  // seed 5000
  EXPECT_TRUE(all_capitals(p)) << p;
  EXPECT_EQ(seeded_password(d * 3.50005, d), p);   // same fraction, same seed
  EXPECT_EQ(seeded_password(d * 0.500095, d), p);  // 5000.95 truncates to 5000
  EXPECT_NE(seeded_password(d * 0.50015, d), p);   // seed 5001
}

}  // namespace
