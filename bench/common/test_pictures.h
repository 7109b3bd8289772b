// Inputs the image benchmarks make for themselves: a Display P3 profile, photograph-like
// pictures and their encodings (grown to a byte size where a benchmark needs the largest file a
// route takes), and the file and base64 helpers that turn them into request bodies.
#pragma once

#include <lcms2.h>
#include <openssl/evp.h>
#include <vips/vips8>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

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

// A JPEG grown to `size` with APP15 segments right after SOI (skipped by every reader).
inline std::string padded_jpeg(std::string jpeg, std::size_t size) {
  std::string pad;
  while (jpeg.size() + pad.size() + 4 <= size) {
    const std::size_t payload = std::min<std::size_t>(65533, size - jpeg.size() - pad.size() - 4);
    pad += "\xFF\xEF";
    pad += static_cast<char>((payload + 2) >> 8);
    pad += static_cast<char>((payload + 2) & 0xFF);
    pad.append(payload, '\0');
  }
  return jpeg.insert(2, pad);
}

// A PNG grown to `size` with private ancillary chunks after IHDR.
inline std::string padded_png(std::string png, std::size_t size) {
  std::string pad;
  while (png.size() + pad.size() + 12 <= size) {
    const std::size_t payload = std::min<std::size_t>(1 << 20, size - png.size() - pad.size() - 12);
    std::string chunk = "pdAt" + std::string(payload, '\0');
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
    for (int s = 24; s >= 0; s -= 8) pad += static_cast<char>(payload >> s & 0xFF);
    pad += chunk;
    for (int s = 24; s >= 0; s -= 8) pad += static_cast<char>(crc >> s & 0xFF);
  }
  return png.insert(33, pad);
}

// An extended-format WEBP (it carries a profile) grown to `size` with an unknown chunk, which
// decoders skip.
inline std::string padded_webp(std::string webp, std::size_t size) {
  if (webp.compare(12, 4, "VP8X") != 0) throw std::runtime_error("the WEBP is not in the extended format");
  const std::size_t payload = (size - webp.size() - 8) & ~std::size_t{1};
  webp += "PADX";
  for (int s = 0; s <= 24; s += 8) webp += static_cast<char>(payload >> s & 0xFF);
  webp.append(payload, '\0');
  const std::size_t riff = webp.size() - 8;
  for (int i = 0; i < 4; ++i) webp[4 + i] = static_cast<char>(riff >> (8 * i) & 0xFF);
  return webp;
}

}  // namespace bench
