/*
 * Tests the rewriting of a book through its copy, against real files in a temporary directory. The
 * first test checks the layout of a copy in memory alone. The others build by hand the file and
 * copy that a stopped run leaves, then call book_open, book_rewrite or finish_book_rewrite and
 * look at the contents, the kept time and whether the copy is gone. No process is killed: each
 * stop is represented only by the state it leaves on disk.
 */
#include "netfiles/book_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "netfiles/network_table.h"
#include "netfiles/shared_file.h"
#include "support/os/test_support.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// lstat looks at the name itself, so a symbolic link left at the copy's name counts as existing
// even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

time_t mtime_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

TEST(BookCopy, RoundTripsAndRefusesAnythingButAWholeCopy) {
  // The length 11 is given because the text holds a NUL: without it the string would end after the
  // CR LF, at 9 bytes, and binary contents would go untested.
  const std::vector<uint8_t> contents = bytes_of(std::string("@1 \"PW\"\r\n\0\x01", 11));
  const std::string copy = encode_book_copy(contents, 1234567);
  std::vector<uint8_t> got;
  time_t t = 0;
  ASSERT_TRUE(decode_book_copy(bytes_of(copy), got, t));
  EXPECT_EQ(got, contents);
  EXPECT_EQ(t, 1234567);
  // got still holds the 11 bytes from before, so the empty result shows that decoding replaces the
  // old contents rather than adding to them.
  ASSERT_TRUE(decode_book_copy(bytes_of(encode_book_copy({}, -1)), got, t));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(t, -1);

  std::string flipped = copy;
  flipped.back() ^= 1;
  std::string other_time = copy;
  // The new time has as many digits as the old, so the header still reads well and only a check
  // sum that covers the time can refuse it.
  other_time.replace(other_time.find("1234567"), 7, "1234568");
  // The last entry joins a length written as 00 to the 16 characters before the header's newline
  // and the 11 bytes of contents.
  const std::string refused[] = {
      "",
      copy.substr(0, copy.size() - 1),  // torn
      copy + "x",                       // longer than it says
      flipped,                          // a byte changed
      other_time,                       // the time changed
      std::string(copy.size(), '\0'),   // the zeros a power cut can leave
      "relayer book copy 1 0 -1 0000000000000000\n",
      "relayer book copy 1 00 -1 " + copy.substr(copy.find('\n') - 16),
  };
  for (const std::string& r : refused) {
    std::vector<uint8_t> untouched = {7};
    EXPECT_FALSE(decode_book_copy(bytes_of(r), untouched, t)) << testing::PrintToString(r);
    EXPECT_EQ(untouched, std::vector<uint8_t>{7});
  }
}

// Members are initialised in the order declared: path needs dir, and copy needs path, so they must
// stay in this order.
class Book : public testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "CALLOUT.NET";
  std::string copy = book_copy_name(path);
};

TEST_F(Book, RewriteLeavesTheNewContentsTheTimeAndNoCopy) {
  // The old text is 30 bytes and the new one 10, so a rewrite that did not cut the file would
  // leave 20 old bytes at its end.
  write_file(path, "old contents that are longer\r\n");
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const int h = book_open(path, 0);
  ASSERT_GE(h, 0);
  const std::string text = "@1 \"NEW\"\r\n";
  ASSERT_EQ(book_rewrite(h, path, text.data(), text.size(), 1000000000), 0);
  close_guard(h);
  EXPECT_EQ(file_text(path), text);
  EXPECT_EQ(mtime_of(path), 1000000000);
  EXPECT_FALSE(exists(copy));
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place: the other lines' locks hold";
}

