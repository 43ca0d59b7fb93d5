// A strict reader of JSON for the tests of what the programs print as JSON:
// it refuses anything RFC 8259 does not allow (a raw control byte in a
// string, a bad escape, text that is not UTF-8, a trailing comma, anything
// after the value), and gives the value as a tree whose strings are decoded.
#pragma once

#include <string>
#include <vector>

struct JsonField;

struct JsonValue {
  enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string, as UTF-8
  std::vector<JsonValue> items;
  std::vector<JsonField> fields;  // in the order of the text

  /// The field `key` of an object, or the item `i` of an array; a null
  /// value when there is none (so that lookups chain).
  const JsonValue& operator[](const std::string& key) const;
  const JsonValue& operator[](size_t i) const;
  bool has(const std::string& key) const;
  bool is_null() const { return kind == NUL; }
  size_t size() const;
};

// One field of an object (a struct rather than a pair, which could not
// hold the value before its type is whole).
struct JsonField {
  std::string first;
  JsonValue second;
};

inline size_t JsonValue::size() const { return kind == OBJECT ? fields.size() : items.size(); }

/// Reads `text`; false with `why` (and where) when it is not one JSON value.
bool parse_json(const std::string& text, JsonValue& out, std::string& why);
