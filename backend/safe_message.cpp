#include "backend/safe_message.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>

#include "backend/errors.h"

namespace quorvel::backend {
namespace {

// True when any character is a CJK unified ideograph.
bool has_cjk(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto cp = utf8_code_point(s, i);
    if (cp && *cp >= 0x4E00 && *cp <= 0x9FFF) return true;
    i += cp ? utf8_sequence_length(s, i) : 1;
  }
  return false;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True when `words` occur in `text` in order, each separated from the next by white space.
bool has_spaced_words(std::string_view text, std::initializer_list<std::string_view> words) {
  const std::string_view first = *words.begin();
  for (size_t at = text.find(first); at != std::string_view::npos; at = text.find(first, at + 1)) {
    size_t pos = at + first.size();
    bool matched = true;
    for (auto word = words.begin() + 1; word != words.end() && matched; ++word) {
      const size_t spaces = pos;
      while (pos < text.size() && is_space(text[pos])) ++pos;
      matched = pos > spaces && text.substr(pos).starts_with(*word);
      pos += word->size();
    }
    if (matched) return true;
  }
  return false;
}

// Marks of exception texts, tracebacks and file paths (matched ignoring letter case). A plain
// scan, not a regular expression: the standard library's matcher recurses per repeated
// character and overflows the stack on long runs of white space.
bool has_technical_marker(std::string_view raw) {
  const std::string text = lower_ascii(raw);
  static constexpr std::string_view kMarkers[] = {
      "traceback", "winerror",  "errno",           "exception", "syntaxerror", "jsondecodeerror",
      "decompressionbomb", "binascii", "cannot identify", "truncated", "float()", "int()"};
  for (std::string_view marker : kMarkers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  if (has_spaced_words(text, {"expecting", "value"}) || has_spaced_words(text, {"is", "not", "json"}) ||
      has_spaced_words(text, {"file", "\""})) {
    return true;
  }
  for (size_t i = 0; i + 2 < text.size(); ++i) {  // a drive path such as C:\data
    if (text[i] >= 'a' && text[i] <= 'z' && text[i + 1] == ':' && text[i + 2] == '\\') return true;
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_digits(std::string_view s, size_t pos) {
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  return pos;
}

// True for Python-style float text: digits with an optional point (or a point and digits),
// then an optional exponent. No sign.
bool is_decimal_text(std::string_view s) {
  size_t pos = skip_digits(s, 0);
  const bool int_digits = pos > 0;
  bool frac_digits = false;
  if (pos < s.size() && s[pos] == '.') {
    const size_t frac = pos + 1;
    pos = skip_digits(s, frac);
    frac_digits = pos > frac;
  }
  if (!int_digits && !frac_digits) return false;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    const size_t exponent = pos;
    pos = skip_digits(s, exponent);
    if (pos == exponent) return false;
  }
  return pos == s.size();
}

[[noreturn]] void fail(std::string_view message) { throw ValidationError(std::string(message)); }

// Python-style float text: optional sign, digits with an optional point, optional exponent.
std::optional<double> parse_decimal_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!is_decimal_text(text)) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large is refused as infinite; too small reads as zero (or the nearest tiny value), as JSON numbers do.
    value = std::strtod(std::string(text).c_str(), nullptr);  // the service keeps the C locale
    if (!std::isfinite(value)) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

bool is_safe_user_message(std::string_view text) {
  return has_cjk(text) && !has_technical_marker(text);
}

std::string safe_chinese_error(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = trim_ascii(text);
  return std::string(is_safe_user_message(trimmed) ? trimmed : fallback);
}

std::string safe_chinese_error(const std::exception& error, std::string_view fallback) {
  return safe_chinese_error(std::string_view(error.what()), fallback);
}

bool is_disk_full(const std::error_code& ec) {
  return ec == std::errc::no_space_on_device ||
         ec.default_error_condition() == std::error_condition(EDQUOT, std::generic_category());
}

std::string task_failure_message(const std::exception& error, std::string_view fallback, std::string_view log_tag) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(log_tag.size()), log_tag.data(), error.what());
  if (const auto* system = dynamic_cast<const std::system_error*>(&error); system && is_disk_full(system->code())) {
    return std::string(kDiskFullMessage);
  }
  if (dynamic_cast<const ValidationError*>(&error) || dynamic_cast<const BusyError*>(&error)) {
    return safe_chinese_error(error, fallback);
  }
  return std::string(fallback);
}

double parse_number(const nlohmann::json& value, std::string_view message) {
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string_view text = trim_ascii(value.get_ref<const std::string&>());
    const auto parsed = text.empty() ? std::nullopt : parse_decimal_text(text);
    if (!parsed) fail(message);
    number = *parsed;
  } else {
    fail(message);  // booleans, null (missing), arrays and objects
  }
  if (!std::isfinite(number)) fail(message);
  return number;
}

std::int64_t parse_integer(const nlohmann::json& value, std::string_view message) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) fail(message);
    return value.get<std::int64_t>();
  }
  const double number = parse_number(value, message);
  if (std::floor(number) != number || std::fabs(number) >= 9.2e18) fail(message);
  return static_cast<std::int64_t>(number);
}

}  // namespace quorvel::backend
