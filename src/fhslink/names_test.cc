/*
 * Checks, from tables of input and expected result, how a name announced by the other side is cut
 * to a bare file name, and how folder paths are joined, converted and made printable.
 */
#include "fhslink/names.h"

#include <gtest/gtest.h>

namespace {

// The part after the last '/' or '\' is what counts, whichever system the name came from: "dir\.."
// is refused for its "..", while "..." passes.
TEST(FhslinkNames, AnnouncedNamesBecomeBaseNamesOrAreRefused) {
  struct Case {
    const char* announced;
    const char* stored;  // "" when refused
  } cases[] = {
      {"P1-0-2.002", "P1-0-2.002"},
      {"../../x", "x"},
      {"/etc/passwd", "passwd"},
      {"C:\\NET\\S3.NET", "S3.NET"},
      {"..\\..\\evil.pkt", "evil.pkt"},
      {"a/b\\c", "c"},
      {"with space\tand tab", "with_space_and_tab"},
      {"bell\a", "bell_"},
      {"...", "..."},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"dir/", ""},
      {"dir\\..", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(received_base_name(c.announced), c.stored) << c.announced;
}

TEST(FhslinkNames, PathsKeepTheFoldersOwnSeparator) {
  struct Case {
    const char* dir;
    const char* joined;
  } cases[] = {
      {"C:\\NET\\HSLINK$$.002", "C:\\NET\\HSLINK$$.002\\S3.NET"},
      {"/var/net/HSLINK$$.002", "/var/net/HSLINK$$.002/S3.NET"},
      {"/var/net/", "/var/net/S3.NET"},
      {"C:\\NET\\", "C:\\NET\\S3.NET"},
      {"", "S3.NET"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_in(c.dir, "S3.NET"), c.joined) << c.dir;
  EXPECT_EQ(host_form("C:\\NET\\HSLINK$$.002"), "C:/NET/HSLINK$$.002");
  // ESC and DEL each become one '?'; the printable "[2J" after ESC stays.
  EXPECT_EQ(printable("a\x1b[2Jb\x7f"), "a?[2Jb?");
}

}  // namespace
