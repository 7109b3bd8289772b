#include "shell/launcher/text_lines.h"

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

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
