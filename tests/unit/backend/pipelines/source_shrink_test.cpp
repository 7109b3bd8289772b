// The source shrink before a retouch-family request: exact target sizes, upright results,
// JPEG quality 94 for JPEG sources, PNG with alpha kept for the rest, small sources untouched.
#include "backend/pipelines/source_shrink.h"

#include <gtest/gtest.h>

#include <vips/vips8>

#include <algorithm>
#include <array>
#include <vector>

#include "backend/imaging/image_fixtures.h"
#include "backend/pipelines/image_prep.h"
#include "backend/errors.h"

namespace quorvel::backend::pipelines {
namespace {

using backend::testing::decode;
using backend::testing::encode;

// A picture with some structure (so JPEG has work to do); optional alpha ramp.
vips::VImage ramp_picture(int width, int height, bool alpha = false) {
  // Runs before any vips::VImage call in this helper, which is the first image code most of these
  // tests reach.
  ensure_image_library();
  // xyz gives a two-band image whose bands hold each pixel's x and y coordinate.
  vips::VImage xyz = vips::VImage::xyz(width, height);
  // A horizontal ramp from 0 to just under 255, so a horizontal flip reverses it.
  vips::VImage r = (xyz[0] * 255 / width);
  vips::VImage g = (xyz[1] * 255 / height);
  // Blue wraps every 256 steps along the diagonals. This gives sharp edges for JPEG to code and
  // makes any turn or flip change many pixels.
  vips::VImage b = ((xyz[0] + xyz[1]) % 256);
  // Cast to 8-bit and tagged as sRGB, so savers treat the three bands as a colour picture.
  vips::VImage rgb = r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // The alpha band repeats the horizontal ramp, giving four bands in all.
  if (alpha) rgb = rgb.bandjoin((xyz[0] * 255 / width).cast(VIPS_FORMAT_UCHAR));
  return rgb;
}

// The first quantisation table of a JPEG, in file (zig-zag) order.
std::vector<int> first_quant_table(const std::string& jpeg) {
  // Starts at offset 2, after the start-of-image marker. Each segment is 0xFF, a marker byte and a
  // two-byte big-endian length that counts itself, so the next segment starts 2 + length bytes
  // further on. The i + 4 bound keeps the length bytes inside the string.
  for (std::size_t i = 2; i + 4 < jpeg.size();) {
    // Anything other than a marker here, such as entropy-coded data, ends the search with an empty
    // vector.
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return {};
    const unsigned marker = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t length = static_cast<unsigned char>(jpeg[i + 2]) << 8 | static_cast<unsigned char>(jpeg[i + 3]);
    // 0xDB is the quantisation-table marker. Offset i + 4 holds the precision and table id, so the
    // 64 entries start at i + 5 and are read as 8-bit values.
    if (marker == 0xDB) {
      std::vector<int> table;
      for (std::size_t k = 0; k < 64; ++k) table.push_back(static_cast<unsigned char>(jpeg[i + 5 + k]));
      return table;
    }
    i += 2 + length;
  }
  // No table was found, so the result is an empty vector, which never equals a 64-entry table.
  return {};
}

// The standard luminance table scaled to `quality` (the IJG rule), in zig-zag order.
std::vector<int> standard_luminance(int quality) {
  constexpr std::array<int, 64> kBase{16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  // kZigzag[k] is the row-major index of the k-th coefficient in zig-zag order, so the output
  // follows file order.
  constexpr std::array<int, 64> kZigzag{0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  // For quality 94 the scale is 200 - 188 = 12. Below 50 it is 5000 / quality instead, so quality
  // 25 gives 200.
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::vector<int> out;
  // Worked through at quality 94: a base entry of 16 gives (192 + 50) / 100 = 2 and a base entry
  // of 10 gives 170 / 100 = 1. The clamp keeps every entry between 1 and 255.
  for (int k = 0; k < 64; ++k) out.push_back(std::clamp((kBase[kZigzag[k]] * scale + 50) / 100, 1, 255));
  return out;
}

// The long side becomes the limit and the short side is scaled with it: 3000 * 1024 / 4000 = 768.
TEST(SourceShrink, TargetSizesRoundHalfToEven) {
  EXPECT_EQ(shrunk_size(4000, 3000, 1024), std::make_pair(1024, 768));
  EXPECT_EQ(shrunk_size(3000, 4000, 1024), std::make_pair(768, 1024));
  // 5 * 1000 / 2000 = 2.5, which is a tie that goes to the even 2. In the next case 3.5 goes to
  // the even 4.
  EXPECT_EQ(shrunk_size(2000, 5, 1000), std::make_pair(1000, 2));   // 2.5 -> 2
  EXPECT_EQ(shrunk_size(2000, 7, 1000), std::make_pair(1000, 4));   // 3.5 -> 4
  // 1 * 256 / 5000 = 0.05 would round to 0, so the short side is held at 1.
  EXPECT_EQ(shrunk_size(5000, 1, 256), std::make_pair(256, 1));     // never below 1
}

TEST(SourceShrink, LargeJpegBecomesTheExactSizeAtQuality94) {
  // The source is encoded at Q=90, so the table check at the end shows that the output is
  // re-encoded at 94 and does not keep the source's tables.
  const std::string jpeg = encode(ramp_picture(4000, 3000), ".jpg[Q=90]");
  // Checked against the three listed formats and the 60'000'000 figure before shrinking;
  // shrink_source takes the resulting ImageInfo along with the bytes.
  const ImageInfo info = inspect_and_verify_image(jpeg, ImageCheck{{"png", "jpg", "webp"}, 60'000'000});
  const ShrunkSource out = shrink_source(jpeg, info, 1024);
  ASSERT_TRUE(out.shrunk);
  EXPECT_EQ(out.extension, "jpg");
  const vips::VImage result = decode(out.bytes);
  EXPECT_EQ(result.width(), 1024);
  EXPECT_EQ(result.height(), 768);
  // The output's first quantisation table must equal the standard luminance table at quality 94.
  EXPECT_EQ(first_quant_table(out.bytes), standard_luminance(94));
  // Lanczos keeps the gradient: the middle pixel is close to the source's.
  EXPECT_NEAR(result.getpoint(512, 384)[0], ramp_picture(4000, 3000).getpoint(2000, 1500)[0], 4);
}

TEST(SourceShrink, TurnedJpegComesBackUprightWithoutOrientation) {
  // Orientation tag 6 on a 4000x3000 picture.
  const std::string jpeg = encode(ramp_picture(4000, 3000), ".jpg", 6);
  const ImageInfo info = inspect_and_verify_image(jpeg, ImageCheck{{"png", "jpg", "webp"}, 60'000'000});
  // inspect_and_verify_image reports the upright size, with the sides swapped, so the limit is
  // applied to the 4000 side that became the height.
  ASSERT_EQ(info.width, 3000);
  const ShrunkSource out = shrink_source(jpeg, info, 1024);
  const vips::VImage result = decode(out.bytes);
  EXPECT_EQ(result.width(), 768);
  EXPECT_EQ(result.height(), 1024);
  // Counts as turned only if the tag exists and is not 1; an absent tag and the value 1 both mean
  // upright.
  const bool oriented = result.get_typeof(VIPS_META_ORIENTATION) != 0 && result.get_int(VIPS_META_ORIENTATION) != 1;
  EXPECT_FALSE(oriented);
}

TEST(SourceShrink, PngKeepsAlphaAndSmallSourcesStayAsTheyAre) {
  // A four-band PNG checked with the default ImageCheck, shrunk from 1200x300 to 600x150.
  const std::string png = encode(ramp_picture(1200, 300, true), ".png");
  const ImageInfo info = inspect_and_verify_image(png);
  const ShrunkSource out = shrink_source(png, info, 600);
  EXPECT_EQ(out.extension, "png");
  const vips::VImage result = decode(out.bytes);
  EXPECT_EQ(result.width(), 600);
  EXPECT_EQ(result.height(), 150);
  // Four bands show that the alpha band survived the shrink and the PNG encode.
  EXPECT_EQ(result.bands(), 4);

  // A limit equal to the long side leaves the source as it is: shrunk stays false and the bytes
  // come back unchanged.
  const ShrunkSource same = shrink_source(png, info, 1200);
  EXPECT_FALSE(same.shrunk);
  EXPECT_EQ(same.bytes, png);
}

// What the image library makes of `jpeg` shrunk to `width` x `height` upright: turned, then a
// Lanczos resize of the whole decode.
vips::VImage library_shrink(const std::string& jpeg, int width, int height) {
  // The reference result: the decode is turned upright first, then resized to the exact target.
  const vips::VImage upright = decode(jpeg).autorot();
  // Separate horizontal and vertical scales reach both target sides exactly, with no rounding
  // drift between them.
  return upright.resize(double(width) / upright.width(), vips::VImage::option()
                                                             ->set("vscale", double(height) / upright.height())
                                                             ->set("kernel", VIPS_KERNEL_LANCZOS3));
}

double mean_difference(const vips::VImage& a, const vips::VImage& b) {
  // Both images are cast to float before subtracting, so negative differences do not wrap as 8-bit
  // values. avg() then averages over all pixels and bands.
  return (a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT)).abs().avg();
}

// Orientations 5 to 8 include a transpose, so their 2000x1500 source comes back as 384x512 instead
// of 512x384.
TEST(SourceShrink, EveryOrientationOfAJpegComesBackUprightWithItsPixels) {
  const vips::VImage source = ramp_picture(2000, 1500);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::string jpeg = encode(source, ".jpg[Q=95]", orientation);
    const ImageInfo info = inspect_and_verify_image(jpeg, ImageCheck{{"png", "jpg", "webp"}, 60'000'000});
    const ShrunkSource out = shrink_source(jpeg, info, 512);
    ASSERT_TRUE(out.shrunk);
    EXPECT_EQ(out.extension, "jpg");
    const vips::VImage result = decode(out.bytes);
    const bool swapped = orientation >= 5;
    ASSERT_EQ(result.width(), swapped ? 384 : 512) << orientation;
    ASSERT_EQ(result.height(), swapped ? 512 : 384) << orientation;
    // A missing tag is read as 1, so the check passes both when the tag is stripped and when it is
    // reset.
    EXPECT_EQ(result.get_typeof(VIPS_META_ORIENTATION) != 0 ? result.get_int(VIPS_META_ORIENTATION) : 1, 1);
    // Two resamplers and two encodes of the sharp ramp differ a little; a wrong turn or flip
    // moves the gradients by tens of levels.
    const vips::VImage expected = library_shrink(jpeg, result.width(), result.height());
    // Under 3 levels on average counts as the same picture; the two mirrored forms must differ by
    // more than 30.
    EXPECT_LT(mean_difference(result, expected), 3.0) << orientation;
    // The red ramp and the diagonal blue bands reverse under a horizontal flip, so a wrong mirror
    // shows up as a large difference.
    EXPECT_GT(mean_difference(result.flip(VIPS_DIRECTION_HORIZONTAL), expected), 30.0) << orientation;
    EXPECT_GT(mean_difference(result.flip(VIPS_DIRECTION_VERTICAL), expected), 30.0) << orientation;
  }
}

TEST(SourceShrink, WideGamutJpegBecomesSrgbAndSrgbStaysAsItIs) {
  const std::string p3 = backend::testing::display_p3_profile();
  const vips::VImage source = ramp_picture(1600, 1200);
  // The source is saved as a JPEG with the Display P3 profile embedded.
  const std::string jpeg = encode(source, ".jpg[Q=95]", 0, p3);
  const ImageInfo info = inspect_and_verify_image(jpeg, ImageCheck{{"png", "jpg", "webp"}, 60'000'000});
  const ShrunkSource out = shrink_source(jpeg, info, 800);
  const vips::VImage result = decode(out.bytes);
  // The result must carry an embedded profile, and its bytes must equal srgb_profile_bytes()
  // exactly.
  ASSERT_NE(result.get_typeof(VIPS_META_ICC_NAME), 0);
  size_t size = 0;
  const void* icc = result.get_blob(VIPS_META_ICC_NAME, &size);
  EXPECT_EQ(std::string(static_cast<const char*>(icc), size), srgb_profile_bytes());
  // The expected picture is the plain shrink converted from its embedded profile to sRGB with
  // perceptual intent at 8 bits.
  const vips::VImage expected = library_shrink(jpeg, 800, 600).icc_transform(
      "srgb", vips::VImage::option()->set("embedded", true)->set("intent", VIPS_INTENT_PERCEPTUAL)->set("depth", 8));
  EXPECT_LT(mean_difference(result, expected), 2.0);
  // Without the conversion the wide-gamut values would be off by far more.
  EXPECT_GT(mean_difference(library_shrink(jpeg, 800, 600), expected), 4.0);

  // An sRGB-tagged copy of the same picture is shrunk with the P3 file's info, which gives the
  // same size. It must match the plain shrink, because no conversion applies.
  const std::string tagged = encode(source, ".jpg[Q=95]", 0, srgb_profile_bytes());
  const ShrunkSource same = shrink_source(tagged, info, 800);
  EXPECT_LT(mean_difference(decode(same.bytes), library_shrink(tagged, 800, 600)), 2.0);
}

TEST(SourceShrink, CmykAndGreyJpegsTakeTheGeneralRoad) {
  // colourspace turns the ramp into four-band CMYK; the shrunk result must have three bands, as
  // RGB.
  const vips::VImage cmyk = ramp_picture(1200, 900).colourspace(VIPS_INTERPRETATION_CMYK);
  const std::string jpeg = encode(cmyk, ".jpg");
  const ImageInfo info = inspect_and_verify_image(jpeg, ImageCheck{{"png", "jpg", "webp"}, 60'000'000});
  const ShrunkSource out = shrink_source(jpeg, info, 600);
  const vips::VImage result = decode(out.bytes);
  EXPECT_EQ(result.bands(), 3);
  EXPECT_EQ(result.width(), 600);
  EXPECT_EQ(result.height(), 450);

  // The single green band alone makes a one-band grey JPEG. It must still come out 600 wide and
  // stay a JPEG.
  const std::string grey = encode(ramp_picture(1200, 900)[1], ".jpg");
  const ShrunkSource grey_out = shrink_source(grey, inspect_and_verify_image(grey), 600);
  EXPECT_EQ(decode(grey_out.bytes).width(), 600);
  EXPECT_EQ(grey_out.extension, "jpg");
}

// Cut short, or cut with an end-of-image marker put after it (libjpeg and libvips' shrinking
// loader only warn then, and the rest comes out grey): both roads refuse it.
TEST(SourceShrink, CutJpegsFailWithTheBrokenImageMessage) {
  const struct {
    const char* name;
    std::string whole;
  } sources[] = {
      {"baseline", encode(ramp_picture(2000, 1500), ".jpg")},
      {"progressive", encode(ramp_picture(2000, 1500), ".jpg[interlace]")},
      {"grey (the general road)", encode(ramp_picture(2000, 1500)[1], ".jpg")},
  };
  for (const auto& source : sources) {
    // Keeps two thirds of the file. The second variant also appends the end-of-image bytes 0xFF
    // 0xD9.
    const std::string cut = source.whole.substr(0, source.whole.size() * 2 / 3);
    for (const std::string& bytes : {cut, cut + "\xff\xd9"}) {
      ImageCheck header_only{{"png", "jpg", "webp"}, 60'000'000};
      // With full_decode off, inspect reads only the header and lets the cut file through, so the
      // damage has to be caught by shrink_source itself.
      header_only.full_decode = false;
      const ImageInfo info = inspect_and_verify_image(bytes, header_only);
      // The label tells the two variants apart by length.
      const std::string what = std::string(source.name) + (bytes.size() > cut.size() ? " with an end marker" : "");
      try {
        // The call must throw; returning normally is reported as a failure.
        shrink_source(bytes, info, 512);
        ADD_FAILURE() << what << ": a cut file was shrunk";
      } catch (const ValidationError& e) {
        // Only a ValidationError is caught, and its text must be exactly the broken-image message;
        // any other exception type fails the test.
        EXPECT_STREQ(e.what(), "图片已损坏或格式不支持，请重新选择") << what;
      }
    }
  }
  // A PNG cut short, every time.
  ImageCheck header_only{{"png", "jpg", "webp"}, 60'000'000};
  header_only.full_decode = false;
  // cut_pngs comes from the test fixtures; the whole list is tried kCutRounds times.
  const auto cut_pngs = backend::testing::cut_pngs(ramp_picture(1200, 900));
  for (int round = 0; round < backend::testing::kCutRounds; ++round) {
    for (const auto& [name, bytes] : cut_pngs) {
      try {
        shrink_source(bytes, inspect_and_verify_image(bytes, header_only), 512);
        ADD_FAILURE() << name << ", round " << round << ": a cut file was shrunk";
        // Ends the round at the first cut PNG that was accepted, so each round reports at most one
        // unexpected success.
        break;
      } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "图片已损坏或格式不支持，请重新选择") << name;
      }
    }
  }
  // Every damaged form of a colour picture, which takes the quick road.
  for (const auto& [name, bytes] : backend::testing::damaged_jpegs(ramp_picture(2000, 1500))) {
    ImageCheck header_only{{"png", "jpg", "webp"}, 60'000'000};
    header_only.full_decode = false;
    try {
      shrink_source(bytes, inspect_and_verify_image(bytes, header_only), 512);
      ADD_FAILURE() << name << ": a damaged file was shrunk";
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "图片已损坏或格式不支持，请重新选择") << name;
    }
  }
}

}  // namespace
}  // namespace quorvel::backend::pipelines
