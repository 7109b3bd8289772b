// Small images made in memory for the image tool tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vips/vips8>

#include "backend/assets/image_inspect.h"

namespace quorvel::backend::testing {

inline std::string encode(const vips::VImage& image, const char* suffix) {
  void* data = nullptr;
  size_t size = 0;
  image.write_to_buffer(suffix, &data, &size);
  std::string bytes(static_cast<const char*>(data), size);
  g_free(data);
  return bytes;
}

inline vips::VImage noise(int width, int height) {
  ensure_image_library();
  return vips::VImage::gaussnoise(width, height)
      .cast(VIPS_FORMAT_UCHAR)
      .bandjoin(vips::VImage::black(width, height))
      .bandjoin(vips::VImage::black(width, height))
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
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
