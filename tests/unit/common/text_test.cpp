#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
  std::size_t length;       // characters: a valid sequence or an invalid byte each count one
  std::string replaced;     // with every invalid byte as U+FFFD
};

TEST(Utf8, EdgeCases) {
  const std::vector<Utf8Case> cases = {
      {"empty", "", true, 0, ""},
      {"ASCII", "abc", true, 3, "abc"},
      {"two-byte", "\xC3\xA9", true, 1, "\xC3\xA9"},
      {"Chinese", "羽澄", true, 2, "羽澄"},
      {"four-byte", "\xF0\x9F\x98\x80", true, 1, "\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", true, 1, "\xF4\x8F\xBF\xBF"},
      {"NUL is a character", std::string("a\0b", 3), true, 3, std::string("a\0b", 3)},
      {"overlong slash", "\xC0\xAF", false, 2, kFffd + kFffd},
      {"overlong three-byte", "\xE0\x80\xAF", false, 3, kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", false, 3, kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, 4, kFffd + kFffd + kFffd + kFffd},
      {"stray continuation", "a\x80" "b", false, 3, "a" + kFffd + "b"},
      {"truncated at the end", "ok\xE2\x96", false, 4, "ok" + kFffd + kFffd},
      {"truncated before ASCII", "\xE7\xBE" "a", false, 3, kFffd + kFffd + "a"},
      {"invalid lead byte", "\xFF", false, 1, kFffd},
      {"log bytes", "\x88\x96ok\xe2\x96", false, 6, kFffd + kFffd + "ok" + kFffd + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
    EXPECT_EQ(utf8_length(c.text), c.length) << c.name;
    EXPECT_EQ(utf8_with_replacement(c.text), c.replaced) << c.name;
    EXPECT_EQ(utf8_length(c.replaced), c.length) << c.name << " (replaced)";
  }
}

TEST(Utf8, CodePoints) {
  EXPECT_EQ(utf8_code_point("羽", 0), U'羽');
  EXPECT_EQ(utf8_sequence_length("羽", 0), 3u);
  EXPECT_EQ(utf8_code_point("a\xF0\x9F\x98\x80", 1), U'\U0001F600');
  EXPECT_EQ(utf8_code_point("\xC0\xAF", 0), std::nullopt);
  EXPECT_EQ(utf8_sequence_length("\xE7\xBE", 0), 0u);
  EXPECT_EQ(utf8_sequence_length("a", 5), 0u) << "past the end";
}

TEST(Utf8, CutsAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string prefix;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {"羽澄ab", 1, "羽", "b"},
      {"羽澄ab", 2, "羽澄", "ab"},
      {"ab羽澄", 1, "a", "澄"},
      {"ab羽澄", 3, "ab羽", "b羽澄"},
      {"羽澄", 0, "", ""},
      {"羽澄", 9, "羽澄", "羽澄"},
      {"a\xF0\x9F\x98\x80", 1, "a", "\xF0\x9F\x98\x80"},
      {"\xE7\xBE" "a", 1, "\xE7", "a"},         // an invalid byte is one character
      {"\xE7\xBE\xBD\xBD", 1, "\xE7\xBE\xBD", "\xBD"},  // a stray byte after a whole character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.count), c.prefix) << c.text << " " << c.count;
    EXPECT_EQ(utf8_suffix(c.text, c.count), c.suffix) << c.text << " " << c.count;
  }
}

TEST(Utf8, CutsByteLimitsAtCharacterStarts) {
  // "羽" is three bytes: a limit inside it cuts before it.
  EXPECT_EQ(utf8_cut("ab羽", 9), 5u);
  EXPECT_EQ(utf8_cut("ab羽", 5), 5u);
  EXPECT_EQ(utf8_cut("ab羽", 4), 2u);
  EXPECT_EQ(utf8_cut("ab羽", 3), 2u);
  EXPECT_EQ(utf8_cut("ab羽", 2), 2u);
  EXPECT_EQ(utf8_cut("羽澄", 0), 0u);
}

TEST(Numbers, Digits) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"１", std::nullopt},  // full-width digit
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_digits(text), expected) << "'" << text << "'";
}

