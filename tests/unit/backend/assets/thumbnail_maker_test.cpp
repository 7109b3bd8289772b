// The WEBP thumbnail maker.
#include "backend/assets/thumbnail_maker.h"

#include <gtest/gtest.h>

#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

using backend::testing::encode;
using backend::testing::noise;

TEST(ThumbnailMaker, FitsIntoTheBoxAndKeepsTransparency) {
  quorvel::test::TempDir dir;
  quorvel::test::write_file(dir / "wide.png", encode(noise(800, 400), ".png"));
  const vips::VImage alpha = noise(100, 200).bandjoin(vips::VImage::black(100, 200) + 128);
  quorvel::test::write_file(dir / "alpha.png", encode(alpha.cast(VIPS_FORMAT_UCHAR), ".png"));
  quorvel::test::write_file(dir / "broken.png", "\x89PNG\r\n\x1a\nnot really");

  const auto wide = make_thumbnail(dir / "wide.png");
  ASSERT_TRUE(wide);
  const vips::VImage w = vips::VImage::new_from_buffer(wide->data(), wide->size(), "");
  EXPECT_EQ(w.width(), 320);
  EXPECT_EQ(w.height(), 160);
  EXPECT_EQ(w.bands(), 3);
  EXPECT_EQ(wide->substr(8, 4), "WEBP");

  const auto transparent = make_thumbnail(dir / "alpha.png");
  ASSERT_TRUE(transparent);
  const vips::VImage a = vips::VImage::new_from_buffer(transparent->data(), transparent->size(), "");
  EXPECT_EQ(a.height(), 200);  // never enlarged
  EXPECT_EQ(a.bands(), 4);

  EXPECT_FALSE(make_thumbnail(dir / "broken.png"));
  EXPECT_FALSE(make_thumbnail(dir / "missing.png"));
}

}  // namespace
}  // namespace quorvel::backend::assets
