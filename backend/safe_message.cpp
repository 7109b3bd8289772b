#include "backend/safe_message.h"

#include <charconv>
#include <cmath>
#include <regex>

#include "backend/http/message.h"

namespace quorvel::backend {
namespace {

// Decodes UTF-8 leniently and reports whether any code point is a CJK unified ideograph.
bool has_cjk(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0xE4 || (c > 0xE4 && c <= 0xE9)) {
      if (i + 2 < s.size()) {
        const unsigned cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
        if (cp >= 0x4E00 && cp <= 0x9FFF) return true;
      }
      i += 3;
    } else if (c >= 0xF0) {
      i += 4;
    } else if (c >= 0xE0) {
      i += 3;
    } else if (c >= 0xC0) {
      i += 2;
    } else {
      ++i;
    }
  }
  return false;
}

const std::regex& technical_markers() {
  static const std::regex markers(
      R"(Traceback|WinError|Errno|Exception|SyntaxError|JSONDecodeError|DecompressionBomb|binascii|)"
      R"(cannot identify|truncated|Expecting\s+value|float\(\)|int\(\)|is\s+not\s+JSON|File\s+"|[A-Za-z]:\\)",
      std::regex::icase | std::regex::optimize);
  return markers;
}

[[noreturn]] void fail(std::string_view message) { throw ValidationError(std::string(message)); }

// Python-style float text: optional sign, digits with an optional point, optional exponent.
std::optional<double> parse_decimal_text(std::string_view text) {
  static const std::regex decimal(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
  if (!std::regex_match(text.begin(), text.end(), decimal)) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // out of range counts as infinite
  return negative ? -value : value;
}

}  // namespace

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool is_safe_user_message(std::string_view text) {
  return has_cjk(text) && !std::regex_search(text.begin(), text.end(), technical_markers());
}

std::string safe_chinese_error(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = trim_ascii(text);
  return std::string(is_safe_user_message(trimmed) ? trimmed : fallback);
}

std::string safe_chinese_error(const std::exception& error, std::string_view fallback) {
  return safe_chinese_error(std::string_view(error.what()), fallback);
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
