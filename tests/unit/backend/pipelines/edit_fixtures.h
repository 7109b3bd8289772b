// Pictures, masks and data URLs made in memory for the editing-route tests.
#pragma once

#include <gtest/gtest.h>
#include <vips/vips8>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/assets/image_inspect.h"
#include "backend/errors.h"
#include "test_support.h"

namespace quorvel::backend::pipelines::testing {

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    const unsigned b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const unsigned c = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    const unsigned v = a << 16 | b << 8 | c;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

inline std::string data_url(std::string_view bytes, std::string_view type = "image/png") {
  return "data:" + std::string(type) + ";base64," + base64(bytes);
}

// `image` written with a libvips saver suffix (".png[palette]", ".jpg", ...); `orientation`
// > 0 adds that EXIF orientation tag.
inline std::string encode(vips::VImage image, const std::string& suffix, int orientation = 0) {
  image = image.copy();
  if (orientation) image.set(VIPS_META_ORIENTATION, orientation);
  void* buf = nullptr;
  size_t size = 0;
  image.write_to_buffer(suffix.c_str(), &buf, &size);
  std::string out(static_cast<const char*>(buf), size);
  g_free(buf);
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

// A 1 × 1 GIF: a real picture in a format the routes refuse.
inline std::string tiny_gif() {
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                     "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                     43);
}

inline vips::VImage decode(const std::string& bytes) {
  return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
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

// A fresh copy of a shipped template.
inline nlohmann::json shipped_template(std::string_view stem) {
  return nlohmann::json::parse(test::read_file(std::filesystem::path(QUORVEL_SOURCE_DIR) / "backend" / "workflows" /
                                               (std::string(stem) + ".json")));
}

}  // namespace quorvel::backend::pipelines::testing
