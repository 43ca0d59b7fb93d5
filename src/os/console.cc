#include "os/console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int console_out_fd = 1;
bool console_utf8 = false;
std::string* console_capture = nullptr;

namespace {
const char* const kCp437High[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\xc2\xa0",
};

void emit(const char* p, size_t n) {
  if (console_capture) {
    console_capture->append(p, n);
    return;
  }
  while (n > 0) {
    ssize_t w = write(console_out_fd, p, n);
    if (w <= 0) return;  // a closed console loses the text, never the call
    p += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

const char* cp437_utf8(unsigned char c) { return c < 0x80 ? nullptr : kCp437High[c - 0x80]; }

void console_detect_locale() {
  const char* v = getenv("LC_ALL");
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
    if (strcmp(eq + 1, "fd:0") == 0 || strcmp(eq + 1, "fd:1") == 0) console_out_fd = 2;
  }
}

void con_write(const char* text, size_t n) {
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
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  con_write(big.data(), static_cast<size_t>(n));
}
