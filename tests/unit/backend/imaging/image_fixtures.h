// Small images made in memory for the image tool tests, the colour profile of a wide-gamut
// picture, and a posted body as the image routes read it.
#pragma once

#include <lcms2.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vips/vips8>

#include "backend/imaging/image_inspect.h"
#include "backend/http/message.h"

namespace quorvel::backend::testing {

// `image` written with a libvips saver suffix (".png[palette]", ".jpg", ...); `orientation`
// > 0 adds that EXIF orientation tag, a non-empty `icc` embeds that profile.
inline std::string encode(vips::VImage image, const std::string& suffix, int orientation = 0,
                          const std::string& icc = {}) {
  image = image.copy();
  if (orientation) image.set(VIPS_META_ORIENTATION, orientation);
  if (!icc.empty()) image.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(icc.data()), icc.size());
  void* data = nullptr;
  size_t size = 0;
  image.write_to_buffer(suffix.c_str(), &data, &size);
  std::string bytes(static_cast<const char*>(data), size);
  g_free(data);
  return bytes;
}

inline vips::VImage decode(const std::string& bytes) {
  return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
}

// A Display P3 profile: P3 primaries, D65 white, the sRGB tone curve.
inline std::string display_p3_profile() {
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

// The same noise every run (a fixed seed), so a test's sizes never vary from run to run.
inline vips::VImage noise(int width, int height) {
  ensure_image_library();
  return vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("seed", 1))
      .cast(VIPS_FORMAT_UCHAR)
      .bandjoin(vips::VImage::black(width, height))
      .bandjoin(vips::VImage::black(width, height))
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Makes `request` a POST whose body is read on demand up to the route's limit, as the connection
// would; the reader refers to `request`, so it must stay where it is.
inline void post_body(Request& request, std::string body, const std::string& type) {
  request.method = "POST";
  request.headers.emplace("Content-Type", type);
  request.headers.emplace("Content-Length", std::to_string(body.size()));
  request.read_body = [&request, body = std::move(body)](std::size_t limit) {
    if (body.size() > limit) return false;
    request.body = body;
    request.body_read = true;
    return true;
  };
}

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  return be32(static_cast<std::uint32_t>(data.size())) + body +
         be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace quorvel::backend::testing
