/*
 * Feeds offers and pieces of data to an Incoming that writes to a real temporary folder, then
 * checks both its state and what is left on disk. The offer comes before any piece, and the
 * fixture's file supplies size, CRC and data alike, so a test that resizes it does so before
 * offering. The announced name appears in the folder only once the last byte is in and the CRC
 * matches.
 */
#include "fhslink/incoming.h"

#include <gtest/gtest.h>

#include "fhslink/crc32.h"
#include "support/os/test_support.h"

namespace {

struct IncomingTest : ::testing::Test {
  TempDir dir;
  Incoming rx;
  std::vector<uint8_t> file;
  void SetUp() override {
    // i * 7 alone repeats every 256 bytes; adding i / 256 makes neighbouring blocks differ (byte 0
    // is 0, byte 256 is 1), so a piece stored a block off would show in the comparison.
    for (int i = 0; i < 5000; ++i) file.push_back(uint8_t(i * 7 + i / 256));
    rx.dir_host = rx.dir_shown = dir.path + "in";
    make_dirs(rx.dir_host);
  }
  void offer(const std::string& name, uint32_t crc) {
    Offer o;
    o.kind = OFFER_FILE;
    o.size = uint32_t(file.size());
    o.crc = crc;
    o.name = name;
    incoming_offer(rx, o);
  }
  uint32_t good_crc() const { return crc32_update(0, file.data(), file.size()); }
  DataResult piece(uint32_t offset, uint32_t length) { return incoming_data(rx, offset, file.data() + offset, length); }
};

TEST_F(IncomingTest, PiecesInAnyOrderMakeTheFileUnderItsNameOnlyAtTheEnd) {
  offer("../../S3.NET", good_crc());
  ASSERT_EQ(rx.state, RX_RECEIVING);
  EXPECT_EQ(piece(3000, 2000), DATA_NEW);
  EXPECT_EQ(piece(1000, 1000), DATA_NEW);
  EXPECT_EQ(piece(1000, 1000), DATA_OLD);  // again: nothing new
  // cum counts only what is in order from byte 0, and that byte is still missing.
  EXPECT_EQ(rx.cum, 0u);
  Status st;
  incoming_report(rx, st);
  ASSERT_EQ(st.holes.size(), 2u);
  EXPECT_EQ(st.holes[0].start, 0u);
  EXPECT_EQ(st.holes[0].end, 1000u);
  EXPECT_EQ(st.holes[1].start, 2000u);
  EXPECT_EQ(st.span_end, 5000u);
  std::vector<std::string> names = names_in(dir / "in");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0], "S3.NET");  // only the temporary file so far
  EXPECT_EQ(piece(0, 1000), DATA_NEW);
  // Bytes 0 to 1999 and 3000 to 4999 are held, so of 1500 to 3099 only the 1000 bytes from 2000
  // are new, and they complete the file.
  EXPECT_EQ(piece(1500, 1600), DATA_NEW);  // overlaps both sides of the last gap
  EXPECT_EQ(rx.state, RX_DONE);
  EXPECT_EQ(rx.final_shown, dir.path + "in/S3.NET");
  EXPECT_EQ(read_file(dir / "in/S3.NET"), file);
  EXPECT_EQ(names_in(dir / "in"), std::vector<std::string>{"S3.NET"});
}

TEST_F(IncomingTest, AFileThatFailsItsCheckIsNotKept) {
  // One flipped bit: all 5000 bytes are still taken as new, and only the check at completion
  // fails.
  offer("S3.NET", good_crc() ^ 1);
  EXPECT_EQ(piece(0, 5000), DATA_NEW);
  EXPECT_EQ(rx.state, RX_FAILED);
  EXPECT_TRUE(names_in(dir / "in").empty());
}

TEST_F(IncomingTest, AbortRemovesThePartialFile) {
  offer("S3.NET", good_crc());
  EXPECT_EQ(piece(0, 2500), DATA_NEW);
  EXPECT_EQ(names_in(dir / "in").size(), 1u);  // the temporary file
  incoming_abort(rx, "line lost");
  EXPECT_EQ(rx.state, RX_FAILED);
  EXPECT_TRUE(names_in(dir / "in").empty());
}

TEST_F(IncomingTest, DataOutsideTheFileOrTheWindowIsDropped) {
  // Three windows long, so that offset kReceiveWindow is still inside the file and only the window
  // can refuse it.
  file.resize(3 * kReceiveWindow);
  offer("S3.NET", good_crc());
  struct Case {
    uint32_t offset;
    uint32_t length;
  } cases[] = {
      {uint32_t(file.size()), 1},        // past the end
      {uint32_t(file.size()) - 10, 11},  // runs past the end
      {0xFFFFFFF0u, 0x20},               // wraps around
      {kReceiveWindow, 100},             // too far ahead of what is in order
      {5, 0},                            // empty
  };
  std::vector<uint8_t> bytes(0x20, 1);
  for (const Case& c : cases) EXPECT_EQ(incoming_data(rx, c.offset, bytes.data(), c.length), DATA_DROPPED) << c.offset;
  EXPECT_EQ(rx.state, RX_RECEIVING);
  EXPECT_TRUE(rx.ranges.empty());
}

TEST_F(IncomingTest, AnExistingFileIsNeverReplaced) {
  write_file(dir / "in/S3.NET", std::string("older"));
  offer("S3.NET", good_crc());
  EXPECT_EQ(piece(0, 5000), DATA_NEW);
  EXPECT_EQ(rx.state, RX_DONE);
  EXPECT_EQ(file_text(dir / "in/S3.NET"), "older");
  EXPECT_EQ(rx.final_shown, dir.path + "in/S3.NET.1");
  EXPECT_EQ(read_file(dir / "in/S3.NET.1"), file);
}

TEST_F(IncomingTest, UnusableNamesAndNothingToReceive) {
  offer("..", good_crc());
  EXPECT_EQ(rx.state, RX_FAILED);
  // A second receiver, because rx has already failed; sharing the folder lets one look at the end
  // cover both.
  Incoming empty;
  empty.dir_host = empty.dir_shown = rx.dir_host;
  incoming_offer(empty, Offer{});
  EXPECT_EQ(empty.state, RX_DONE);
  EXPECT_TRUE(names_in(dir / "in").empty());
}

}  // namespace
