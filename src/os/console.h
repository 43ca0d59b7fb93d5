// The operator's console: text output (code page 437 bytes shown as UTF-8 on
// a UTF-8 terminal), and the terminal state that must be put back at every exit.
// Used by every module that prints a progress line.
#pragma once

#include <cstddef>
#include <string>

/// Where console text goes: standard output, or standard error when the line
/// itself is standard input or output.
extern int console_out_fd;
/// Translate code page 437 bytes (80h-FFh) to UTF-8 on output.
extern bool console_utf8;
/// When set, console text is appended here instead of written (tests).
extern std::string* console_capture;

/// Sends console text to standard error when a line variable (QUOR_COM<n>)
/// names the program's own standard input or output as the line.
void console_choose_fd();
/// Decides `console_utf8` from the locale variables.
void console_detect_locale();
/// Writes the bytes unchanged (apart from the code page translation).
void con_write(const char* text, size_t n);
void con_puts(const char* text);
/// printf-style console output.
void con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// The UTF-8 form of one code page 437 byte.
const char* cp437_utf8(unsigned char c);

/// Puts the terminal back as it was found (keyboard mode, cursor). Safe to
/// call more than once and from a signal handler.
void console_restore();
