// A structural scan of JSON text that finds the bytes of each value without building trees:
// the index file's records are served from these bytes, and only the needed nodes of a large
// engine graph are parsed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::backend::assets {

// Scans forward through `s`; each call returns false when the text does not have that shape.
struct JsonScanner {
  std::string_view s;
  std::size_t i = 0;

  // Skips white space.
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  }
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // A string token; its raw bytes (with quotes) in `raw`.
  bool string(std::string_view& raw) {
    ws();
    if (i >= s.size() || s[i] != '"') return false;
    const std::size_t start = i++;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      ++i;
      if (c == '"') {
        raw = s.substr(start, i - start);
        return true;
      }
    }
    return false;
  }
  // Any value; its raw bytes in `raw`. Numbers and literals are only checked for their characters.
  bool value(std::string_view& raw, int depth = 0) {
    ws();
    if (i >= s.size() || depth > 256) return false;
    const std::size_t start = i;
    const char c = s[i];
    if (c == '"') return string(raw);
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i;
      if (eat(close)) {
        raw = s.substr(start, i - start);
        return true;
      }
      for (;;) {
        std::string_view part;
        if (c == '{') {
          if (!string(part) || !eat(':')) return false;
        }
        if (!value(part, depth + 1)) return false;
        if (eat(',')) continue;
        if (!eat(close)) return false;
        raw = s.substr(start, i - start);
        return true;
      }
    }
    while (i < s.size() && std::string_view("-+.0123456789eEtrufalsn").find(s[i]) != std::string_view::npos) ++i;
    if (i == start) return false;
    raw = s.substr(start, i - start);
    return true;
  }
};

// Whether `text` is one JSON value (with white space around it) by the rules nlohmann::json's
// parser applies: strict numbers and literals, escapes and surrogate pairs, well-formed UTF-8
// (but nesting deeper than 512 fails). Builds and allocates nothing: for values that are
// checked but mostly never parsed.
bool json_text_valid(std::string_view text);

// For `text` that holds a JSON object: appends to `out` the text nlohmann::ordered_json gives
// when it parses `text` and dumps it compactly (members in their order, escapes resolved to
// UTF-8, numbers as the parser reads them), without building the tree. False, with `out` in an
// unknown state, when the text is not valid or the answer is not plain: not an object, a
// member name repeated, a byte order mark, nesting deeper than 200.
bool json_object_compact(std::string_view text, std::string& out);

}  // namespace quorvel::backend::assets
