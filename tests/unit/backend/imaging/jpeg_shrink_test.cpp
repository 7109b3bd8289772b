// The one-pass JPEG shrink: the exact size at every DCT fraction, pixels as a Lanczos resize of
// the whole decode gives them, the header's orientation and profile, and what it refuses.
#include "backend/imaging/jpeg_shrink.h"

#include <gtest/gtest.h>

#include <vips/vips8>

#include <string>

#include "backend/imaging/image_fixtures.h"

namespace quorvel::backend::imaging {
namespace {

using backend::testing::display_p3_profile;
using backend::testing::encode;

// Smooth gradients with a diagonal ramp: every turn or flip changes it.
vips::VImage picture(int width, int height) {
  ensure_image_library();
  const vips::VImage xyz = vips::VImage::xyz(width, height);
  return (xyz[0] * 255 / width)
      .bandjoin(xyz[1] * 255 / height)
      .bandjoin((xyz[0] + xyz[1] * 2) * 255 / (width + 2 * height))
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

vips::VImage from_pixels(const unsigned char* rgb, int width, int height) {
  return vips::VImage::new_from_memory(const_cast<unsigned char*>(rgb), static_cast<size_t>(width) * height * 3, width,
                                       height, 3, VIPS_FORMAT_UCHAR)
      .copy_memory();
}

TEST(JpegShrink, ExactSizeAtEveryFractionLikeALanczosResizeOfTheWholePicture) {
  const std::string jpeg = encode(picture(2000, 1500), ".jpg[Q=95]");
  const vips::VImage whole = backend::testing::decode(jpeg);
  // 1/8, 1/4, 1/2 and no DCT shrink, and a size no fraction divides; the tall outputs make
  // the ring of decoded rows go round several times.
  struct Case {
    int width, height;
  };
  for (const Case c : {Case{250, 188}, Case{500, 375}, Case{999, 750}, Case{1999, 1499}, Case{333, 1100}}) {
    JpegShrinker shrinker(jpeg);
    ASSERT_TRUE(shrinker.usable());
    const auto pixels = shrinker.shrink(c.width, c.height);
    ASSERT_TRUE(pixels) << c.width;
    const vips::VImage ours = from_pixels(pixels.get(), c.width, c.height);
    const vips::VImage expected = whole.resize(double(c.width) / 2000, vips::VImage::option()
                                                                          ->set("vscale", double(c.height) / 1500)
                                                                          ->set("kernel", VIPS_KERNEL_LANCZOS3));
    ASSERT_EQ(expected.width(), c.width);
    ASSERT_EQ(expected.height(), c.height);
    EXPECT_LT((ours.cast(VIPS_FORMAT_FLOAT) - expected.cast(VIPS_FORMAT_FLOAT)).abs().avg(), 1.5) << c.width;
  }
}

TEST(JpegShrink, ReadsOrientationAndProfileFromTheHeader) {
  const std::string p3 = display_p3_profile();
  const JpegShrinker tagged(encode(picture(64, 48), ".jpg", 6, p3));
  EXPECT_TRUE(tagged.usable());
  EXPECT_EQ(tagged.width(), 64);
  EXPECT_EQ(tagged.height(), 48);
  EXPECT_EQ(tagged.orientation(), 6);
  EXPECT_EQ(tagged.icc(), p3);
  const JpegShrinker plain(encode(picture(64, 48), ".jpg"));
  EXPECT_EQ(plain.orientation(), 1);
  EXPECT_TRUE(plain.icc().empty());
}

TEST(JpegShrink, LeavesOtherLayoutsAndRefusesBrokenData) {
  ensure_image_library();
  const vips::VImage grey = (vips::VImage::black(64, 48) + 128).cast(VIPS_FORMAT_UCHAR);
  EXPECT_FALSE(JpegShrinker(encode(grey, ".jpg")).usable());
  EXPECT_FALSE(JpegShrinker(encode(picture(64, 48).colourspace(VIPS_INTERPRETATION_CMYK), ".jpg")).usable());
  EXPECT_FALSE(JpegShrinker("not a picture").usable());
  for (const char* suffix : {".jpg", ".jpg[interlace]"}) {
    const std::string whole = encode(picture(800, 600), suffix);
    JpegShrinker cut(std::string_view(whole).substr(0, whole.size() / 2));
    ASSERT_TRUE(cut.usable()) << suffix;
    EXPECT_FALSE(cut.shrink(200, 150)) << suffix;
    JpegShrinker sound(whole);
    EXPECT_TRUE(sound.shrink(200, 150)) << suffix;
  }
}

}  // namespace
}  // namespace quorvel::backend::imaging