// What a run stopped between the steps of a rewrite leaves: the next open
// under the lock finishes a whole copy and removes a damaged one.
TEST_F(Book, ACopyLeftBesideIsFinishedOrRemovedAtTheNextOpen) {
  struct Left {
    const char* what;
    std::string file;
    std::string copy;
    std::string after;
  };
  const std::string whole = encode_book_copy(bytes_of("new\r\n"), 999999999);
  const Left cases[] = {
      {"stopped before the rewrite", "old\r\n", whole, "new\r\n"},
      {"stopped in the rewrite", "neld\r\nmore", whole, "new\r\n"},
      {"stopped before the copy was removed", "new\r\n", whole, "new\r\n"},
      {"stopped while the copy was written", "old\r\n", whole.substr(0, whole.size() - 2), "old\r\n"},
      {"a copy of zeros", "old\r\n", std::string(40, '\0'), "old\r\n"},
  };
  for (const Left& c : cases) {
    write_file(path, c.file);
    // copy is the path from the fixture, c.copy the bytes put there.
    write_file(copy, c.copy);
    const int h = book_open(path, 0);
    ASSERT_GE(h, 0) << c.what;
    std::vector<uint8_t> read;
    read_to_end(h, read);
    close_guard(h);
    EXPECT_EQ(std::string(read.begin(), read.end()), c.after) << c.what << ": what the opener reads";
    EXPECT_EQ(file_text(path), c.after) << c.what;
    EXPECT_FALSE(exists(copy)) << c.what;
    // Only a whole copy brings its time along; in the damaged cases the file is left alone, so
    // there is no set time to expect.
    if (c.after == "new\r\n") {
      EXPECT_EQ(mtime_of(path), 999999999) << c.what;
    }
  }
}

TEST_F(Book, StartUpFinishesOnlyUnderTheLock) {
  write_file(path, "old\r\n");
  write_file(copy, encode_book_copy(bytes_of("new\r\n"), -1));
  // flock belongs to the open file, not the process, so this second open stands in for another
  // line within one test program.
  const int other = open(path.c_str(), O_RDWR);
  ASSERT_EQ(flock(other, LOCK_EX), 0);  // another line in the middle of its rewrite
  EXPECT_EQ(finish_book_rewrite(path), BOOK_BUSY);
  EXPECT_EQ(file_text(path), "old\r\n");
  EXPECT_TRUE(exists(copy));
  close(other);
  EXPECT_EQ(finish_book_rewrite(path), BOOK_FINISHED);
  EXPECT_EQ(file_text(path), "new\r\n");
  EXPECT_FALSE(exists(copy));
  EXPECT_EQ(finish_book_rewrite(path), BOOK_NOTHING_LEFT);
  write_file(copy, "torn");
  EXPECT_EQ(finish_book_rewrite(path), BOOK_COPY_DAMAGED);
  EXPECT_EQ(file_text(path), "new\r\n");
  EXPECT_FALSE(exists(copy));
}

// A book that will not open is no other line's lock: it is said as a
// rewrite not finished, with its reason, and the copy stays.
TEST_F(Book, ABookThatWillNotOpenIsNotTakenForLocked) {
  // A directory at the book's name refuses a read-write open with EISDIR whoever runs the test,
  // where permission bits would not stop root.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  write_file(copy, encode_book_copy(bytes_of("new\r\n"), -1));
  EXPECT_EQ(finish_book_rewrite(path), BOOK_NOT_WRITTEN);
  // The reason is read from errno after the return, so nothing finish_book_rewrite does after the
  // failed open may overwrite it.
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(exists(copy));
}

TEST_F(Book, ALinkAtTheCopysNameIsNotFollowed) {
  const std::string target = dir / "elsewhere";
  write_file(target, "not ours");
  ASSERT_EQ(symlink(target.c_str(), copy.c_str()), 0);
  write_file(path, "old\r\n");
  const int h = excl_open(path, 0);  // not book_open: the link is there when the rewrite starts
  ASSERT_GE(h, 0);
  ASSERT_EQ(book_rewrite(h, path, "new\r\n", 5), 0);
  close_guard(h);
  // Had the copy been written through the link, this text would have been changed.
  EXPECT_EQ(file_text(target), "not ours");
  EXPECT_EQ(file_text(path), "new\r\n");
  EXPECT_FALSE(exists(copy));
}

}  // namespace
