// The transfer status window: a frame in the top right corner of the screen
// (columns 52-78, rows 0-6) showing the file name, the time left, the size,
// the current block and the error counts. Drawn by the Y-modem sender and
// receiver while a file moves; only on a terminal, never into a pipe or file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// The six value fields, in the order of the frame's rows.
enum StatusField {
  STATUS_FILENAME,
  STATUS_XFER_TIME,
  STATUS_FILE_SIZE,
  STATUS_CUR_BLOCK,
  STATUS_CONSEC_ERRORS,
  STATUS_TOTAL_ERRORS,
};

/// The one window. `drawn` is 0 when the console is not a terminal (or one
/// too small for the frame): the window is then open but nothing is written.
struct StatusWindow {
  bool open = false;
  bool drawn = false;
  bool progress_shown = false;  // the measured time left took the Xfer Time field
  std::string size;             // the File Size text the transfer gave
  size_t longest[6] = {};       // the longest text printed in each field
};
extern StatusWindow status_window;

/// Saves the cursor, draws the frame and shows file_base_name(path).
/// Reads: the console, the status window.
/// Sets: the console, the status window.
void status_window_open(std::string_view path);
/// Prints `text` at the field's value place, as it is: it does not clear what
/// stood there. A text longer than the room left before column 79 is cut.
/// Reads: the console, the status window.
/// Sets: the console, the status window.
void status_field(StatusField field, std::string_view text);
/// Puts the cursor back where it was when the window was opened; the frame
/// stays on the screen.
/// Reads: the console, the status window.
/// Sets: the console, the status window.
void status_window_close();
/// The transfer's measured progress (transfer/call_status.h), where the frame
/// has room: the time left at the measured rate and the percent in the Xfer
/// Time field ("0:01:05 80%"), which the transfer's own estimate from the
/// line's speed no longer covers from then on, and the rate after the size
/// in the File Size field when both fit ("98 - 13k 1.7k/s"). -1: not known.
/// Reads: the console, the status window.
/// Sets: the console, the status window.
void status_window_progress(int percent, int64_t rate, int64_t left);

/// The name after the last "\", "/" or ":" (one in the first position does
/// not count), A-Z made lower case, spaces removed, at most 81 characters.
std::string file_base_name(std::string_view path);
/// "h:mm:ss"; 3725.6 seconds read "1:02:05".
std::string duration_text(double seconds);
/// The size in 128-byte blocks and in kilobytes, both rounded up: "9 - 2k".
std::string size_text(int32_t size);
/// The current 128-byte block and kilobyte, counted from 1: "1 - 1k".
std::string block_text(int32_t position);
