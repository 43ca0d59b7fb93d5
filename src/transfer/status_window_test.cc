/*
 * Checks the status window at three levels. The text helpers are compared with tables of inputs
 * and results. The window's drawing is captured in a string, replayed on a small model of a
 * terminal and compared cell by cell, so a stray write or a wrap shows up as a changed cell. The
 * last tests repeat the frame, and read keys, on a real terminal run by tmux. The console and the
 * window are global state, so the fixtures set them before each test, and the modelled and real
 * screens are held to the same expected_frame.
 */
#include "transfer/status_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/console.h"
#include "os/idle.h"
#include "os/os_clock.h"
#include "os/terminal.h"
#include "support/os/test_support.h"

namespace {

// The last separator decides, whichever of the three it is: "C:\NET\" ends in one and so gives an
// empty name.
TEST(StatusTexts, FileBaseName) {
  struct Case {
    std::string path, name;
  } cases[] = {
      {"C:\\NET\\P1-0-3.NET", "p1-0-3.net"},
      {"P1-0-3.NET", "p1-0-3.net"},
      {"C:Z12.NET", "z12.net"},
      {"/srv/bbs/net/Z12.NET", "z12.net"},
      {"C:\\NET\\MY FILE .NET", "myfile.net"},
      {"\\FOO", "\\foo"},  // a separator in the first position does not count
      {"\\A\\B", "b"},
      {"C:\\NET\\", ""},
      {"", ""},
      {"C:\\\x8e\xc4Z", "\x8e\xc4z"},  // only A-Z change case
      {"C:\\" + std::string(100, 'Q'), std::string(81, 'q')},
  };
  for (const Case& c : cases) EXPECT_EQ(file_base_name(c.path), c.name) << c.path;
}

// Fractions are dropped, not rounded: 3599.99 stays 0:59:59 instead of becoming a full hour. Hours
// are neither padded nor wrapped, and a NaN reads as zero.
TEST(StatusTexts, DurationText) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {3725.6, "1:02:05"},  {59, "0:00:59"}, {36000, "10:00:00"},   {0, "0:00:00"},
      {3599.99, "0:59:59"}, {60, "0:01:00"}, {86399.9, "23:59:59"}, {NAN, "0:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
  // A time left with no known speed is infinite: a text, not undefined behaviour.
  EXPECT_FALSE(duration_text(INFINITY).empty());
  // Only some text is required here, since a value this far outside any integer type has no
  // sensible reading.
  EXPECT_FALSE(duration_text(-1e300).empty());
}

// The two texts differ exactly on a boundary: 128 bytes fill one block, so the size is 1, but
// position 128 is already in block 2. At INT32_MAX both give 16777216, which rounding up by adding
// 127 in 32 bits would overflow.
TEST(StatusTexts, SizeAndBlockText) {
  struct Case {
    int32_t bytes;
    const char *size, *block;
  } cases[] = {
      {0, "0 - 0k", "1 - 1k"},    {1, "1 - 1k", "1 - 1k"},    {127, "1 - 1k", "1 - 1k"},
      {128, "1 - 1k", "2 - 1k"},  {129, "2 - 1k", "2 - 1k"},  {1023, "8 - 1k", "8 - 1k"},
      {1024, "8 - 1k", "9 - 2k"}, {1025, "9 - 2k", "9 - 2k"}, {INT32_MAX, "16777216 - 2097152k", "16777216 - 2097152k"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size_text(c.bytes), c.size) << c.bytes;
    EXPECT_EQ(block_text(c.bytes), c.block) << c.bytes;
  }
}

// UTF-8 text cut into screen cells, one character each.
std::vector<std::string> cells(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    // Bytes of the form 10xxxxxx continue a character, so "│", three bytes long, becomes one cell.
    // Starting at 1 keeps the loop moving even on a stray continuation byte.
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// Takes cells from `from` up to but not including `to`; a row that is too short gives a shorter
// text.
std::string join(const std::vector<std::string>& row, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < row.size(); ++i) out += row[i];
  return out;
}

// The frame as the operator sees it, in UTF-8, each row 27 cells from column 52.
std::vector<std::string> expected_frame(const std::string& name, const std::string& time, const std::string& size) {
  // The padding counts cells, not bytes, because the border character is three bytes long.
  auto row = [](std::string text) {
    while (cells(text).size() < 27) text += ' ';
    return text;
  };
  std::string bottom = "└";
  for (int i = 0; i < 26; ++i) bottom += "─";
  // The block and error rows are fixed texts: the tests that use this frame set only the size and
  // the time, so these values have to come from opening the window.
  return {row("│ Filename : " + name),
          row("│ Xfer Time: " + time),
          row("│ File Size: " + size),
          row("│ Cur Block: 1 - 1k"),
          row("│ Consec Errors: 0"),
          row("│ Total Errors : 0"),
          bottom};
}

// Enough of a terminal to see where the window's output lands: cursor
// positioning, saving and restoring the cursor, and text. Unwritten cells
// hold ".", so a write to the last column would show.
struct Screen {
  std::vector<std::vector<std::string>> rows =
      std::vector<std::vector<std::string>>(25, std::vector<std::string>(80, "."));
  // x may reach 80, one past the last column, which stands for a wrap that is still pending.
  int x = 0, y = 0, saved_x = 0, saved_y = 0;

