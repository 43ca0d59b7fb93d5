#include "transfer/status_window.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cmath>
#include <cstdio>

#include "os/console.h"
#include "transfer/call_status.h"

StatusWindow status_window;

namespace {
constexpr int kFrameColumn = 52;
constexpr int kFrameRows = 7;
constexpr int kRowLength = 27;
// The last column of the screen is never written, so that no row wraps.
constexpr int kLastColumn = kScreenColumns - 2;
constexpr size_t kBaseNameLength = 81;

// The frame's rows in code page 437: B3h vertical line, C0h corner, C4h line.
constexpr const char* kRowText[kFrameRows] = {
    "\xb3 Filename :               ",
    "\xb3 Xfer Time:               ",
    "\xb3 File Size:               ",
    "\xb3 Cur Block: 1 - 1k        ",
    "\xb3 Consec Errors: 0         ",
    "\xb3 Total Errors : 0         ",
    "\xc0\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4",
};
constexpr int kFieldColumn[] = {65, 65, 65, 65, 69, 69};

constexpr bool rows_fit() {
  for (const char* row : kRowText)
    if (std::char_traits<char>::length(row) != kRowLength) return false;
  return kFrameColumn + kRowLength - 1 == kLastColumn;
}
static_assert(rows_fit(), "every frame row is 27 characters and ends before the last column");

// Where the console cannot show code page 437 line characters (a terminal
// whose locale is not UTF-8), their plain equivalents draw the frame.
std::string frame_row(int row) {
  std::string text = kRowText[row];
  if (console_utf8) return text;
  for (char& c : text) {
    if (c == '\xb3') c = '|';
    if (c == '\xc0') c = '+';
    if (c == '\xc4') c = '-';
  }
  return text;
}

// A terminal that reports a size smaller than the frame would wrap its rows.
bool frame_fits_screen() {
  if (console_terminal >= 0) return true;
  struct winsize ws = {};
  if (ioctl(console_out_fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return true;
  return ws.ws_col > kLastColumn && ws.ws_row >= kFrameRows;
}

// Truncates toward zero to 32 bits; a value out of that range (an infinite
// time left when the speed is not known) is held at the range's end.
int32_t trunc32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

std::string two_counts(long long first, long long second) {
  char text[48];
  snprintf(text, sizeof text, "%lld - %lldk", first, second);
  return text;
}
}  // namespace

void status_window_open(std::string_view path) {
  if (status_window.open) status_window_close();
  status_window = {};
  status_window.open = true;
  status_window.drawn = console_is_terminal() && frame_fits_screen();
  if (!status_window.drawn) return;
  console_save_cursor();
  for (int row = 0; row < kFrameRows; ++row) {
    set_cursor(kFrameColumn, static_cast<int16_t>(row));
    std::string text = frame_row(row);
    con_write(text.data(), text.size());
  }
  status_field(STATUS_FILENAME, file_base_name(path));
}

namespace {
size_t field_room(StatusField field) { return static_cast<size_t>(kLastColumn + 1 - kFieldColumn[field]); }

void print_field(StatusField field, std::string_view text) {
  const size_t room = field_room(field);
  const size_t n = text.size() < room ? text.size() : room;
  if (n > status_window.longest[field]) status_window.longest[field] = n;
  set_cursor(static_cast<int16_t>(kFieldColumn[field]), static_cast<int16_t>(field));
  con_write(text.data(), n);
}

// A text of ours in a field: filled out with blanks over whatever longer
// text stood there before.
void print_covering(StatusField field, std::string text) {
  if (text.size() < status_window.longest[field]) text.resize(status_window.longest[field], ' ');
  print_field(field, text);
}
}  // namespace

void status_field(StatusField field, std::string_view text) {
  if (!status_window.drawn || field < STATUS_FILENAME || field > STATUS_TOTAL_ERRORS) return;
  if (field == STATUS_FILE_SIZE) status_window.size = std::string(text);
  if (field == STATUS_XFER_TIME && status_window.progress_shown) return;
  print_field(field, text);
}

void status_window_progress(int percent, int64_t rate, int64_t left) {
  if (!status_window.drawn) return;
  std::string time = left >= 0 ? duration_text(static_cast<double>(left)) : "";
  if (percent >= 0) time += (time.empty() ? "" : " ") + std::to_string(percent) + "%";
  if (!time.empty()) {
    status_window.progress_shown = true;
    print_covering(STATUS_XFER_TIME, time);
  }
  if (rate < 0 || status_window.size.empty()) return;
  const std::string with_rate = status_window.size + " " + rate_text(rate);
  if (with_rate.size() <= field_room(STATUS_FILE_SIZE)) print_covering(STATUS_FILE_SIZE, with_rate);
}

void status_window_close() {
  if (!status_window.open) return;
  if (status_window.drawn) console_restore_cursor();
  status_window = {};
}

std::string file_base_name(std::string_view path) {
  size_t start = 0;
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '\\' || path[i] == '/' || path[i] == ':') start = i + 1;
  std::string name;
  for (size_t i = start; i < path.size() && name.size() < kBaseNameLength; ++i) {
    char c = path[i];
    if (c == ' ') continue;
    name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return name;
}

std::string duration_text(double seconds) {
  int32_t h = trunc32(seconds / 3600.0);
  seconds -= h * 3600.0;
  int32_t m = trunc32(seconds / 60.0);
  seconds -= m * 60.0;
  int32_t s = trunc32(seconds);
  char text[40];
  snprintf(text, sizeof text, "%d:%02d:%02d", h, m, s);
  return text;
}

// Counted in 64 bits so that sizes near the 32-bit limit do not overflow.
std::string size_text(int32_t size) {
  long long b = size;
  return two_counts((b + 127) / 128, (b + 1023) / 1024);
}

std::string block_text(int32_t position) {
  long long p = position;
  return two_counts(p / 128 + 1, p / 1024 + 1);
}
