#include "os/dos_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/os/test_support.h"

namespace {

// A note made whole or not at all: the bytes and nothing else at the name,
// never over what is there, never through a link, and no unnamed leftovers
// in the folder.
TEST(DosCreateWhole, MakesTheWholeFileOnlyWhereNothingIs) {
  TempDir dir;
  const std::string path = dir / "P1-0-1.LSY";
  ASSERT_EQ(dos_create_whole(path, "12", 2), 0);
  EXPECT_EQ(file_text(path), "12");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);

  EXPECT_EQ(dos_create_whole(path, "345", 3), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(file_text(path), "12");

  const std::string target = dir / "target", link = dir / "P1-0-2.LSY";
  write_file(target, std::string("kept"));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(dos_create_whole(link, "7", 1), -1);
  EXPECT_EQ(file_text(target), "kept");

  EXPECT_EQ(dos_create_whole(dir / "missing/x", "7", 1), -1);
  EXPECT_EQ(names_in(dir.path).size(), 3u);
}

}  // namespace
