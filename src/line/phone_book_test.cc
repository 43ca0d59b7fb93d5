/*
 * Checks the phone book by running small books through its parser, look-up, dial and check calls
 * and comparing results and messages word for word. Most tests walk a table of cases, with the
 * dialed number, pattern or bad line added to each failure message so the failing row can be told.
 * The first tests parse text in memory and look numbers up in the result; the later ones go
 * through real files, where a dial must end in either an address or one exact message.
 */
#include "line/phone_book.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "os/os_clock.h"
#include "support/os/test_support.h"

namespace {

const char kBook[] =
    "# partners of labnet\n"
    "212-555-0002   telnet:bbs.example.org:23\r\n"
    "555-0003\ttcp:10.0.0.3:2300   # on the LAN\n"
    "\n"
    "(415)555.0100  telnet:[::1]:2323\n"
    "0100           tcp:short.example:1\n"
    "312-555-0002   telnet:chicago.example:23\n";

// A match may run either way. 1-212-555-0002 is longer than its entry and ends with it, while
// 555-0002 is shorter and is the end of two ten-digit entries, hence ambiguous.
TEST(PhoneBook, MatchesOnTheDigitsTheLongestEntryWinning) {
  PhoneBook book;
  // A null problem list is allowed; the return value alone then tells that every line was good.
  ASSERT_EQ(phone_book_parse(kBook, &book, nullptr), 1);
  struct Case {
    const char* dialed;
    PhoneLookup result;
    const char* endpoint;
    int line;
  } cases[] = {
      {"212-555-0002", LOOKUP_FOUND, "telnet:bbs.example.org:23", 2},
      {"1-212-555-0002", LOOKUP_FOUND, "telnet:bbs.example.org:23", 2},  // long distance
      {"2125550002", LOOKUP_FOUND, "telnet:bbs.example.org:23", 2},
      {"1-312-555-0002", LOOKUP_FOUND, "telnet:chicago.example:23", 7},
      {"555-0002", LOOKUP_AMBIGUOUS, "", 2},  // a local call that two areas have
      {"212-555-0003", LOOKUP_FOUND, "tcp:10.0.0.3:2300", 3},
      {"555-0003", LOOKUP_FOUND, "tcp:10.0.0.3:2300", 3},
      {"1-415-555-0100", LOOKUP_FOUND, "telnet:[::1]:2323", 5},    // longer than the entry 0100
      {"0100", LOOKUP_FOUND, "telnet:[::1]:2323", 5},              // both end with it: the longest wins
      {"9,1-415-555-0100", LOOKUP_FOUND, "telnet:[::1]:2323", 5},  // an outside line first
      {"555-0004", LOOKUP_UNLISTED, "", 0},
      {"", LOOKUP_UNLISTED, "", 0},
      {"W,;", LOOKUP_UNLISTED, "", 0},
  };
  for (const Case& c : cases) {
    PhoneMatch m = phone_book_lookup(book, c.dialed);
    EXPECT_EQ(m.result, c.result) << c.dialed;
    EXPECT_EQ(m.endpoint, c.endpoint) << c.dialed;
    EXPECT_EQ(m.line, c.line) << c.dialed;
  }
  EXPECT_EQ(phone_book_lookup(book, "555-0002").other_line, 7);
}

// With %4N, 18005557777 gives port 7777. With %N the whole number becomes the port, which is above
// 65535, so the result is a bad pattern that still carries the expanded text.
TEST(PhoneBook, TheStarLineTakesWhatNoEntryMatches) {
  struct Case {
    const char* pattern;
    const char* dialed;
    PhoneLookup result;
    const char* endpoint;
  } cases[] = {
      {"telnet:bridge.lan:23", "1-800-555-7777", LOOKUP_FOUND, "telnet:bridge.lan:23"},
      {"tcp:127.0.0.1:%4N", "1-800-555-7777", LOOKUP_FOUND, "tcp:127.0.0.1:7777"},
      {"tcp:127.0.0.1:%4N", "12", LOOKUP_FOUND, "tcp:127.0.0.1:12"},  // fewer digits than asked for
      {"telnet:n%N.example:23", "555-7777", LOOKUP_FOUND, "telnet:n5557777.example:23"},
      {"tcp:127.0.0.1:%N", "1-800-555-7777", LOOKUP_BAD_PATTERN, "tcp:127.0.0.1:18005557777"},
      {"telnet:bridge.lan:23", "212-555-0002", LOOKUP_FOUND, "telnet:listed:23"},  // a listed number
  };
  for (const Case& c : cases) {
    PhoneBook book;
    // Each book also lists 212-555-0002, so the last case can show that a listed number wins over
    // the star line.
    ASSERT_EQ(phone_book_parse(std::string("212-555-0002 telnet:listed:23\n* ") + c.pattern + "\n", &book, nullptr), 1)
        << c.pattern;
    PhoneMatch m = phone_book_lookup(book, c.dialed);
    EXPECT_EQ(m.result, c.result) << c.pattern << " " << c.dialed;
    EXPECT_EQ(m.endpoint, c.endpoint) << c.pattern << " " << c.dialed;
  }
}

// Some rows pin the order of the checks: a number with a wrong character is reported before its
// endpoint is looked at, and a faulty pattern is reported before the star line counts as a second
// one. A duplicate is found by digits, so (212)555-0001 clashes with 212-555-0001.
TEST(PhoneBook, EveryBadLineIsNamedByItsNumber) {
  struct Case {
    const char* line;
    const char* problem;
  } cases[] = {
      {"555-0009", "a number without an endpoint"},
      {"555-0009 tcp:a:1 extra", "more than a number and an endpoint"},
      {"555-O009 tcp:a:1", "the number \"555-O009\" holds more than digits and - ( ) . + /"},
      {"telnet:a:23 555-0009", "the number \"telnet:a:23\" holds more than digits and - ( ) . + /"},
      {"--- tcp:a:1", "the number \"---\" has no digits"},
      {"555-0009 ssh:a:22", "the endpoint \"ssh:a:22\" is not telnet:HOST:PORT or tcp:HOST:PORT"},
      {"555-0009 tcp:a:0", "the endpoint \"tcp:a:0\" is not telnet:HOST:PORT or tcp:HOST:PORT"},
      {"555-0009 tcp:a:65536", "the endpoint \"tcp:a:65536\" is not telnet:HOST:PORT or tcp:HOST:PORT"},
      {"555-0009 telnet::23", "the endpoint \"telnet::23\" is not telnet:HOST:PORT or tcp:HOST:PORT"},
      {"555-0009 telnet:a;rm:23", "the endpoint \"telnet:a;rm:23\" is not telnet:HOST:PORT or tcp:HOST:PORT"},
      {"555-0009 telnet:a", "the endpoint \"telnet:a\" is not telnet:HOST:PORT or tcp:HOST:PORT"},
      {"* tcp:h:%D", "the pattern has a place-holder other than %N, %<k>N or %%"},
      {"* tcp:h:%21N", "the pattern has a place-holder other than %N, %<k>N or %%"},
      {"* tcp:h%%:1", "the pattern does not give telnet:HOST:PORT or tcp:HOST:PORT"},
      {"212 555 0001 tcp:a:1", "more than a number and an endpoint"},
      {"(212)555-0001 tcp:a:1", "the number (212)555-0001 is also on line 2"},
      {"* tcp:b:2", "a second * line (the first is line 3)"},
  };
  for (const Case& c : cases) {
    PhoneBook book;
    std::vector<PhoneBookProblem> problems;
    std::string text = std::string("# header\n212-555-0001 tcp:a:1\n* tcp:b:1\n") + c.line + "\n555-0008 tcp:c:3\n";
    EXPECT_EQ(phone_book_parse(text, &book, &problems), 0) << c.line;
    // Stops the test here on a wrong count, since the next checks read problems[0].
    ASSERT_EQ(problems.size(), 1u) << c.line;
    EXPECT_EQ(problems[0].line, 4) << c.line;
    EXPECT_EQ(problems[0].text, c.problem) << c.line;
    EXPECT_EQ(book.entries.size(), 2u) << c.line;  // the good lines around it are read
  }
}

TEST(PhoneBook, ADialGivesOneLineNamingTheFileAndTheLine) {
  TempDir dir;
  write_file(dir / "good", std::string("212-555-0002 telnet:far:23\n212-555-0003 tcp:x:1\n312-555-0003 tcp:y:1\n"));
  write_file(dir / "bad", std::string("212-555-0002 telnet:far:23\n\n555-0003 tcp:x\n"));
  struct Case {
    std::string path, dialed;
    int ok;
    std::string endpoint_or_message;
  } cases[] = {
      {dir / "good", "1-212-555-0002", 1, "telnet:far:23"},
      {dir / "good", "555-0009", 0, "Phone book " + dir / "good" + " has no entry for 555-0009."},
      {dir / "good", "555-0003", 0, "Phone book " + dir / "good" + ": 555-0003 matches line 2 and line 3 alike."},
      {dir / "bad", "212-555-0002", 0,
       "Phone book " + dir / "bad" + ", line 3: the endpoint \"tcp:x\" is not telnet:HOST:PORT or tcp:HOST:PORT."},
      {dir / "none", "212-555-0002", 0, "Phone book " + dir / "none" + " cannot be read (No such file or directory)."},
  };
  for (const Case& c : cases) {
    std::string endpoint, message;
    EXPECT_EQ(phone_book_dial(c.path, c.dialed, &endpoint, &message), c.ok) << c.dialed;
    // The last column holds the address when ok is 1 and the full message when it is 0.
    EXPECT_EQ(c.ok ? endpoint : message, c.endpoint_or_message);
    if (c.ok) {
      EXPECT_EQ(message, "");
    }
  }
  // The book passes although 555-0003 is ambiguous in it, because ambiguity depends on the number
  // dialed and shows up at look-up.
  EXPECT_EQ(phone_book_check(dir / "good").size(), 0u);
  std::vector<PhoneBookProblem> problems = phone_book_check(dir / "bad");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].line, 3);
}

