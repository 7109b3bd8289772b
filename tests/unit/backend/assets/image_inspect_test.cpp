// Image inspection (libvips): formats, sizes, orientation and refusals.
#include "backend/assets/image_inspect.h"

#include <gtest/gtest.h>

#include "backend/assets/image_fixtures.h"
#include "backend/errors.h"

namespace quorvel::backend {
namespace {

using testing::be32;
using testing::chunk;
using testing::encode;
using testing::noise;

// A JPEG with an EXIF block whose orientation tag is `orientation`, placed right after SOI.
std::string jpeg_with_orientation(int width, int height, int orientation) {
  const std::string plain = encode(noise(width, height), ".jpg[strip]");
  std::string tiff = std::string("MM\0\x2a", 4) + be32(8) + std::string("\0\x01", 2) +  // one entry
                     std::string("\x01\x12\0\x03", 4) + be32(1) +                     // orientation, SHORT, 1
                     std::string{'\0', static_cast<char>(orientation), '\0', '\0'} + be32(0);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::uint16_t length = static_cast<std::uint16_t>(payload.size() + 2);
  const std::string app1 = std::string("\xff\xe1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xff) + payload;
  return plain.substr(0, 2) + app1 + plain.substr(2);
}

std::string message_of(const std::string& bytes, const ImageCheck& check = {}) {
  try {
    inspect_and_verify_image(bytes, check);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(ImageInspection, FormatsSizesAndOrientation) {
  const ImageInfo png = inspect_and_verify_image(encode(noise(64, 48), ".png"));
  EXPECT_EQ(png.extension, "png");
  EXPECT_EQ(png.width, 64);
  EXPECT_EQ(png.height, 48);
  EXPECT_EQ(inspect_and_verify_image(encode(noise(40, 30), ".webp")).extension, "webp");

  const ImageInfo rotated = inspect_and_verify_image(jpeg_with_orientation(400, 300, 6));
  EXPECT_EQ(rotated.extension, "jpg");
  EXPECT_EQ(rotated.width, 300);
  EXPECT_EQ(rotated.height, 400);
  const ImageInfo upright = inspect_and_verify_image(jpeg_with_orientation(400, 300, 3));
  EXPECT_EQ(upright.width, 400);
}

TEST(ImageInspection, Refusals) {
  const std::string kSize = "请选择不超过 2000 万像素的 JPG、PNG 或 WEBP 图片";
  const std::string kBroken = "图片已损坏或格式不支持，请重新选择";
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                        43);
  EXPECT_EQ(message_of(gif), kSize);
  const std::string png = encode(noise(128, 128), ".png");
  EXPECT_EQ(message_of(png.substr(0, png.size() / 2)), kBroken);
  EXPECT_EQ(message_of("not an image"), kBroken);
  ImageCheck small;
  small.max_pixels = 100;
  small.size_error = "太大";
  EXPECT_EQ(message_of(png, small), "太大");
  ImageCheck png_only;
  png_only.allowed_formats = {"png"};
  png_only.format_error = "只支持 PNG";
  EXPECT_EQ(message_of(encode(noise(8, 8), ".jpg"), png_only), "只支持 PNG");
  // A header that claims more pixels than any caller allows is refused before decoding.
  std::string bomb = png.substr(0, 8) + chunk("IHDR", be32(20000) + be32(10000) + std::string("\x08\x02\0\0\0", 5)) +
                     png.substr(33);
  EXPECT_EQ(message_of(bomb), "图片尺寸过大，请缩小后重试");
}

}  // namespace
}  // namespace quorvel::backend
