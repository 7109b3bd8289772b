// The sRGB probe: the standard profile counts as sRGB, a wide-gamut one does not, and profiles
// it cannot use are refused rather than guessed.
#include "backend/imaging/srgb_profile.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/imaging/image_fixtures.h"

namespace quorvel::backend::imaging {
namespace {

TEST(SrgbProfile, ProbeTellsSrgbFromWideGamut) {
  ASSERT_FALSE(srgb_profile_bytes().empty());
  EXPECT_TRUE(profile_is_srgb_equivalent(srgb_profile_bytes()));
  EXPECT_FALSE(profile_is_srgb_equivalent(backend::testing::display_p3_profile()));
}

TEST(SrgbProfile, UnreadableProfileIsRefused) {
  for (const std::string& icc : {std::string(), std::string("not a profile")}) {
    EXPECT_THROW(profile_is_srgb_equivalent(icc), std::runtime_error) << icc;
  }
}

}  // namespace
}  // namespace quorvel::backend::imaging
