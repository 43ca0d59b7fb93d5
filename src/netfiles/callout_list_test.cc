/*
 * Checks how a call-out list is parsed, formatted, loaded, saved and searched for a partner. The
 * parser and formatter tests work on plain strings. The others build a Nets, which resets the
 * globals networks and call, then write CALLOUT.NET files and compare the list in memory with the
 * bytes on disk. Because those globals are shared, a test has to build its Nets before it loads,
 * saves or searches.
 */
#include "netfiles/callout_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "netfiles/network_table.h"
#include "netfiles/packet_files.h"
#include "netfiles/shared_file.h"
#include "state/call_state.h"
#include "support/os/test_support.h"

// The expected entries name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// A network table of folders in a temp dir; network i has node nodes[i].
struct Nets {
  TempDir dir;
  explicit Nets(std::vector<uint16_t> nodes = {100}) {
    // Both globals outlive a test, so they are emptied here; otherwise the entries of an earlier
    // Nets would stay in front of the new ones.
    networks = {};
    call = {};
    // This extension ends the inbound names that FindPartner expects, such as P1-0-2.net.
    call.instance_ext = "net";
    for (size_t i = 0; i < nodes.size(); ++i) {
      NetworkEntry e;
      e.name = "net" + std::to_string(i);
      e.dir = dir.path + "N" + std::to_string(i) + "/";
      e.node = nodes[i];
      make_dirs(e.dir);
      networks.entries.push_back(e);
    }
    // Selecting comes after the loop because the entry at index 0 has to exist first.
    select_network(0);
  }
  std::string file(size_t net, const std::string& name) const { return networks.entries[net].dir + name; }
};

// The length is passed along, so the parser is told where the text ends.
std::vector<CalloutEntry> parse(const std::string& text) { return parse_callouts(text.data(), text.size()); }

TEST(CalloutList, EachFlagMarker) {
  // The flags are single bits from 0x1 up to 0x400; all of them together make the 0x7FF used in
  // LineFormat.
  const struct {
    char marker;
    uint16_t flag;
  } markers[] = {{'&', 0x1},  {'-', 0x2},  {'_', 0x4},   {'+', 0x8},   {'~', 0x10}, {'!', 0x20},
                 {';', 0x40}, {'^', 0x80}, {'$', 0x100}, {'*', 0x200}, {'=', 0x400}};
  for (const auto& m : markers) {
    std::vector<CalloutEntry> got = parse(std::string("@4 ") + m.marker + " \"p\"\r\n");
    ASSERT_EQ(got.size(), 1u) << m.marker;
    // Compared for equality, not masked, so a marker that set a second bit as well would fail.
    EXPECT_EQ(got[0].flags, m.flag) << m.marker;
    EXPECT_EQ(got[0].password, "p") << m.marker;
  }
}

