#include "shell/launcher/text_lines.h"

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

TEST(TextLines, Utf8ReplacementTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"雪 ok", "雪 ok"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"cut \xE9\x9B", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_with_replacement(in), out) << in;
}

TEST(TextLines, SplitsAtNewlinesAndDropsCarriageReturns) {
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(TextLines, DecimalNumbers) {
  EXPECT_EQ(parse_decimal("12288"), 12288.0);
  EXPECT_EQ(parse_decimal("8.5"), 8.5);
  EXPECT_FALSE(parse_decimal("[N/A]"));
  EXPECT_FALSE(parse_decimal("12 MiB"));
  EXPECT_FALSE(parse_decimal(""));
}

}  // namespace
}  // namespace quorvel::shell
