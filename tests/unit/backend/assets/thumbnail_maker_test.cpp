// The WEBP thumbnail maker.
#include "backend/assets/thumbnail_maker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The RIFF chunk names of a WEBP file, in order.
std::vector<std::string> chunks(const std::string& webp) {
  std::vector<std::string> names;
  for (size_t pos = 12; pos + 8 <= webp.size();) {
    names.push_back(webp.substr(pos, 4));
    const auto* p = reinterpret_cast<const unsigned char*>(webp.data() + pos + 4);
    const size_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (size_t{p[3]} << 24);
    pos += 8 + length + (length & 1);
  }
  return names;
}

TEST(ThumbnailMaker, MatchesTheImageLibraryAcrossStripsAndCarriesNoMetadata) {
  quorvel::test::TempDir dir;
  // Smooth ramps, so that a misplaced or missing strip of rows shows as a large difference.
  const vips::VImage xy = vips::VImage::xyz(300, 1400);
  const vips::VImage ramp = (xy[0] * 0.8).bandjoin(xy[1] * 0.18).bandjoin(xy[1] * -0.18 + 255);
  quorvel::test::write_file(dir / "tall.png", encode(ramp.cast(VIPS_FORMAT_UCHAR).copy(
                                                  vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
                                              ".png"));
  const vips::VImage alpha = noise(90, 60).bandjoin(vips::VImage::black(90, 60) + 200);
  quorvel::test::write_file(dir / "alpha.png", encode(alpha.cast(VIPS_FORMAT_UCHAR), ".png"));

  const auto tall = make_thumbnail(dir / "tall.png");
  ASSERT_TRUE(tall);
  EXPECT_EQ(chunks(*tall), std::vector<std::string>{"VP8 "});
  const vips::VImage got = vips::VImage::new_from_buffer(tall->data(), tall->size(), "");
  const vips::VImage want = vips::VImage::thumbnail((dir / "tall.png").c_str(), 320,
                                                    vips::VImage::option()->set("height", 320))
                                .copy_memory();
  ASSERT_EQ(got.width(), want.width());
  ASSERT_EQ(got.height(), 320);
  EXPECT_LT((got.cast(VIPS_FORMAT_FLOAT) - want).abs().avg(), 2.0);
  // Row by row: no band of rows may be far off, wherever a strip ends.
  const vips::VImage rows = (got.cast(VIPS_FORMAT_FLOAT) - want).abs().shrink(got.width(), 1);
  EXPECT_EQ(rows.height(), 320);
  EXPECT_LT(rows.max(), 6.0);

  const auto transparent = make_thumbnail(dir / "alpha.png");
  ASSERT_TRUE(transparent);
  const auto names = chunks(*transparent);
  EXPECT_EQ(names, (std::vector<std::string>{"VP8X", "ALPH", "VP8 "}));
}

}  // namespace
}  // namespace quorvel::backend::assets
