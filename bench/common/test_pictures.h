// Inputs the image benchmarks make for themselves: a Display P3 profile, photograph-like
// pictures and their encodings, and the file and base64 helpers that turn them into request bodies.
#pragma once

#include <lcms2.h>
#include <openssl/evp.h>
#include <vips/vips8>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace bench {

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Display P3: DCI-P3 primaries, D65 white, the sRGB tone curve, named "Display P3".
inline std::string display_p3_profile() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number srgb_curve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb_curve);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  cmsMLU* description = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(description, "en", "US", "Display P3");
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
  cmsMLUfree(description);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string out(size, '\0');
  cmsSaveProfileToMem(profile, out.data(), &size);
  cmsCloseProfile(profile);
  return out;
}

// `image` written with a libvips saver suffix (".jpg[Q=90]", ".png", ...).
inline std::string encoded(const vips::VImage& image, const char* suffix) {
  void* out = nullptr;
  size_t size = 0;
  image.write_to_buffer(suffix, &out, &size);
  std::string bytes(static_cast<const char*>(out), size);
  g_free(out);
  return bytes;
}

// A photograph-like picture: smooth colour fields with a little grain (grain only where
// `grain` is set; a PNG of grain would pass the byte cap).
inline vips::VImage picture(int width, int height, bool grain) {
  vips::VImage xy = vips::VImage::xyz(width, height);
  vips::VImage x = xy[0] / width;
  vips::VImage y = xy[1] / height;
  vips::VImage r = (x * 3.1).sin() * 90 + 130;
  vips::VImage g = (y * 4.3 + x).cos() * 80 + 120;
  vips::VImage b = ((x - y) * 5.7).sin() * 70 + 110;
  vips::VImage rgb = r.bandjoin(g).bandjoin(b);
  if (grain) rgb = rgb + vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 6.0));
  return rgb.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A grainy photograph in Display P3 (`profile`), turned by EXIF orientation 6.
inline vips::VImage turned_p3_photo(int width, int height, const std::string& profile) {
  vips::VImage photo = picture(width, height, true).copy();
  photo.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(profile.data()), profile.size());
  photo.set(VIPS_META_ORIENTATION, 6);
  return photo;
}

// A smooth picture with an alpha ramp.
inline vips::VImage picture_with_alpha(int width, int height) {
  vips::VImage xy = vips::VImage::xyz(width, height);
  vips::VImage alpha = ((xy[0] + xy[1]) / 36).cast(VIPS_FORMAT_UCHAR);
  return picture(width, height, false).bandjoin(alpha).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

}  // namespace bench
