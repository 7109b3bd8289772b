// The row-by-row shrinker of thumbnails: sizes as Pillow picks them, flat pictures stay flat,
// transparent colour stays out of visible edges, rows land where they belong.
#include "backend/imaging/thumbnail_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace quorvel::backend::assets {
namespace {

TEST(FittedSize, RoundsTheShortSideTowardsTheAspectRatio) {
  // The sizes Pillow's thumbnail gives for a 320 box.
  struct Case {
    int width, height, want_width, want_height;
  };
  const Case cases[] = {
      {1155, 866, 320, 240}, {4000, 3000, 320, 240}, {900, 200, 320, 71},  {120, 90, 120, 90},
      {300, 1400, 69, 320},  {1, 100000, 1, 320},    {320, 1000, 102, 320}, {333, 1000, 107, 320},
      {1000, 3, 320, 1},     {321, 320, 320, 319},   {320, 320, 320, 320},
  };
  for (const Case& c : cases) {
    const ScaledSize got = fitted_size(c.width, c.height, 320);
    EXPECT_EQ(got.width, c.want_width) << c.width << "x" << c.height;
    EXPECT_EQ(got.height, c.want_height) << c.width << "x" << c.height;
  }
}

std::vector<std::uint8_t> shrink(const std::vector<std::uint8_t>& pixels, int width, int height, int bands, ScaledSize out) {
  RowShrinker shrinker(width, height, bands, out);
  for (int y = 0; y < height; ++y) shrinker.add_row(pixels.data() + std::size_t(y) * width * bands);
  return shrinker.finish();
}

TEST(RowShrinker, AFlatPictureStaysFlatAtEveryFactor) {
  // Sizes that leave partial blocks at the right and bottom edges.
  for (const int bands : {3, 4}) {
    for (const auto& [width, height] : {std::pair{1001, 737}, std::pair{97, 2003}, std::pair{320, 240}}) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(bands));
      const std::uint8_t colour[4] = {200, 17, 90, 180};
      std::vector<std::uint8_t> pixels(std::size_t(width) * height * bands);
      for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = colour[i % bands];
      const ScaledSize out = fitted_size(width, height, 320);
      const std::vector<std::uint8_t> got = shrink(pixels, width, height, bands, out);
      ASSERT_EQ(got.size(), std::size_t(out.width) * out.height * bands);
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_LE(std::abs(int(got[i]) - int(colour[i % bands])), 1) << "at " << i;
      }
    }
  }
}

TEST(RowShrinker, TransparentColourDoesNotBleedIntoTheEdge) {
  // Left half invisible red, right half opaque blue: every visible pixel stays blue.
  const int width = 1200, height = 90;
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
      if (x < width / 2) {
        p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 0;
      } else {
        p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
      }
    }
  }
  const ScaledSize out = fitted_size(width, height, 320);
  const std::vector<std::uint8_t> got = shrink(pixels, width, height, 4, out);
  int partly_visible = 0;
  for (std::size_t i = 0; i < got.size(); i += 4) {
    if (got[i + 3] == 0) continue;
    if (got[i + 3] < 255) ++partly_visible;
    EXPECT_LE(got[i], 1) << "red at pixel " << i / 4;
    EXPECT_GE(got[i + 2], 254) << "blue lost at pixel " << i / 4;
  }
  EXPECT_GT(partly_visible, 0);  // the edge itself is soft
}

TEST(RowShrinker, EachRowLandsInItsPlace) {
  // A vertical ramp, taller than the rows the shrinker holds: each output row keeps the ramp's
  // value at its centre.
  const int width = 50, height = 4000;
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int i = 0; i < width * 3; ++i) pixels[std::size_t(y) * width * 3 + i] = std::uint8_t(std::lround(y * 255.0 / (height - 1)));
  }
  const ScaledSize out = fitted_size(width, height, 320);
  ASSERT_EQ(out.height, 320);
  const std::vector<std::uint8_t> got = shrink(pixels, width, height, 3, out);
  for (int y = 2; y < out.height - 2; ++y) {
    const double centre = (y + 0.5) * height / out.height - 0.5;
    const double want = centre * 255 / (height - 1);
    EXPECT_NEAR(got[std::size_t(y) * out.width * 3], want, 1.0) << "row " << y;
  }
}

TEST(RowShrinker, RefusesWhatItCannotDo) {
  EXPECT_THROW(RowShrinker(10, 10, 2, {5, 5}), std::invalid_argument);
  EXPECT_THROW(RowShrinker(10, 10, 3, {11, 5}), std::invalid_argument);
  RowShrinker shrinker(4, 2, 3, {2, 1});
  const std::uint8_t row[12] = {};
  shrinker.add_row(row);
  EXPECT_THROW(shrinker.finish(), std::logic_error);
  shrinker.add_row(row);
  EXPECT_THROW(shrinker.add_row(row), std::logic_error);
  EXPECT_EQ(shrinker.finish().size(), 6u);
}

}  // namespace
}  // namespace quorvel::backend::assets
