// Pictures, masks and data URLs made in memory for the image route tests.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <vips/vips8>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/imaging/image_inspect.h"
#include "backend/imaging/image_fixtures.h"
#include "backend/errors.h"
#include "test_support.h"

namespace quorvel::backend::pipelines::testing {

using backend::testing::decode;
using backend::testing::encode;

inline std::string data_url(std::string_view bytes, std::string_view type = "image/png") {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = "data:" + std::string(type) + ";base64," + text;
  g_free(text);
  return out;
}

// `text` `times` times over.
inline std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A flat picture of `bands` bands, every pixel `value` (one value per band).
inline vips::VImage flat(int width, int height, const std::vector<double>& value) {
  ensure_image_library();
  const vips::VImage image = vips::VImage::black(width, height) + value;
  const auto interpretation = value.size() >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  return image.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", interpretation));
}

// Black everywhere but a `mark`-valued square in the top-left corner.
inline vips::VImage marked(int width, int height, const std::vector<double>& background,
                           const std::vector<double>& mark) {
  const vips::VImage base = flat(width, height, background);
  const vips::VImage x = vips::VImage::xyz(width, height)[0];
  const vips::VImage y = vips::VImage::xyz(width, height)[1];
  const vips::VImage corner = (x < width / 2) & (y < height / 2);
  return corner.ifthenelse(mark, base)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", base.interpretation()));
}

// A PNG whose chunks are whole (every CRC right) but whose image data does not inflate: its header
// passes every check, its pixels fail.
inline std::string scrambled_png(int width, int height) {
  std::string png = encode(flat(width, height, {90, 120, 200}), ".png");
  const std::size_t type = png.find("IDAT");
  const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])); };
  const std::uint32_t length = byte(type - 4) << 24 | byte(type - 3) << 16 | byte(type - 2) << 8 | byte(type - 1);
  // The zlib header stays; the deflate data becomes blocks of a type that does not exist.
  for (std::size_t i = type + 4 + 2; i < type + 4 + length; ++i) png[i] = '\xff';
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + type), 4 + length);
  for (int i = 0; i < 4; ++i) png[type + 4 + length + i] = static_cast<char>(crc >> (24 - 8 * i) & 0xFF);
  return png;
}

// A 1 × 1 GIF: a real picture in a format the routes refuse.
inline std::string tiny_gif() {
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                     "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                     43);
}

// The message of the ValidationError `call` throws, or "(no error)".
template <typename Call>
std::string message_of(Call&& call) {
  try {
    call();
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace quorvel::backend::pipelines::testing
