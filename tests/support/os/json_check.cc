/*
 * Parses a JSON text into a tree of JsonValue by recursive descent and names the first mistake
 * with its byte position. parse_json starts a Reader, whose value() picks the kind from the first
 * character and calls itself for members and items. The Reader's methods share the position `at`,
 * and a false from one of them is passed straight up. Look-ups in the finished tree give a shared
 * null value for what is not there.
 */
#include "support/os/json_check.h"

#include <cstdlib>

namespace {

// Look-ups return references, so a miss needs an object that outlives the call. It has no fields
// or items, so a chain such as v["a"]["b"] gives null again.
const JsonValue kNull;

// `at` is the next unread byte. The text is held by reference and must outlive the Reader.
struct Reader {
  const std::string& s;
  size_t at = 0;
  std::string why;

  bool fail(const std::string& what) {
    // The first reason stays, as it is nearest to the mistake.
    if (why.empty()) why = what + " at byte " + std::to_string(at);
    return false;
  }
  void blanks() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
  }
  bool word(const char* w) {
    const std::string t = w;
    // What follows the word is not looked at here: in "truex" the caller stops at the x.
    if (s.compare(at, t.size(), t) != 0) return fail("not a value");
    at += t.size();
    return true;
  }
  // Lead byte first, then six bits per byte: 20ACh becomes E2 82 AC.
  static void put_utf8(std::string& out, unsigned long c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  bool hex4(unsigned long& v) {
    if (at + 4 > s.size()) return fail("a short \\u escape");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s[at++];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return fail("a bad \\u escape");
      v = v * 16 + static_cast<unsigned long>(d);
    }
    return true;
  }
  // One UTF-8 character of the text; false when the bytes are not one.
  bool utf8(std::string& out) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    // The length comes from the lead byte. 0 stands for bytes that cannot begin a character: 80 to
    // C1 and F5 to FF.
    const size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (n == 0 || at + n > s.size()) return fail("not UTF-8");
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[at + k]) & 0xC0) != 0x80) return fail("not UTF-8");
    const unsigned char d = static_cast<unsigned char>(s[at + 1]);
    // The second byte has a narrower range after four lead bytes. E0 and F0 would otherwise allow
    // a longer form than needed, ED the surrogates, and F4 values above 10FFFFh.
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))
      return fail("not UTF-8");
    out.append(s, at, n);
    at += n;
    return true;
  }
  // Expects `at` on the opening quote and leaves it behind the closing one.
  bool string(std::string& out) {
    if (at >= s.size() || s[at] != '"') return fail("no string");
    ++at;
    out.clear();
    for (;;) {
      if (at >= s.size()) return fail("an open string");
      const unsigned char c = static_cast<unsigned char>(s[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      if (c < 0x20) return fail("a raw control byte in a string");
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      ++at;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at >= s.size()) return fail("an open escape");
      const char e = s[at++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned long v = 0;
          if (!hex4(v)) return false;
          if (v >= 0xD800 && v < 0xDC00) {
            unsigned long low = 0;
            if (s.compare(at, 2, "\\u") != 0) return fail("a lone surrogate");
            at += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("a lone surrogate");
            // Each half carries ten bits: D83D and DE00 give 10000h + F400h + 200h = 1F600h.
            v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
          } else if (v >= 0xDC00 && v <= 0xDFFF) {
            return fail("a lone surrogate");
          }
          put_utf8(out, v);
          break;
        }
        default:
          return fail("a bad escape");
      }
    }
  }
  bool number(double& out) {
    const size_t start = at;
    if (at < s.size() && s[at] == '-') ++at;
    if (at >= s.size() || s[at] < '0' || s[at] > '9') return fail("not a number");
    // A leading zero stands alone: "01" ends after the 0, and the caller refuses the 1.
    if (s[at] == '0')
      ++at;
    else
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at < s.size() && s[at] == '.') {
      ++at;
      if (at >= s.size() || s[at] < '0' || s[at] > '9') return fail("not a number");
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    }
    if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
      ++at;
      if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
      if (at >= s.size() || s[at] < '0' || s[at] > '9') return fail("not a number");
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    }
    // The form is checked before this because strtod alone would also take "inf" or hexadecimal.
    out = strtod(s.substr(start, at - start).c_str(), nullptr);
    return true;
  }
  bool value(JsonValue& v, int depth) {
    // Bounds the recursion, so that a long run of '[' gives an error and does not use up the
    // stack. The outermost value has depth 0.
    if (depth > 64) return fail("nested too deep");
    blanks();
    if (at >= s.size()) return fail("no value");
    const char c = s[at];
    v = {};
    if (c == '{') {
      v.kind = JsonValue::OBJECT;
      ++at;
      blanks();
      if (at < s.size() && s[at] == '}') return ++at, true;
      for (;;) {
        blanks();
        JsonField f;
        if (!string(f.first)) return false;
        blanks();
        if (at >= s.size() || s[at] != ':') return fail("no ':'");
        ++at;
        if (!value(f.second, depth + 1)) return false;
        // A key that comes twice is kept twice; the look-up by key finds the first.
        v.fields.push_back(std::move(f));
        blanks();
        if (at < s.size() && s[at] == ',') {
          ++at;
          // After a comma another key must come, so "{"a":1,}" fails with "no string".
          continue;
        }
        if (at < s.size() && s[at] == '}') return ++at, true;
        return fail("no ',' or '}'");
      }
    }
    if (c == '[') {
      v.kind = JsonValue::ARRAY;
      ++at;
      blanks();
      if (at < s.size() && s[at] == ']') return ++at, true;
      for (;;) {
        JsonValue item;
        if (!value(item, depth + 1)) return false;
        v.items.push_back(std::move(item));
        blanks();
        if (at < s.size() && s[at] == ',') {
          ++at;
          continue;
        }
        if (at < s.size() && s[at] == ']') return ++at, true;
        return fail("no ',' or ']'");
      }
    }
    if (c == '"') {
      v.kind = JsonValue::STRING;
      return string(v.text);
    }
    if (c == 't' || c == 'f') {
      v.kind = JsonValue::BOOL;
      v.boolean = c == 't';
      return word(c == 't' ? "true" : "false");
    }
    if (c == 'n') return word("null");
    // Whatever began no other kind is tried as a number, so a stray letter is reported as "not a
    // number".
    v.kind = JsonValue::NUMBER;
    return number(v.number);
  }
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return kNull;
}

const JsonValue& JsonValue::operator[](size_t i) const { return i < items.size() ? items[i] : kNull; }

bool JsonValue::has(const std::string& key) const {
  for (const auto& f : fields)
    if (f.first == key) return true;
  return false;
}

bool parse_json(const std::string& text, JsonValue& out, std::string& why) {
  Reader r{text, 0, ""};
  JsonValue v;
  if (!r.value(v, 0)) {
    why = r.why;
    return false;
  }
  // Blanks may follow the value, but nothing else. `out` is written only on success and `why` only
  // on failure.
  r.blanks();
  if (r.at != text.size()) {
    why = "more after the value at byte " + std::to_string(r.at);
    return false;
  }
  out = std::move(v);
  return true;
}
