// Colour normalisation of uploaded images: wide-gamut pictures become sRGB once, sRGB and
// untagged ones pass byte for byte, the EXIF orientation is applied once, alpha stays exact.
#include "backend/pipelines/image_prep.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <vips/vips8>

#include "backend/errors.h"

namespace quorvel::backend::pipelines {
namespace {

// A Display P3 profile: P3 primaries, D65 white, the sRGB tone curve.
std::string display_p3_profile() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p3 = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p3, nullptr, &size);
  std::string out(size, '\0');
  cmsSaveProfileToMem(p3, out.data(), &size);
  cmsCloseProfile(p3);
  return out;
}

// A width × height picture: a red block on the left, blue elsewhere; optional alpha ramp.
vips::VImage picture(int width, int height, bool alpha) {
  ensure_image_library();
  vips::VImage x = vips::VImage::xyz(width, height)[0];
  vips::VImage left = x < width / 2;
  vips::VImage rgb = left.ifthenelse(std::vector<double>{200, 30, 30}, std::vector<double>{30, 30, 200});
  rgb = rgb.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  if (alpha) rgb = rgb.bandjoin((x * 255 / (width - 1)).cast(VIPS_FORMAT_UCHAR));
  return rgb;
}

std::string encode(vips::VImage image, const char* suffix, const std::string& icc, int orientation = 0) {
  image = image.copy();
  if (!icc.empty()) image.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(icc.data()), icc.size());
  if (orientation) image.set(VIPS_META_ORIENTATION, orientation);
  void* buf = nullptr;
  size_t size = 0;
  image.write_to_buffer(suffix, &buf, &size);
  std::string out(static_cast<char*>(buf), size);
  g_free(buf);
  return out;
}

vips::VImage decode(const std::string& bytes) {
  return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
}

TEST(ImagePrep, ProbeTellsSrgbFromWideGamut) {
  EXPECT_TRUE(profile_is_srgb_equivalent(srgb_profile_bytes()));
  EXPECT_FALSE(profile_is_srgb_equivalent(display_p3_profile()));
}

TEST(ImagePrep, P3JpegBecomesSrgbJpeg) {
  const std::string in = encode(picture(64, 32, false), ".jpg[Q=95]", display_p3_profile());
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
    const std::string in = encode(picture(16, 16, false), ".jpg", icc);
    const auto out = normalize_image_srgb(in, "jpg");
    EXPECT_FALSE(out.converted);
    EXPECT_EQ(out.bytes, in);
  }
  const auto broken = normalize_image_srgb("not an image", "png");
  EXPECT_EQ(broken.bytes, "not an image");
  EXPECT_EQ(broken.extension, "png");
}

TEST(ImagePrep, ExifOrientationAppliedOnce) {
  const std::string in = encode(picture(40, 20, false), ".jpg", display_p3_profile(), 6);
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

TEST(ImagePrep, RgbaPngKeepsAlphaExactly) {
  const vips::VImage source = picture(256, 8, true);
  const std::string in = encode(source, ".png", display_p3_profile());
  const auto out = normalize_image_srgb(in, "png");
  ASSERT_TRUE(out.converted);
  EXPECT_EQ(out.extension, "png");
  const vips::VImage result = decode(out.bytes);
  ASSERT_EQ(result.bands(), 4);
  EXPECT_EQ((result[3] == source[3]).min(), 255);
  // A JPEG without alpha that came as PNG is still written as PNG.
  EXPECT_EQ(normalize_image_srgb(encode(picture(8, 8, false), ".png", display_p3_profile()), "png").extension, "png");
}

TEST(ImagePrep, RequestImageCapsAndChecks) {
  const std::string png = encode(picture(20, 10, false), ".png", "");
  std::string b64;
  {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < png.size(); i += 3) {
      const unsigned a = static_cast<unsigned char>(png[i]);
      const unsigned b = i + 1 < png.size() ? static_cast<unsigned char>(png[i + 1]) : 0;
      const unsigned c = i + 2 < png.size() ? static_cast<unsigned char>(png[i + 2]) : 0;
      const unsigned v = a << 16 | b << 8 | c;
      b64 += kAlphabet[v >> 18 & 63];
      b64 += kAlphabet[v >> 12 & 63];
      b64 += i + 1 < png.size() ? kAlphabet[v >> 6 & 63] : '=';
      b64 += i + 2 < png.size() ? kAlphabet[v & 63] : '=';
    }
  }
  const DataUrlMessages messages{"请选择原图", "图片数据无效", "图片不能超过 18 MB"};
  ImageCheck check;
  const auto prepared = prepare_request_image("data:image/png;base64," + b64, kImageByteLimit, messages, check);
  EXPECT_EQ(prepared.info.extension, "png");
  EXPECT_EQ(prepared.info.width, 20);
  EXPECT_EQ(prepared.image.bytes, png);
  check.max_pixels = 199;
  EXPECT_THROW(prepare_request_image("data:image/png;base64," + b64, kImageByteLimit, messages, check), ValidationError);
  check.max_pixels = 200;  // exactly at the cap passes
  EXPECT_NO_THROW(prepare_request_image("data:image/png;base64," + b64, kImageByteLimit, messages, check));
  EXPECT_THROW(prepare_request_image("data:image/png;base64," + b64, png.size() - 1, messages, check), ValidationError);
}

// A wide-gamut picture is verified by the decode that converts it: a cut one is still refused.
TEST(ImagePrep, RequestImageConvertedOnlyWhenWhole) {
  const DataUrlMessages messages{"请选择原图", "图片数据无效", "图片不能超过 18 MB"};
  const std::string p3 = display_p3_profile();
  for (const char* suffix : {".jpg", ".png"}) {
    const std::string whole = encode(picture(64, 48, false), suffix, p3);
    const auto url = [](const std::string& bytes) {
      std::string b64(4 * ((bytes.size() + 2) / 3), '\0');
      static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::size_t o = 0;
      for (size_t i = 0; i < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           (i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0) << 8 |
                           (i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0);
        b64[o++] = kAlphabet[v >> 18 & 63];
        b64[o++] = kAlphabet[v >> 12 & 63];
        b64[o++] = i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
        b64[o++] = i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
      }
      return nlohmann::json("data:image/x;base64," + b64);
    };
    const auto prepared = prepare_request_image(url(whole), kImageByteLimit, messages, ImageCheck{});
    EXPECT_TRUE(prepared.image.converted) << suffix;
    EXPECT_EQ(prepared.info.width, 64) << suffix;
    const std::string cut = whole.substr(0, whole.size() * 2 / 3);
    EXPECT_THROW(prepare_request_image(url(cut), kImageByteLimit, messages, ImageCheck{}), ValidationError) << suffix;
  }
}

}  // namespace
}  // namespace quorvel::backend::pipelines
