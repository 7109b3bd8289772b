#include "common/text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "common/file_text.h"

namespace quorvel {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

struct Decoded {
  std::size_t size = 0;  // 0: invalid
  char32_t code_point = 0;
};

Decoded decode(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return {1, c};
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return {};
  }
  if (at + n > s.size()) return {};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    if (!is_continuation(b)) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {n, cp};
}

// Length of the character at `at` as the counting helpers see it: a valid sequence, or one byte.
std::size_t step(std::string_view s, std::size_t at) {
  const std::size_t n = decode(s, at).size;
  return n ? n : 1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  return at < text.size() ? decode(text, at).size : 0;
}

std::optional<char32_t> utf8_code_point(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const Decoded d = decode(text, at);
  if (!d.size) return std::nullopt;
  return d.code_point;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = decode(text, i).size;
    if (!n) return false;
    i += n;
  }
  return true;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += step(text, i)) ++count;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) i += step(text, i);
  return text.substr(0, i);
}

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return cut;
}

std::string_view utf8_suffix(std::string_view text, std::size_t count) {
  std::size_t i = text.size();
  for (std::size_t n = 0; i > 0 && n < count; ++n) {
    // The character ending at i: a valid sequence whose lead byte lies at most three
    // continuation bytes back, else the single byte before i.
    std::size_t start = i - 1;
    if (is_continuation(static_cast<unsigned char>(text[i - 1]))) {
      for (std::size_t back = 2; back <= 4 && back <= i; ++back) {
        if (!is_continuation(static_cast<unsigned char>(text[i - back]))) {
          if (decode(text, i - back).size == back) start = i - back;
          break;
        }
      }
    }
    i = start;
  }
  return text.substr(i);
}

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = decode(bytes, i).size;
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<long long> parse_whole_number(std::string_view text) {
  text = trim_ascii(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  std::string plus_as_blank(s);
  std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');
  return percent_decode(plus_as_blank);
}

std::string to_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

bool assignment_space(char c, AssignmentScope scope) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || (c == '\n' && scope == AssignmentScope::Anywhere);
}

// The quoted value of an assignment whose name ends at `at`, or nothing.
std::optional<std::string_view> value_after_name(std::string_view text, std::size_t at, AssignmentScope scope) {
  while (at < text.size() && assignment_space(text[at], scope)) ++at;
  if (at >= text.size() || text[at] != '=') return std::nullopt;
  ++at;
  while (at < text.size() && assignment_space(text[at], scope)) ++at;
  if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
  const std::size_t begin = ++at;
  const std::string_view stops = scope == AssignmentScope::Anywhere ? std::string_view("\"'") : std::string_view("\"'\n");
  const std::size_t end = text.find_first_of(stops, begin);
  if (end == std::string_view::npos || text[end] == '\n') return std::nullopt;
  return text.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string_view> quoted_assignment(std::string_view text, std::string_view name, AssignmentScope scope,
                                                  bool (*accept)(std::string_view)) {
  if (name.empty()) return std::nullopt;
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    if (scope == AssignmentScope::LineStart && at > 0 && text[at - 1] != '\n') continue;
    const auto value = value_after_name(text, at + name.size(), scope);
    if (value && (!accept || accept(*value))) return value;
  }
  return std::nullopt;
}

std::string format_local_time(const char* format, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, format, &local);
  return std::string(text, length);
}

}  // namespace quorvel
