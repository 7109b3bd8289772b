// Colour normalisation of uploaded images: wide-gamut pictures become sRGB once, sRGB and
// untagged ones pass byte for byte, the EXIF orientation is applied once, alpha stays exact.
#include "backend/pipelines/image_prep.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include "backend/errors.h"
#include "edit_fixtures.h"

namespace quorvel::backend::pipelines {
namespace {

using backend::testing::decode;
using backend::testing::display_p3_profile;
using backend::testing::encode;

// A width × height picture: a red block on the left, blue elsewhere; optional alpha ramp.
vips::VImage red_blue_picture(int width, int height, bool alpha) {
  ensure_image_library();
  vips::VImage x = vips::VImage::xyz(width, height)[0];
  vips::VImage left = x < width / 2;
  vips::VImage rgb = left.ifthenelse(std::vector<double>{200, 30, 30}, std::vector<double>{30, 30, 200});
  rgb = rgb.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  if (alpha) rgb = rgb.bandjoin((x * 255 / (width - 1)).cast(VIPS_FORMAT_UCHAR));
  return rgb;
}

TEST(ImagePrep, P3JpegBecomesSrgbJpeg) {
  const std::string in = encode(red_blue_picture(64, 32, false), ".jpg[Q=95]", 0, display_p3_profile());
  const auto out = normalize_image_srgb(in, "jpg");
  ASSERT_TRUE(out.converted);
  EXPECT_EQ(out.extension, "jpg");
  const vips::VImage result = decode(out.bytes);
  size_t size = 0;
  const void* icc = result.get_blob(VIPS_META_ICC_NAME, &size);
  EXPECT_TRUE(profile_is_srgb_equivalent(std::string_view(static_cast<const char*>(icc), size)));
  // P3 red (200,30,30) lies outside sRGB: its red grows and its green and blue sink.
  const auto red = result.getpoint(4, 16);
  EXPECT_GT(red[0], 205);
  EXPECT_LT(red[1], 25);
}

TEST(ImagePrep, SrgbAndUntaggedPassUnchanged) {
  for (const std::string& icc : {srgb_profile_bytes(), std::string()}) {
    const std::string in = encode(red_blue_picture(16, 16, false), ".jpg", 0, icc);
    const auto out = normalize_image_srgb(in, "jpg");
    EXPECT_FALSE(out.converted);
    EXPECT_EQ(out.bytes, in);
  }
  const auto broken = normalize_image_srgb("not an image", "png");
  EXPECT_EQ(broken.bytes, "not an image");
  EXPECT_EQ(broken.extension, "png");
}

TEST(ImagePrep, ExifOrientationAppliedOnce) {
  const std::string in = encode(red_blue_picture(40, 20, false), ".jpg", 6, display_p3_profile());
  ASSERT_EQ(decode(in).get_int(VIPS_META_ORIENTATION), 6);
  const auto out = normalize_image_srgb(in, "jpg");
  ASSERT_TRUE(out.converted);
  const vips::VImage result = decode(out.bytes);
  EXPECT_EQ(result.width(), 20);
  EXPECT_EQ(result.height(), 40);
  // Rotated 90° clockwise: the red left half is now on top; no tag turns it again.
  EXPECT_GT(result.getpoint(10, 5)[0], 150);
  EXPECT_LT(result.getpoint(10, 35)[0], 100);
  EXPECT_TRUE(result.get_typeof(VIPS_META_ORIENTATION) == 0 || result.get_int(VIPS_META_ORIENTATION) == 1);
}

// A wide-gamut JPEG takes the threaded JPEG road; its pixels are those of the general road
// (libvips: transform to sRGB, turn, encode at the same quality and chroma).
TEST(ImagePrep, WideGamutJpegMatchesTheGeneralRoad) {
  vips::VImage xy = vips::VImage::xyz(301, 260);
  vips::VImage rgb = (xy[0] * 0.8).bandjoin(xy[1] * 0.9).bandjoin((xy[0] + xy[1]) * 0.4) +
                     vips::VImage::gaussnoise(301, 260, vips::VImage::option()->set("seed", 3)) - 128;
  rgb = rgb.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  for (int orientation : {1, 3, 6, 8}) {
    const std::string in = encode(rgb, ".jpg[Q=90]", orientation, display_p3_profile());
    const auto out = normalize_image_srgb(in, "jpg");
    ASSERT_TRUE(out.converted);
    vips::VImage general = decode(in)
                               .icc_transform("srgb", vips::VImage::option()
                                                          ->set("embedded", true)
                                                          ->set("intent", VIPS_INTENT_PERCEPTUAL)
                                                          ->set("depth", 8))
                               .autorot();
    const std::string general_jpeg = encode(general, ".jpg[Q=95,subsample_mode=on,strip]");
    const vips::VImage ours = decode(out.bytes);
    const vips::VImage theirs = decode(general_jpeg);
    ASSERT_EQ(ours.width(), theirs.width()) << orientation;
    ASSERT_EQ(ours.height(), theirs.height()) << orientation;
    EXPECT_EQ((ours == theirs).min(), 255) << orientation;
    EXPECT_TRUE(ours.get_typeof(VIPS_META_ORIENTATION) == 0 || ours.get_int(VIPS_META_ORIENTATION) == 1);
  }
}

TEST(ImagePrep, RgbaPngKeepsAlphaExactly) {
  const vips::VImage source = red_blue_picture(256, 8, true);
  const std::string in = encode(source, ".png", 0, display_p3_profile());
  const auto out = normalize_image_srgb(in, "png");
  ASSERT_TRUE(out.converted);
  EXPECT_EQ(out.extension, "png");
  const vips::VImage result = decode(out.bytes);
  ASSERT_EQ(result.bands(), 4);
  EXPECT_EQ((result[3] == source[3]).min(), 255);
  // A JPEG without alpha that came as PNG is still written as PNG.
  const std::string png = encode(red_blue_picture(8, 8, false), ".png", 0, display_p3_profile());
  EXPECT_EQ(normalize_image_srgb(png, "png").extension, "png");
}

TEST(ImagePrep, RequestImageCapsAndChecks) {
  const std::string png = encode(red_blue_picture(20, 10, false), ".png");
  const std::string url = testing::data_url(png);
  const DataUrlMessages messages{"请选择原图", "图片数据无效", "图片不能超过 18 MB"};
  ImageCheck check;
  const auto prepared = prepare_request_image(url, kImageByteLimit, messages, check);
  EXPECT_EQ(prepared.info.extension, "png");
  EXPECT_EQ(prepared.info.width, 20);
  EXPECT_EQ(prepared.image.bytes, png);
  check.max_pixels = 199;
  EXPECT_THROW(prepare_request_image(url, kImageByteLimit, messages, check), ValidationError);
  check.max_pixels = 200;  // exactly at the cap passes
  EXPECT_NO_THROW(prepare_request_image(url, kImageByteLimit, messages, check));
  EXPECT_THROW(prepare_request_image(url, png.size() - 1, messages, check), ValidationError);
}

// A wide-gamut picture is verified by the decode that converts it: a cut one is still refused.
TEST(ImagePrep, RequestImageConvertedOnlyWhenWhole) {
  const DataUrlMessages messages{"请选择原图", "图片数据无效", "图片不能超过 18 MB"};
  const std::string p3 = display_p3_profile();
  for (const char* suffix : {".jpg", ".png"}) {
    const std::string whole = encode(red_blue_picture(64, 48, false), suffix, 0, p3);
    const auto url = [](const std::string& bytes) { return nlohmann::json(testing::data_url(bytes, "image/x")); };
    const auto prepared = prepare_request_image(url(whole), kImageByteLimit, messages, ImageCheck{});
    EXPECT_TRUE(prepared.image.converted) << suffix;
    EXPECT_EQ(prepared.info.width, 64) << suffix;
    const std::string cut = whole.substr(0, whole.size() * 2 / 3);
    EXPECT_THROW(prepare_request_image(url(cut), kImageByteLimit, messages, ImageCheck{}), ValidationError) << suffix;
  }
  // A JPEG cut with an end-of-image marker after it: its colour conversion would decode it
  // without failing, the rest grey.
  for (const char* suffix : {".jpg", ".jpg[interlace]"}) {
    const std::string whole = encode(backend::testing::noise(640, 480), suffix, 0, p3);
    const std::string ended = whole.substr(0, whole.size() / 3) + "\xff\xd9";
    EXPECT_THROW(prepare_request_image(testing::data_url(ended), kImageByteLimit, messages, ImageCheck{}), ValidationError)
        << suffix;
    EXPECT_TRUE(prepare_request_image(testing::data_url(whole), kImageByteLimit, messages, ImageCheck{}).image.converted)
        << suffix;
  }
  // Every damaged form, wide-gamut (converted) or not.
  const vips::VImage photo = backend::testing::noise(640, 480);
  vips::VImage tagged = photo.copy();
  tagged.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(p3.data()), p3.size());
  for (const vips::VImage& picture : {photo, tagged}) {
    for (const auto& [name, bytes] : backend::testing::damaged_jpegs(picture)) {
      EXPECT_THROW(prepare_request_image(testing::data_url(bytes), kImageByteLimit, messages, ImageCheck{}),
                   ValidationError)
          << name;
    }
    for (int round = 0; round < backend::testing::kCutRounds; ++round) {
      for (const auto& [name, bytes] : backend::testing::cut_pngs(picture)) {
        ASSERT_THROW(prepare_request_image(testing::data_url(bytes), kImageByteLimit, messages, ImageCheck{}),
                     ValidationError)
            << name << ", round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::backend::pipelines
