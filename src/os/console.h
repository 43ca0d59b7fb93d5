// The operator's console: text output (code page 437 bytes shown as UTF-8 on
// a UTF-8 terminal), the cursor of the PC screen it stands for, and the
// terminal state that must be put back at every exit. Used by every module
// that prints a progress line, and by the transfer status window.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>

/// Where console text goes: standard output, or standard error when the line
/// itself is standard input or output.
extern int console_out_fd;
/// Translate code page 437 bytes (80h-FFh) to UTF-8 on output.
extern bool console_utf8;
/// When set, console text is appended here instead of written (tests).
extern std::string* console_capture;

/// Whether the console takes cursor positioning: -1 (the default) asks
/// `console_out_fd`, which does when it is a terminal and not when it is a
/// pipe or a file; 0 or 1 decide it (tests that capture the console).
extern int console_terminal;
/// Reads: the console.
/// Sets: nothing.
bool console_is_terminal();

/// The screen the console stands for: 80 columns, rows 0 to 24.
constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;

/// The cursor as this program's own console output has moved it. A terminal
/// is not asked where its cursor is: the saved position goes to the terminal
/// too (it saves and restores its real cursor), so putting the cursor back
/// never depends on where the program's output began on the screen.
struct ConsoleCursor {
  int16_t column = 0;  // kScreenColumns: past the last column, the next character wraps
  int16_t row = 0;
  int16_t saved_column = 0;
  int16_t saved_row = 0;
  volatile sig_atomic_t saved = 0;  // the terminal holds a saved cursor (read at exit)
};
extern ConsoleCursor console_cursor;

/// Moves the cursor; the column is clamped to 0..79 and the row to 0..25.
/// Nothing is written when the console is not a terminal.
/// Reads: the console.
/// Sets: the console.
void set_cursor(int16_t column, int16_t row);
/// Reads: the console.
/// Sets: nothing.
int16_t cursor_column();
/// Reads: the console.
/// Sets: nothing.
int16_t cursor_row();
/// Remembers the cursor position until console_restore_cursor.
/// Reads: the console.
/// Sets: the console.
void console_save_cursor();
/// Reads: the console.
/// Sets: the console.
void console_restore_cursor();

/// Console text as it is (apart from the code page translation); the second
/// adds a line feed, the third is a line feed alone.
/// Reads: the console.
/// Sets: the console.
void console_write(const char* text);
/// Reads: the console.
/// Sets: the console.
void console_write_line(const char* text);
/// Reads: the console.
/// Sets: the console.
void console_new_line();

/// Sends console text to standard error when a line variable (QUOR_COM<n>)
/// names the program's own standard input or output as the line.
/// Reads: nothing.
/// Sets: the console.
void console_choose_fd();
/// Decides `console_utf8` from the locale variables.
/// Reads: nothing.
/// Sets: the console.
void console_detect_locale();
/// Writes the bytes unchanged (apart from the code page translation).
/// Reads: the console.
/// Sets: the console.
void con_write(const char* text, size_t n);
/// Reads: the console.
/// Sets: the console.
void con_puts(const char* text);
/// printf-style console output.
/// Reads: the console.
/// Sets: the console.
void con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// The UTF-8 form of one code page 437 byte.
const char* cp437_utf8(unsigned char c);
/// The length of the well-formed UTF-8 character at `s[i]`, 0 when none
/// begins there (a stray or lone byte, an overlong form, a surrogate, past
/// U+10FFFF).
size_t utf8_length(const std::string& s, size_t i);
/// Appends a text a host program or a sysop wrote, which may be UTF-8: an
/// ASCII byte through `escape` (the escaping of the output's language), a
/// whole UTF-8 character as it is, any other byte as U+FFFD, so that the
/// result is always well-formed.
void append_host_text(std::string& out, const std::string& bytes, void (*escape)(std::string&, unsigned char));

/// Puts the terminal back as it was found (keyboard mode, and the cursor when
/// the status window still holds it). Safe to call more than once and from a
/// signal handler.
/// Reads: the console, the keyboard.
/// Sets: the console.
void console_restore();