  void feed(const std::string& out) {
    for (size_t i = 0; i < out.size();) {
      if (out[i] == '\x1b' && i + 1 < out.size() && (out[i + 1] == '7' || out[i + 1] == '8')) {
        if (out[i + 1] == '7')
          saved_x = x, saved_y = y;
        else
          x = saved_x, y = saved_y;
        i += 2;
      } else if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
        int row = 0, column = 0;
        // Every ESC [ sequence is read as cursor positioning; one without a row and a column
        // before an H fails the test.
        size_t end = out.find('H', i);
        ASSERT_NE(end, std::string::npos);
        ASSERT_EQ(sscanf(out.c_str() + i + 2, "%d;%d", &row, &column), 2);
        // The sequence counts from 1 and the grid from 0, so "1;53" is row 0, column 52. Positions
        // past the edge stop at the edge.
        y = std::min(row, 25) - 1, x = std::min(column, 80) - 1;
        i = end + 1;
      } else if (out[i] == '\n') {
        x = 0, y = std::min(y + 1, 24);
        ++i;
      } else {
        // Four bytes hold the longest UTF-8 character; only the first cell cut from them is used.
        std::string cell = cells(out.substr(i, 4))[0];
        // The wrap happens at the next character, not when column 79 is filled, so an overlong
        // text shows up at the start of the row below.
        if (x >= 80) x = 0, y = std::min(y + 1, 24);
        rows[y][x++] = cell;
        i += cell.size();
      }
    }
  }
};

class StatusWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_capture = &out;
    console_terminal = 1;
    console_utf8 = true;
    console_cursor = {};
    // Field lengths and flags left by an earlier test would otherwise change what this one draws.
    status_window = {};
  }
  // The captured string dies with the fixture, so the console must not keep pointing at it.
  void TearDown() override { console_capture = nullptr; }
  std::string out;
};

TEST_F(StatusWindowTest, FrameAndFieldsAtTheirColumns) {
  set_cursor(3, 12);
  console_write("abc");
  status_window_open("C:\\NET\\P1-0-3.NET");
  status_field(STATUS_FILE_SIZE, size_text(1025));
  status_field(STATUS_XFER_TIME, duration_text(3725.6));
  status_window_close();
  console_write("Z");
  Screen screen;
  screen.feed(out);
  std::vector<std::string> frame = expected_frame("p1-0-3.net", "1:02:05", "9 - 2k");
  for (int r = 0; r < 7; ++r) {
    EXPECT_EQ(join(screen.rows[r], 52, 79), frame[r]) << "row " << r;
    EXPECT_EQ(join(screen.rows[r], 0, 52), std::string(52, '.')) << "row " << r;
    EXPECT_EQ(screen.rows[r][79], ".") << "row " << r;
  }
  EXPECT_EQ(join(screen.rows[12], 3, 7), "abcZ");  // later output goes on where it was
  // The console's own count must agree with the terminal after the restore: column 3, three
  // letters, then the Z make 7.
  EXPECT_EQ(cursor_column(), 7);
  EXPECT_EQ(cursor_row(), 12);
  EXPECT_FALSE(status_window.open);
}

// File name values start at column 65, which leaves 14 cells before column 79; the longer error
// labels put their values at column 69, which leaves 10. Printing "4" over "123" leaves "423",
// since the field is not cleared.
TEST_F(StatusWindowTest, ValueIsPrintedAsItIsAndCutBeforeTheLastColumn) {
  status_window_open(std::string(40, 'N'));
  status_field(STATUS_CONSEC_ERRORS, "123");
  status_field(STATUS_CONSEC_ERRORS, "4");
  status_field(STATUS_TOTAL_ERRORS, std::string(30, '7'));
  status_window_close();
  Screen screen;
  screen.feed(out);
  EXPECT_EQ(join(screen.rows[0], 65, 80), std::string(14, 'n') + ".");
  EXPECT_EQ(join(screen.rows[4], 69, 80), "423       .");
  EXPECT_EQ(join(screen.rows[5], 69, 80), std::string(10, '7') + ".");
  EXPECT_EQ(join(screen.rows[1], 0, 52), std::string(52, '.'));  // nothing wrapped
}

