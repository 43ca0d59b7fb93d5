/*
 * Text for the operator's console takes one path: con_write moves a shadow cursor over the code
 * page 437 bytes, turns them into UTF-8 when console_utf8 is set, and hands the result to emit,
 * which appends to the capture string or writes to the descriptor. The puts, printf and
 * console_write forms all end in con_write. Cursor moves and saves change the same shadow cursor
 * and send escape sequences only when the console counts as a terminal. The descriptor and the
 * UTF-8 switch are globals, so the two functions that choose them belong before the first output.
 */
#include "os/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/line_driver.h"
#include "os/terminal.h"

int console_out_fd = 1;
bool console_utf8 = false;
std::string* console_capture = nullptr;
int console_terminal = -1;
ConsoleCursor console_cursor;

namespace {
const char* const kCp437High[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å", "É", "æ",        "Æ", "ô", "ö", "ò",
    "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º",        "¿", "⌐", "¬", "½",
    "¼", "¡", "«", "»", "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜",        "╛", "┐", "└", "┴",
    "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙",        "╘", "╒", "╓", "╫",
    "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ",        "Ω", "δ", "∞", "φ",
    "ε", "∩", "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\xc2\xa0",
};

void emit(const char* p, size_t n) {
  if (console_capture) {
    console_capture->append(p, n);
    return;
  }
  // A write may take only part of the bytes, so the loop goes on from where it stopped; an
  // interrupted call is repeated.
  while (n > 0) {
    ssize_t w = write(console_out_fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a closed console loses the text, never the call
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void line_feed() {
  console_cursor.column = 0;  // the terminal's output processing adds the carriage return
  // The row stays at 24 once it is there, because the screen scrolls instead.
  if (console_cursor.row < kScreenRows - 1) ++console_cursor.row;
}

// Moves the shadow cursor over text as a teletype screen would.
void follow_cursor(const char* text, size_t n) {
  ConsoleCursor& c = console_cursor;
  for (size_t i = 0; i < n; ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '\n') {
      line_feed();
    } else if (ch == '\r') {
      c.column = 0;
    } else if (ch == '\b') {
      if (c.column > 0) --c.column;
    } else if (ch == '\t') {
      // The next multiple of 8: column 1 gives 8, column 8 gives 16, and 75 gives 80, which is
      // then held at 79.
      c.column = static_cast<int16_t>(c.column / 8 * 8 + 8);
      if (c.column > kScreenColumns - 1) c.column = kScreenColumns - 1;
    } else if (ch >= 0x20 && ch != 0x7F) {
      // The wrap waits for the next character: 80 characters leave the column at 80, and the 81st
      // first takes a new row and then leaves it at 1.
      if (c.column >= kScreenColumns) line_feed();
      ++c.column;
    }
  }
}

int16_t clamp16(int16_t v, int16_t low, int16_t high) { return v < low ? low : v > high ? high : v; }
}  // namespace

const char* cp437_utf8(unsigned char c) { return c < 0x80 ? nullptr : kCp437High[c - 0x80]; }

size_t utf8_length(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte alone sets the length; C0, C1 and F5 to FF never lead. E2 82 at the end of a
  // text needs 3 bytes and gives 0.
  const size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  const unsigned char d = static_cast<unsigned char>(s[i + 1]);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))
    return 0;  // overlong, a surrogate, or past U+10FFFF
  return n;
}

void append_host_text(std::string& out, const std::string& bytes, void (*escape)(std::string&, unsigned char)) {
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      escape(out, c);
      ++i;
    } else if (const size_t n = utf8_length(bytes, i)) {
      out.append(bytes, i, n);
      i += n;
    } else {
      // Only one byte is passed over, so E2 82 without its third byte becomes two replacements and
      // a valid character after it is kept.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

void console_detect_locale() {
  const char* v = getenv("LC_ALL");
  // The first variable that is set and not empty decides: LC_ALL=C means no UTF-8 even when LANG
  // names it.
  if (!v || !*v) v = getenv("LC_CTYPE");
  if (!v || !*v) v = getenv("LANG");
  console_utf8 = v && (strstr(v, "UTF-8") || strstr(v, "utf-8") || strstr(v, "UTF8") || strstr(v, "utf8"));
}

extern char** environ;

void console_choose_fd() {
  for (char** e = environ; e && *e; ++e) {
    const char* v = *e;
    if (strncmp(v, "QUOR_COM", 8) != 0) continue;
    const char* eq = strchr(v, '=');
    if (!eq) continue;
    if (line_names_stdio(eq + 1)) console_out_fd = 2;
  }
}

bool console_is_terminal() {
  if (console_terminal >= 0) return console_terminal != 0;
  return !console_capture && isatty(console_out_fd);
}

void set_cursor(int16_t column, int16_t row) {
  console_cursor.column = clamp16(column, 0, kScreenColumns - 1);
  console_cursor.row = clamp16(row, 0, kScreenRows);
  if (!console_is_terminal()) return;
  char seq[24];
  // The sequence counts from 1 and puts the row first, so column 79, row 25 is sent as 26;80.
  int n = snprintf(seq, sizeof seq, "\x1b[%d;%dH", console_cursor.row + 1, console_cursor.column + 1);
  emit(seq, static_cast<size_t>(n));
}

int16_t cursor_column() { return console_cursor.column < kScreenColumns ? console_cursor.column : kScreenColumns - 1; }

int16_t cursor_row() { return console_cursor.row; }

void console_save_cursor() {
  console_cursor.saved_column = console_cursor.column;
  console_cursor.saved_row = console_cursor.row;
  if (!console_is_terminal()) return;
  emit(
      "\x1b"
      "7",
      2);
  // Set only after the save has gone out, so an exit in between does not restore a position the
  // terminal was never given.
  console_cursor.saved = 1;
}

void console_restore_cursor() {
  console_cursor.column = console_cursor.saved_column;
  console_cursor.row = console_cursor.saved_row;
  if (!console_cursor.saved) return;
  console_cursor.saved = 0;
  emit(
      "\x1b"
      "8",
      2);
}

void console_restore() {
  keyboard_restore_mode();
  if (console_cursor.saved) {
    // Cleared before the write, so a second call sends nothing.
    console_cursor.saved = 0;
    // Only write() here: this also runs in a signal handler.
    if (!console_capture)
      (void)!write(console_out_fd,
                   "\x1b"
                   "8",
                   2);
  }
}

void console_write(const char* text) { con_puts(text); }

void console_write_line(const char* text) {
  con_puts(text);
  console_new_line();
}

void console_new_line() { con_write("\n", 1); }

void con_write(const char* text, size_t n) {
  // The cursor follows the bytes before translation, while one byte is still one column; B3h
  // becomes three bytes in UTF-8.
  follow_cursor(text, n);
  if (!console_utf8) {
    emit(text, n);
    return;
  }
  std::string out;
  out.reserve(n + 16);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      out += kCp437High[c - 0x80];
  }
  emit(out.data(), out.size());
}

void con_puts(const char* text) { con_write(text, strlen(text)); }

void con_printf(const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    con_write(small, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  // The first vsnprintf used up the arguments, so they are started again for the second pass.
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  con_write(big.data(), static_cast<size_t>(n));
}