// Whole entries are compared, so a field that a case leaves out must still have its default.
// Numbers keep only the low bits of their field: 70000 - 65536 = 4464 for the node, 300 - 256 = 44
// for the percent value, and 200 becomes -56 in a signed byte. The minus in ")-2" is read twice,
// as the sign and as the marker 0x2. For "!256" the byte is 0, which counts as 1 just as "!0"
// does.
TEST(CalloutList, ParserCases) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  const struct {
    const char* what;
    std::string text;
    std::vector<CalloutEntry> expected;
  } cases[] = {
      {"hs/link partner", "@12 ^\"secret\"\r\n", {{.node = 12, .flags = 0x80, .password = "secret"}}},
      {"numbers",
       "@5 %7 /3 (4 )9 |300 #8 \"\"",
       {{.node = 5,
         .percent_value = 7,
         .slash_value = 3,
         .open_value = 4,
         .close_value = 9,
         .hash_value = 8,
         .bar_value = 300}}},
      {"bang without number", "@5 !   \r\n", {{.node = 5, .flags = 0x20, .bang_value = 1}}},
      {"bang 0", "@5 !0", {{.node = 5, .flags = 0x20, .bang_value = 1}}},
      {"bang 7", "@5 !7", {{.node = 5, .flags = 0x20, .bang_value = 7}}},
      {"bang 256 is 0 in its byte", "@5 !256", {{.node = 5, .flags = 0x20, .bang_value = 1}}},
      {"numbers cut to their width",
       "@70000 %300 (200 )-2 |70000 #257",
       {{.node = 4464,
         .percent_value = 44,
         .flags = 0x2,
         .open_value = -56,
         .close_value = -2,
         .hash_value = 1,
         .bar_value = 4464}}},
      {"a sign is read and is a marker too", "@-1", {{.node = 65535, .flags = 0x2}}},
      {"blanks and line ends before a number", "@\r\n  12", {{.node = 12}}},
      {"no digits give 0", "@x %y", {{.node = 0}}},
      {"markers before the first @ ignored", "^ & %5 \"pw\" ! @3\r\n", {{.node = 3}}},
      {"@ inside a password", "@1 \"a@b\" @2", {{.node = 1, .password = "a@b"}, {.node = 2}}},
      {"password cut at 19, rest read",
       "@1 \"" + letters + "\" ^ @2 \"x\"",
       {{.node = 1, .flags = 0x80, .password = letters.substr(0, 19)}, {.node = 2, .password = "x"}}},
      {"every @ starts afresh",
       "@1 ^ %5 (3 \"a\" @2",
       {{.node = 1, .percent_value = 5, .flags = 0x80, .open_value = 3, .password = "a"}, {.node = 2}}},
      {"unclosed quote ends at its line",
       "@1 \"abc\r\n@2 ^\r\n",
       {{.node = 1, .password = "abc"}, {.node = 2, .flags = 0x80}}},
      {"unclosed quote at the end", "@1 \"abc", {{.node = 1, .password = "abc"}}},
      {"a later quote closes it", "@1 \"ab\r\n@2 \"cd", {{.node = 1, .password = "ab\r\n@2 "}}},
      {"nothing", "", {}},
      {"no @", "just a comment ^ \"x\"", {}},
  };
  // The case's description is printed on failure, and the loop goes on to the remaining cases.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.what;
}

