/*
 * Checks random_hex: 16 bytes give 32 lower-case hex digits, 64 draws hold no repeat, and zero
 * bytes give an empty string, not an empty optional.
 */
#include "common/random.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvel {
namespace {

TEST(RandomHex, LowerCaseDigitsAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto token = random_hex(16);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    EXPECT_TRUE(seen.insert(*token).second) << "repeated " << *token;
  }
  EXPECT_EQ(random_hex(0), std::string());
}

}  // namespace
}  // namespace quorvel
