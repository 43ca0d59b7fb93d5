#include "line/received_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/line/test_line.h"

namespace {

// The program's line with a peer that types into it; the buffer starts empty.
class ReceivedText : public testing::Test {
 protected:
  TestLine line;
  void SetUp() override {
    line.open_port();
    memset(received_text, 0, sizeof received_text);
    received_len = 0;
  }
  void type(const std::string& text) { peer_write(line.peer, Bytes(text.begin(), text.end())); }
  std::string buffer() const { return std::string(received_text, received_len); }
};

TEST_F(ReceivedText, FindsPlainCaseSensitiveText) {
  type("Welcome!\r\nNN:");
  EXPECT_EQ(received_contains("nn:"), 0);
  EXPECT_EQ(received_contains("NN:"), 1);
  EXPECT_EQ(received_contains("login:"), 0);
  EXPECT_EQ(buffer(), "Welcome!\r\nNN:");
}

TEST_F(ReceivedText, MatchStraddlingTwoCallsIsFound) {
  type("xxxxN");
  EXPECT_EQ(received_contains("NN:"), 0);
  type("N:");
  EXPECT_EQ(received_contains("NN:"), 1);
}

TEST_F(ReceivedText, KeepsTheLast127CharactersOnce128AreHeld) {
  // The marker is found in the pass that took it, then trimmed away.
  std::string text = "MARK" + std::string(120, 'a') + "0123456789";
  type(text);
  EXPECT_EQ(received_contains("MARK"), 1);
  EXPECT_EQ(received_len, 127);
  EXPECT_EQ(buffer(), text.substr(text.size() - 127));
  EXPECT_EQ(received_text[127], '\0');
  EXPECT_EQ(received_contains("MARK"), 0);
  EXPECT_EQ(received_contains("0123456789"), 1);
}

TEST_F(ReceivedText, BelowTheTrimPointEverythingStays) {
  std::string text(127, 'b');
  type(text);
  EXPECT_EQ(received_contains("z"), 0);
  EXPECT_EQ(received_len, 127);
}

TEST_F(ReceivedText, OnePassTakesAt250Characters) {
  std::string text = std::string(249, 'c') + "XY" + std::string(49, 'd');
  type(text);
  // "X" is the 250th character: taken; "Y" waits for the next pass.
  EXPECT_EQ(received_contains("XY"), 0);
  EXPECT_EQ(received_contains("X"), 1);  // still in the kept tail
  EXPECT_EQ(received_contains("XY"), 1);
  EXPECT_EQ(received_len, 127);
}

TEST_F(ReceivedText, ResetLengthDoesNotClearUntilTheNextCharacter) {
  type("NN:");
  ASSERT_EQ(received_contains("NN:"), 1);
  received_len = 0;
  EXPECT_EQ(received_contains("NN:"), 1);  // nothing new came: old text searched
  type("a");
  EXPECT_EQ(received_contains("NN:"), 0);  // "a" and a NUL now stand before "N:"
  EXPECT_EQ(received_contains("a"), 1);
}

TEST_F(ReceivedText, ReceivedNulEndsTheSearchableText) {
  type(std::string("ab\0NN:", 6));
  EXPECT_EQ(received_contains("NN:"), 0);
  EXPECT_EQ(received_contains("ab"), 1);
}

TEST_F(ReceivedText, LengthSetBeyondTheBufferIsHeldInside) {
  received_len = 60000;
  type("NN:");
  EXPECT_EQ(received_contains("NN:"), 0);  // no room left in this pass
  EXPECT_LE(received_len, kReceivedTextSize - 1);
  EXPECT_EQ(received_text[kReceivedTextSize - 1], '\0');
}

}  // namespace