TEST(Numbers, WholeNumbers) {
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"42", 42},
      {" 42\t", 42},
      {"+42", 42},
      {"-42", -42},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"4 2", std::nullopt},
      {"4.0", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_whole_number(text), expected) << "'" << text << "'";
}

TEST(PercentDecoding, Table) {
  struct Case {
    std::string text;
    std::string path;  // percent_decode
    std::string form;  // form_decode
  };
  const std::vector<Case> cases = {
      {"a%2Fb", "a/b", "a/b"},
      {"a%2fb", "a/b", "a/b"},
      {"%zz", "%zz", "%zz"},
      {"%2", "%2", "%2"},
      {"%", "%", "%"},
      {"100%", "100%", "100%"},
      {"a+b", "a+b", "a b"},
      {"%2B", "+", "+"},
      {"%E7%BE%BD", "羽", "羽"},
      {"%00", std::string("\0", 1), std::string("\0", 1)},
      {"%%41", "%A", "%A"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.path) << c.text;
    EXPECT_EQ(form_decode(c.text), c.form) << c.text;
  }
}

TEST(Assignments, QuotedValuesOfANameAnywhereOrAtLineStarts) {
  const std::string megabyte(1 << 20, 'x');
  const auto anywhere = [](std::string_view text) {
    const auto v = quoted_assignment(text, "__version__", AssignmentScope::Anywhere);
    return v ? std::string(*v) : std::string("<none>");
  };
  const auto line_start = [](std::string_view text) {
    const auto v = quoted_assignment(text, "version", AssignmentScope::LineStart);
    return v ? std::string(*v) : std::string("<none>");
  };
  const struct {
    std::string text, anywhere, line_start;
  } cases[] = {
      {"__version__ = '0.3.1'", "0.3.1", "<none>"},
      {"version=\"2.0\"", "<none>", "2.0"},
      {"x__version__ =\n \"a b\"", "a b", "<none>"},
      {"__version__ = 'a\"", "a", "<none>"},
      {"__version__ = ''", "", "<none>"},
      {"__version__ = 0.3\n__version__ = \"0.4\"", "0.4", "<none>"},
      {"[project]\nname = \"comfyui\"\n version = \"1\"\nversion\t= '0.3.7'", "<none>", "0.3.7"},
      {"version =\n\"1\"\nversion = \"2\nversion = '3'", "<none>", "3"},
      {"__version__ = \"unclosed", "<none>", "<none>"},
      // A megabyte of each part of the form: one pass, no value.
      {"__version__ = " + std::string(1 << 20, ' '), "<none>", "<none>"},
      {"__version__ = \"" + megabyte, "<none>", "<none>"},
      {std::string(1 << 20, '_') + "version", "<none>", "<none>"},
      {[] {
         std::string t;
         for (int i = 0; i < 100'000; ++i) t += "__version__=\nversion=";
         return t;
       }(),
       "<none>", "<none>"},
      {"version = '" + megabyte + "'", "<none>", megabyte},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anywhere(c.text), c.anywhere) << c.text.substr(0, 60);
    EXPECT_EQ(line_start(c.text), c.line_start) << c.text.substr(0, 60);
  }
  // The first value the caller takes.
  const auto digits = [](std::string_view v) { return !v.empty() && v.find_first_not_of("0123456789") == v.npos; };
  EXPECT_EQ(quoted_assignment("v = 'a' v = '12' v = '3'", "v", AssignmentScope::Anywhere, digits), "12");
  EXPECT_EQ(quoted_assignment("v = 'a'", "v", AssignmentScope::Anywhere, digits), std::nullopt);
}

TEST(LocalTime, StampsFollowTheFormatAndTheZone) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  ::setenv("TZ", "CST-8", 1);  // a POSIX zone: no time-zone data needed
  ::tzset();
  const std::time_t when = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(format_local_time("%Y-%m-%dT%H:%M:%S", when), "2023-11-15T06:13:20");
  EXPECT_EQ(format_local_time("%Y%m%d-%H%M%S", when), "20231115-061320");
  EXPECT_EQ(format_local_time("", when), "");
  if (saved) ::setenv("TZ", before.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace quorvel
