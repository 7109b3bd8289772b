// Small images made in memory for the image tool tests, the colour profile of a wide-gamut
// picture, and a posted body as the image routes read it.
#pragma once

#include <lcms2.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>
#include <vips/vips8>

#include <jpeglib.h>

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

// Where each scan of a JPEG ends: the offset of the first marker after its coded data (stuffed
// bytes and restart markers belong to the data).
inline std::vector<std::size_t> jpeg_scan_ends(const std::string& jpeg) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  std::vector<std::size_t> ends;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && at(pos) == 0xFF) {
    const unsigned marker = at(pos + 1);
    if (marker == 0xFF) {  // a fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD9) break;
    pos += 2 + (std::size_t{at(pos + 2)} << 8 | at(pos + 3));
    if (marker != 0xDA) continue;
    while (pos + 1 < jpeg.size() &&
           !(at(pos) == 0xFF && at(pos + 1) != 0 && (at(pos + 1) < 0xD0 || at(pos + 1) > 0xD7))) {
      ++pos;
    }
    ends.push_back(pos);
  }
  return ends;
}

// A sequential (not progressive) JPEG of an 8-bit sRGB image that codes each component in a scan
// of its own, as an encoder given that scan script writes it.
inline std::string jpeg_scan_per_component(const vips::VImage& image) {
  const vips::VImage rgb = image.copy_memory();
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(rgb.width());
  info.image_height = static_cast<JDIMENSION>(rgb.height());
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  static const jpeg_scan_info kScans[3] = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
  info.scan_info = kScans;
  info.num_scans = 3;
  jpeg_start_compress(&info, TRUE);
  const auto* pixels = static_cast<const unsigned char*>(rgb.data());
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(pixels + std::size_t{info.next_scanline} * rgb.width() * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

// JPEGs of `photo` (8-bit sRGB) whose scans end before the image does, each named: cut to a third
// with and without an end-of-image marker after the cut, cut inside a marker, baseline and
// progressive; a progressive file that lacks its later scans (cut where a scan begins, the end
// marker put after it) although its first scan holds every block; and a file of one scan per
// component that lacks the last one. libjpeg decodes them all without failing.
inline std::vector<std::pair<std::string, std::string>> damaged_jpegs(const vips::VImage& photo) {
  const std::string end("\xff\xd9", 2);
  const std::string baseline = encode(photo, ".jpg[Q=90]");
  const std::string restarts = encode(photo, ".jpg[Q=90,restart_interval=2]");
  const std::string progressive = encode(photo, ".jpg[Q=90,interlace]");
  const std::string per_component = jpeg_scan_per_component(photo);
  const auto third = [](const std::string& jpeg) { return jpeg.substr(0, jpeg.size() / 3); };
  // Just after the 0xFF of the first restart marker past a third of the file.
  std::size_t restart = restarts.size() / 3;
  while (restart + 1 < restarts.size() &&
         !(static_cast<unsigned char>(restarts[restart]) == 0xFF && (static_cast<unsigned char>(restarts[restart + 1]) & 0xF8) == 0xD0)) {
    ++restart;
  }
  const std::string in_restart = restarts.substr(0, restart + 1);
  const std::vector<std::size_t> scans = jpeg_scan_ends(progressive);
  const std::string in_scan_header = progressive.substr(0, scans.at(scans.size() / 2) + 3);
  const std::vector<std::size_t> components = jpeg_scan_ends(per_component);
  return {
      {"baseline cut to a third", third(baseline)},
      {"baseline cut to a third with an end marker", third(baseline) + end},
      {"cut inside a restart marker", in_restart},
      {"cut inside a restart marker with an end marker", in_restart + end},
      {"progressive cut to a third", third(progressive)},
      {"progressive cut to a third with an end marker", third(progressive) + end},
      {"progressive cut inside the markers before a scan", in_scan_header},
      {"progressive cut inside the markers before a scan with an end marker", in_scan_header + end},
      {"progressive with its first scan only and an end marker", progressive.substr(0, scans.at(0)) + end},
      {"progressive without its later scans, with an end marker", progressive.substr(0, scans.at(scans.size() / 2)) + end},
      {"progressive without its last scan, with an end marker", progressive.substr(0, scans.at(scans.size() - 2)) + end},
      {"one scan per component without the last, with an end marker", per_component.substr(0, components.at(1)) + end},
  };
}

// PNGs of `photo` cut short, each named: at 95 % and at 99.5 % of the file, just before its end
// chunk, and at 95 % with the end chunk put after the cut. The image library refused such files
// only now and then (its flag for data cut short is raised on a worker thread), so a test offers
// each one kCutRounds times.
inline std::vector<std::pair<std::string, std::string>> cut_pngs(const vips::VImage& photo) {
  const std::string png = encode(photo, ".png");
  const std::string end = png.substr(png.size() - 12);
  const auto at = [&](double share) { return png.substr(0, static_cast<std::size_t>(static_cast<double>(png.size()) * share)); };
  return {
      {"PNG cut at 95 %", at(0.95)},
      {"PNG cut at 99.5 %", at(0.995)},
      {"PNG cut just before its end chunk", png.substr(0, png.size() - end.size())},
      {"PNG cut at 95 % with its end chunk after the cut", at(0.95) + end},
  };
}
inline constexpr int kCutRounds = 20;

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