TEST_F(StatusWindowTest, PlainLinesWhereTheLocaleIsNotUtf8) {
  console_utf8 = false;
  status_window_open("A");
  status_window_close();
  Screen screen;
  screen.feed(out);
  EXPECT_EQ(join(screen.rows[0], 52, 54), "| ");
  EXPECT_EQ(join(screen.rows[6], 52, 79), '+' + std::string(26, '-'));
}

// The measured progress takes the Xfer Time field (time left and percent),
// covering the longer estimate that stood there, and the transfer's own
// estimate no longer overwrites it; the rate follows the size where both fit.
TEST_F(StatusWindowTest, MeasuredProgressWhereTheFrameHasRoom) {
  // The field has 14 cells. "9 - 2k 1.7k/s" takes 13 and fits, while "938 - 118k 1.7k/s" would
  // take 17, so the rate is left out.
  struct Case {
    int32_t size;
    int percent;
    int64_t rate, left;
    const char *time_row, *size_row;
  } cases[] = {
      {1025, 40, 1740, 65, "0:01:05 40%   ", "9 - 2k 1.7k/s "},
      {120000, 5, 1740, 3725, "1:02:05 5%    ", "938 - 118k    "},  // no room for the rate
      {120000, 100, 52428800, 0, "0:00:00 100%  ", "938 - 118k    "},
      {1025, -1, 1740, -1, "10:00:00      ", "9 - 2k 1.7k/s "},  // nothing new for the time
  };
  for (const Case& c : cases) {
    // status_window itself is not reset between cases, so opening has to forget that progress was
    // shown: otherwise the last case would never print its 10:00:00.
    out.clear();
    status_window_open("Z12.NET");
    status_field(STATUS_FILE_SIZE, size_text(c.size));
    status_field(STATUS_XFER_TIME, duration_text(36000));
    status_window_progress(c.percent, c.rate, c.left);
    // Skipped when no time left was measured, because the estimate still owns the field then and
    // would replace the 10:00:00 the case expects.
    if (c.left >= 0) status_field(STATUS_XFER_TIME, duration_text(7));  // the line-speed estimate of the next block
    status_window_close();
    Screen screen;
    screen.feed(out);
    EXPECT_EQ(join(screen.rows[1], 65, 79), c.time_row) << c.size << " " << c.left;
    EXPECT_EQ(join(screen.rows[2], 65, 79), c.size_row) << c.size;
    EXPECT_EQ(screen.rows[1][79], ".");
  }
}

// Into a pipe or a file, nothing of the window is written, not even an escape
// sequence, while console lines still are.
TEST_F(StatusWindowTest, NothingWrittenWhenTheConsoleIsNotATerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Undoes what SetUp forced, so that the output goes to the pipe.
  console_capture = nullptr;
  console_terminal = -1;
  console_out_fd = p[1];
  console_write_line("before");
  status_window_open("C:\\NET\\P1-0-3.NET");
  status_field(STATUS_CUR_BLOCK, block_text(1024));
  status_window_close();
  console_write_line("after");
  // The two console lines still advance the tracked row, and the window in between must not move
  // it.
  EXPECT_EQ(cursor_row(), 2);
  // The write end has to be closed before reading, or the loop would wait forever for the end of
  // the pipe.
  close(p[1]);
  std::string piped;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) piped.append(buf, static_cast<size_t>(n));
  close(p[0]);
  EXPECT_EQ(piped, "before\nafter\n");
}

