#include "backend/library/json_scan.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

namespace quorvel::backend::assets {
namespace {

class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  bool whole() {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // a byte order mark, as the parser allows
    ws();
    if (!value(0)) return false;
    ws();
    return i_ == s_.size() || s_[i_] == '\0';  // the parser stops at a NUL between tokens
  }

 private:
  // Deeper than any value the structural scan lets through.
  static constexpr int kMaxDepth = 512;

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool number() {
    const std::size_t start = i_;
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    bool exponent = false;
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return false;
      exponent = true;
    }
    // The parser refuses a number too large for a double.
    return (!exponent && i_ - start < 300) || finite(s_.substr(start, i_ - start));
  }
  // Whether the number's text is within a double's range (one too small becomes zero).
  static bool finite(std::string_view number) {
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc::result_out_of_range) return true;
    // Out of range either way: it overflowed when its leading digit stands at a positive power of ten.
    const std::size_t e = number.find_first_of("eE");
    long long power = 0;
    if (e != std::string_view::npos) {
      const std::string_view exp = number.substr(e + 1 + (number[e + 1] == '+'));
      if (std::from_chars(exp.data(), exp.data() + exp.size(), power).ec != std::errc()) {
        power = exp.starts_with('-') ? -1'000'000 : 1'000'000;
      }
    }
    const std::string_view mantissa = number.substr(0, e);
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return true;
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const long long digits_before = first < point ? static_cast<long long>(point - first) : -static_cast<long long>(first - point - 1);
    return power + digits_before <= 0;
  }
  // Four hex digits after "\\u".
  bool hex4(std::uint32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  bool continuation(int lo = 0x80, int hi = 0xBF) {
    const int c = peek();
    if (c < lo || c > hi) return false;
    ++i_;
    return true;
  }
  bool string() {
    ++i_;  // the opening quote
    for (;;) {
      const int c = peek();
      if (c < 0 || c < 0x20) return false;
      ++i_;
      if (c == '"') return true;
      if (c == '\\') {
        const int e = peek();
        ++i_;
        switch (e) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            break;
          case 'u': {
            std::uint32_t unit = 0;
            if (!hex4(unit)) return false;
            if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
              std::uint32_t low = 0;
              if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            }
            break;
          }
          default:
            return false;
        }
        continue;
      }
      if (c < 0x80) continue;
      bool ok = false;
      if (c >= 0xC2 && c <= 0xDF) {
        ok = continuation();
      } else if (c == 0xE0) {
        ok = continuation(0xA0) && continuation();
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        ok = continuation() && continuation();
      } else if (c == 0xED) {
        ok = continuation(0x80, 0x9F) && continuation();
      } else if (c == 0xF0) {
        ok = continuation(0x90) && continuation() && continuation();
      } else if (c >= 0xF1 && c <= 0xF3) {
        ok = continuation() && continuation() && continuation();
      } else if (c == 0xF4) {
        ok = continuation(0x80, 0x8F) && continuation() && continuation();
      }
      if (!ok) return false;
    }
  }
  bool value(int depth) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '"':
        return string();
      case '{': {
        ++i_;
        ws();
        if (peek() == '}') {
          ++i_;
          return true;
        }
        for (;;) {
          ws();
          if (peek() != '"' || !string()) return false;
          ws();
          if (peek() != ':') return false;
          ++i_;
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (peek() == ',') {
            ++i_;
            continue;
          }
          if (peek() != '}') return false;
          ++i_;
          return true;
        }
      }
      case '[': {
        ++i_;
        ws();
        if (peek() == ']') {
          ++i_;
          return true;
        }
        for (;;) {
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (peek() == ',') {
            ++i_;
            continue;
          }
          if (peek() != ']') return false;
          ++i_;
          return true;
        }
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool json_text_valid(std::string_view text) { return Checker(text).whole(); }

}  // namespace quorvel::backend::assets