// A fifo, a folder or a device at the book's name is no book: the dial is
// refused at once, never held waiting for someone to open the fifo's other
// end (which this test does after two seconds, so that a wait would end).
TEST(PhoneBook, OnlyARegularFileIsABook) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  make_dirs(dir / "folder");
  // The thread uses dir by reference, so it must be joined before dir goes out of scope.
  std::thread writer([&] {
    os_sleep(2);
    int fd = open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);  // a writer: a blocked open goes on
    // Keeps the writing end open briefly, so that an open blocked on the fifo can complete before
    // it closes again.
    os_sleep(0.2);
    if (fd >= 0) close(fd);
  });
  for (const std::string& path : {dir / "fifo", dir / "folder", std::string("/dev/null")}) {
    const double start = os_monotonic();
    std::string endpoint, message;
    // EXPECT and not ASSERT: an early return would destroy the thread while still joinable, which
    // ends the program.
    EXPECT_EQ(phone_book_dial(path, "212-555-0002", &endpoint, &message), 0) << path;
    EXPECT_EQ(message, "Phone book " + path + " is not a regular file.");
    // The limit lies well below the two seconds before the writer comes, so a dial that waited for
    // it would fail here.
    EXPECT_LT(os_monotonic() - start, 1.0) << path;
  }
  writer.join();
}

}  // namespace