// GCC 12 at -O3 takes the clean-up path of this table (its strings, should a
// constructor throw) for a read of strings not yet made: a false
// -Wmaybe-uninitialized, reported at the closing brace.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Lines have fixed columns, with blanks where a value is unset, so the quote normally starts after
// 61 characters: "@12" and 58 blanks. A number wider than its column pushes the rest to the right:
// 65535 after the bracket moves the quote to 63. A byte of -1 is printed as 65535, and a bang
// value of 1 prints the bare marker. The flags 0xA0 are 0x80 and 0x20, hence "^" and "!".
TEST(CalloutList, LineFormat) {
  const struct {
    CalloutEntry entry;
    std::string line;
  } cases[] = {
      {{.node = 12, .password = "pw"}, "@12" + std::string(58, ' ') + "\"pw\"\r\n"},
      {{.node = 3, .flags = 0xA0, .bang_value = 1},
       "@3" + std::string(26, ' ') + "^" + std::string(7, ' ') + "!" + std::string(24, ' ') + "\"\"\r\n"},
      {{.node = 7,
        .percent_value = 5,
        .flags = 0x7FF,
        .slash_value = 3,
        .open_value = 4,
        .close_value = -1,
        .password = "x",
        .bang_value = 7,
        .hash_value = 8,
        .bar_value = 300},
       "@7     %5   /3  & ~ + - _ ; ^ $ * = !7   (4   )65535 |300 #8   \"x\"\r\n"},
      {{.node = 65535, .open_value = -1, .close_value = 5},
       "@65535" + std::string(35, ' ') + "(65535 )5   " + std::string(10, ' ') + "\"\"\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_callout_line(c.entry), c.line);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Saving writes the entries in the formatter's columns, not in the layout they were read in, so
// the file's text changes while a second load must give equal entries. The file's time must
// survive the save.
TEST(CalloutList, RoundTripKeepsEntriesAndFileTime) {
  Nets n;
  const std::string original =
      "; partners of this system\r\n"
      "@12 ^ \"secret\"\r\n"
      "@7 %5 /3 &~+-_;^$*=!7 (4 )-1 |300 #8 \"x\"\r\n"
      "@30 ! (0 )5\r\n"
      "@65535 \"abcdefghijklmnopqrs\"\r\n";
  write_file(n.file(0, "CALLOUT.NET"), original);
  const time_t stamp = 1000000001;  // an odd second: kept exactly
  ASSERT_EQ(dos_set_file_time(n.file(0, "CALLOUT.NET"), stamp), 0);
  load_callouts();
  // A copy, since the list itself is changed below and then loaded again.
  const std::vector<CalloutEntry> before = current_network_entry().callouts;
  ASSERT_EQ(before, parse(original));
  ASSERT_EQ(before.size(), 4u);

  current_network_entry().callouts[0].password = "newpass";
  save_callouts();
  // The remark line at the top stands before the first @, so it belongs to no entry and is gone
  // after the save. The expected text is therefore just the formatted entries.
  std::string expected;
  for (const CalloutEntry& e : current_network_entry().callouts) expected += format_callout_line(e);
  EXPECT_EQ(file_text(n.file(0, "CALLOUT.NET")), expected);
  EXPECT_EQ(dos_file_time(n.file(0, "CALLOUT.NET")), stamp);

  // Reading back also proves the odd values: the -1 was written as 65535, whose low byte is 0xFF,
  // which is -1 again.
  load_callouts();
  std::vector<CalloutEntry> want = before;
  want[0].password = "newpass";
  EXPECT_EQ(current_network_entry().callouts, want);
}

// The list in memory is out of date when the password is stored. The new password must go into the
// list as the file has it now, or node 7's password and the entry for node 9 would be lost.
TEST(CalloutList, NewPasswordKeepsWhatOthersWroteMeanwhile) {
  Nets n;
  write_file(n.file(0, "CALLOUT.NET"), std::string("@12\r\n@7\r\n"));
  const time_t stamp = 1000000001;
  ASSERT_EQ(dos_set_file_time(n.file(0, "CALLOUT.NET"), stamp), 0);
  load_callouts();
  // Another line agrees a password with node 7, and the operator adds node 9.
  write_file(n.file(0, "CALLOUT.NET"), std::string("@12\r\n@7 \"OTHERLINE\"\r\n@9\r\n"));
  // The rewritten file gets the same time as before, so comparing file times could not reveal the
  // change.
  ASSERT_EQ(dos_set_file_time(n.file(0, "CALLOUT.NET"), stamp), 0);
  // 26 letters go in and 19 are kept, A to S, the same limit that the parser applies.
  store_callout_password(12, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  std::vector<CalloutEntry> want = parse("@12 \"ABCDEFGHIJKLMNOPQRS\"\r\n@7 \"OTHERLINE\"\r\n@9\r\n");
  EXPECT_EQ(parse(file_text(n.file(0, "CALLOUT.NET"))), want);
  EXPECT_EQ(current_network_entry().callouts, want);
  EXPECT_EQ(dos_file_time(n.file(0, "CALLOUT.NET")), stamp);
}

// A failed load leaves the list empty but not marked as loaded. Saving has to respect that mark,
// since writing the empty list would wipe out the partners in the file.
TEST(CalloutList, ListThatCouldNotBeReadIsNeverReplaced) {
  Nets n;
  const std::string text = "@12 \"keep\"\r\n";
  write_file(n.file(0, "CALLOUT.NET"), text);
  int holder = dos_open(n.file(0, "CALLOUT.NET"), DOS_RDWR | DOS_DENYALL);
  ASSERT_GE(holder, 0);
  load_callouts();  // another line holds it beyond the wait
  // The file is free again before the save, so it is not the holder's lock that keeps the text
  // intact.
  dos_close(holder);
  EXPECT_FALSE(current_network_entry().callouts_loaded);
  save_callouts();
  EXPECT_EQ(file_text(n.file(0, "CALLOUT.NET")), text);
}

// With no file there is nothing to save, and saving must not leave a new file behind.
TEST(CalloutList, MissingFileGivesAnEmptyList) {
  Nets n;
  load_callouts();
  EXPECT_TRUE(current_network_entry().callouts.empty());
  save_callouts();
  EXPECT_FALSE(dos_file_exists(n.file(0, "CALLOUT.NET")));
}

TEST(CalloutList, FileOf64KOrMoreIsReadWhole) {
  Nets n;
  std::string text;
  for (unsigned i = 1; i <= 4000; ++i) text += '@' + std::to_string(i) + " ^ \"pw" + std::to_string(i) + "\"\r\n";
  // The text comes to 69786 bytes; a length held in 16 bits would wrap to 4250 and lose most of
  // the entries.
  ASSERT_GT(text.size(), 65536u);
  write_file(n.file(0, "CALLOUT.NET"), text);
  // No load comes first: the search has to bring in the list by itself. The node asked for is in
  // the last line, so a list cut short would miss it.
  find_partner(4000, nullptr);
  EXPECT_EQ(current_network_entry().callouts.size(), 4000u);
  EXPECT_EQ(call.link_password, "pw4000");
}

TEST(CalloutList, FindPartner) {
  struct Case {
    int start;
    uint16_t node;
    // Null accepts an entry whatever its password, while an empty text matches only an entry
    // without one.
    const char* password;
    int network;  // current afterwards
    const char* link_password;
    uint16_t flags;
  };
  const Case cases[] = {
      {0, 12, nullptr, 0, "a", 0x1},        // the first of two entries for the node
      {0, 12, "a2", 0, "a2", 0x2},          // the password picks the entry
      {0, 12, "c", 2, "c", 0x0},            // found in another network
      {0, 30, nullptr, 2, "b", 0x80},       // network 1 has node 0: skipped
      {0, 40, "", 2, "", 0x200},            // an empty password matches an empty one
      {2, 99, nullptr, 2, "keep", 0x8000},  // nobody: all stays as it was
      {0, 12, "A", 0, "keep", 0x8000},      // passwords compare exactly
  };
  for (const Case& c : cases) {
    // Node 0 in the middle network makes the search pass over it, although its list has an entry
    // for node 30.
    Nets n({100, 0, 102});
    write_file(n.file(0, "CALLOUT.NET"), "@12 & \"a\"\r\n@12 - \"a2\"\r\n");
    write_file(n.file(1, "CALLOUT.NET"), "@30 \"z\"\r\n");
    write_file(n.file(2, "CALLOUT.NET"), "@30 ^ \"b\"\r\n@12 \"c\"\r\n@40 * \"\"\r\n");
    // This name is already taken in network 2, so the next inbound name reserved there is
    // P1-0-2.net.
    write_file(n.file(2, "P1-0-1.net"), "");
    select_network(c.start);
    // The names are reserved in the starting network, so that a switch has something to replace
    // and a search that stays put can be seen to keep them.
    reserve_inbound_names();
    const std::string receive_before = call.receive_path;
    // Marks that no entry here can produce: no list has the password "keep", and 0x8000 lies
    // outside the marker bits. If they are still there afterwards, the search set nothing.
    call.link_password = "keep";
    call.partner_flags = 0x8000;
    find_partner(c.node, c.password);
    EXPECT_EQ(networks.current, c.network) << c.node;
    EXPECT_EQ(call.link_password, c.link_password) << c.node;
    EXPECT_EQ(call.partner_flags, c.flags) << c.node;
    // A switch of network reserves the new network's inbound names.
    const std::string receive_after = c.network != c.start ? n.file(2, "P1-0-2.net") : receive_before;
    EXPECT_EQ(call.receive_path, receive_after) << c.node;
  }
}

// Loads the list with the address space held to 1 GB.
void load_with_little_memory() {
  // Soft and hard limits are both 1 GB. They stay in force for the rest of the process, so this
  // may run only in the death test's child.
  struct rlimit limit = {1L << 30, 1L << 30};
  setrlimit(RLIMIT_AS, &limit);
  load_callouts();
  // Reached only if the load returns; code 9 then sets that apart from the expected exit with 0.
  _exit(9);
}

// A list that does not fit in memory ends the run with exit code 0.
TEST(CalloutListDeathTest, NoMemoryEndsTheRunQuietly) {
  Nets n;
  int fd = open(n.file(0, "CALLOUT.NET").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 4 GB of length against 1 GB of address space: a buffer for the whole file cannot be had.
  ASSERT_EQ(ftruncate(fd, 4L << 30), 0);  // sparse: costs no disk
  close(fd);
  // The statement runs in a child process, so neither the memory limit nor the exit touches the
  // other tests.
  EXPECT_EXIT(load_with_little_memory(), testing::ExitedWithCode(0), "");
}

}  // namespace