// The window on a real terminal: a detached tmux session of 80x25 whose
// pane's terminal this test writes to, read back with capture-pane.
class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux = find_program("tmux");
    if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";
    socket = folder / "tmux.socket";  // private: removed with the folder
    // The sleep keeps the pane alive without printing anything into it.
    ChildResult started = run({"new-session", "-d", "-s", "w", "-x", "80", "-y", "25", "sleep 300"});
    ASSERT_EQ(started.exit_code, 0) << started.output;
    // TearDown also runs after a skip or a failed assertion in SetUp, so it stops the server only
    // once this is set.
    session = true;
    std::string tty = run({"display-message", "-p", "-t", "w", "#{pane_tty}"}).output;
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    // O_NOCTTY keeps the pane from becoming the test process's controlling terminal.
    pane = open(tty.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(pane, 0) << tty;
    console_out_fd = pane;
    console_utf8 = true;
  }
  void TearDown() override {
    if (pane >= 0) close(pane);
    if (session) run({"kill-server"});
  }

  static std::string find_program(const char* name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + name;
      // Empty PATH entries are passed over, so the current folder is not searched for them.
      if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return "";
  }

  ChildResult run(const std::vector<std::string>& args) {
    ChildLaunch launch;
    // The private socket and the empty configuration keep the operator's own tmux server and
    // settings out of the test; TMUX is unset below so that a run from inside tmux is not taken
    // for a nested one.
    launch.argv = {tmux, "-S", socket, "-f", "/dev/null"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = {{"LC_ALL", "C.UTF-8"}};
    launch.unset_env = {"TMUX", "TMUX_PANE"};
    return run_child(launch, 20);
  }

  // The pane's rows, each cut into 80 cells (blank where nothing was written).
  std::vector<std::vector<std::string>> screen() {
    std::vector<std::vector<std::string>> rows;
    std::string text = run({"capture-pane", "-p", "-N", "-t", "w"}).output;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      rows.push_back(cells(text.substr(start, end - start)));
      rows.back().resize(80, " ");
      start = end + 1;
    }
    // Callers index rows directly, so there are 25 even when the capture returned fewer.
    rows.resize(25, std::vector<std::string>(80, " "));
    return rows;
  }

  // Waits until the pane shows `text` at the start of `row`.
  std::vector<std::vector<std::string>> screen_when(int row, const std::string& text) {
    // tmux takes in the pane's output in its own time, so the screen is polled. After 5 seconds
    // the last screen is returned as it is, and the caller's checks report the difference. `text`
    // must be ASCII, since its byte count is used as a cell count.
    double end = os_monotonic() + 5;
    std::vector<std::vector<std::string>> rows = screen();
    while (join(rows[row], 0, text.size()) != text && os_monotonic() < end) {
      os_sleep(0.02);
      rows = screen();
    }
    return rows;
  }

  TempDir folder;
  std::string tmux, socket;
  bool session = false;
  int pane = -1;
};

TEST_F(TmuxTest, FrameOnARealTerminal) {
  console_write_line("before");
  status_window_open("C:\\NET\\P1-0-3.NET");
  status_field(STATUS_FILE_SIZE, size_text(1025));
  status_field(STATUS_XFER_TIME, duration_text(3725.6));
  status_window_close();
  console_write("after");
  // "after" is written last, so once it shows, the frame before it has been processed too.
  std::vector<std::vector<std::string>> rows = screen_when(1, "after");
  std::vector<std::string> frame = expected_frame("p1-0-3.net", "1:02:05", "9 - 2k");
  for (int r = 0; r < 7; ++r) {
    EXPECT_EQ(join(rows[r], 52, 79), frame[r]) << "row " << r;
    EXPECT_EQ(rows[r][79], " ") << "row " << r;
  }
  EXPECT_EQ(join(rows[0], 0, 52), "before" + std::string(46, ' '));
  EXPECT_EQ(join(rows[1], 0, 52), "after" + std::string(47, ' '));
  EXPECT_EQ(join(rows[7], 0, 80), std::string(80, ' '));
  // tmux counts from 0: five letters into row 1 is "5,1".
  EXPECT_EQ(run({"display-message", "-p", "-t", "w", "#{cursor_x},#{cursor_y}"}).output, "5,1\n");
}

// Keys as tmux sends them for the operator's key presses, read raw and
// without echo.
TEST_F(TmuxTest, KeysFromARealTerminal) {
  // Special keys are expected as two codes, a 0 and then the key's own code: Up is 0, 48h. A lone
  // Escape must still come through as 1Bh, although terminals also begin the sequences of special
  // keys with that byte.
  keyboard_init(pane);
  struct Case {
    const char* key;
    std::vector<int> codes;
  } cases[] = {
      {"Escape", {0x1B}}, {"Up", {0, 0x48}},    {"Left", {0, 0x4B}}, {"F1", {0, 0x3B}},
      {"F5", {0, 0x3F}},  {"NPage", {0, 0x51}}, {"h", {'h'}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run({"send-keys", "-t", "w", c.key}).exit_code, 0) << c.key;
    double end = os_monotonic() + 5;
    while (!key_waiting() && os_monotonic() < end) os_idle(0.05);
    std::vector<int> codes;
    for (size_t i = 0; i < c.codes.size(); ++i) codes.push_back(read_key());
    EXPECT_EQ(codes, c.codes) << c.key;
    // A leftover here would mean that part of a key's escape sequence was passed on as separate
    // keys.
    EXPECT_EQ(key_waiting(), 0) << c.key;
  }
  // An echoed key would have left a mark on the otherwise blank pane.
  for (const std::vector<std::string>& row : screen()) EXPECT_EQ(join(row, 0, 80), std::string(80, ' '));
  console_restore();
}

}  // namespace
