// Image inspection (libvips) and the sRGB profile chunk of PNG files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>
#include <vips/vips8>

#include "backend/http/message.h"
#include "backend/image_inspect.h"
#include "backend/png_srgb.h"

namespace quorvel::backend {
namespace {

// libvips allocates the encoded buffer with glib, so the bytes are copied into the string before
// g_free releases it; `suffix` picks the saver and its options, as in ".jpg[strip]".
std::string encode(const vips::VImage& image, const char* suffix) {
  void* data = nullptr;
  size_t size = 0;
  image.write_to_buffer(suffix, &data, &size);
  std::string bytes(static_cast<const char*>(data), size);
  g_free(data);
  return bytes;
}

// Three 8-bit bands, Gaussian noise in the first and black in the other two, tagged sRGB;
// ensure_image_library runs before any VImage call.
vips::VImage noise(int width, int height) {
  ensure_image_library();
  return vips::VImage::gaussnoise(width, height)
      .cast(VIPS_FORMAT_UCHAR)
      .bandjoin(vips::VImage::black(width, height))
      .bandjoin(vips::VImage::black(width, height))
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Four bytes, most significant first, the order PNG uses for chunk lengths and CRCs: 0x01020304
// gives bytes 1, 2, 3, 4.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length field counts only the data, while the CRC-32 covers type plus data, so a chunk with
// 13 data bytes takes 4 + 4 + 13 + 4 = 25 bytes.
std::string chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  return be32(static_cast<std::uint32_t>(data.size())) + body +
         be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A JPEG with an EXIF block whose orientation tag is `orientation`, placed right after SOI.
std::string jpeg_with_orientation(int width, int height, int orientation) {
  const std::string plain = encode(noise(width, height), ".jpg[strip]");
  std::string tiff = std::string("MM\0\x2a", 4) + be32(8) + std::string("\0\x01", 2) +  // one entry
                     std::string("\x01\x12\0\x03", 4) + be32(1) +                     // orientation, SHORT, 1
                     std::string{'\0', static_cast<char>(orientation), '\0', '\0'} + be32(0);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment length counts its own two length bytes but not the FF E1 marker, hence payload
  // size plus 2.
  const std::uint16_t length = static_cast<std::uint16_t>(payload.size() + 2);
  const std::string app1 = std::string("\xff\xe1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xff) + payload;
  // Bytes 0 and 1 are the SOI marker, so the APP1 segment lands ahead of everything the stripped
  // encoder wrote.
  return plain.substr(0, 2) + app1 + plain.substr(2);
}

// Returns the ValidationError text, or an empty string when the bytes are accepted; any other
// exception propagates and fails the test.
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

  // Orientation 6 is a quarter turn, so a 400 × 300 file is reported as 300 wide and 400 high;
  // orientation 3 is a half turn and keeps the width at 400.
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
  // The explicit length of 43 keeps the embedded NUL bytes that would otherwise end the string
  // early.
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
  // 128 × 128 = 16384 pixels is over max_pixels 100, so the caller's own size_error comes back.
  EXPECT_EQ(message_of(png, small), "太大");
  ImageCheck png_only;
  png_only.allowed_formats = {"png"};
  png_only.format_error = "只支持 PNG";
  // The JPEG decodes, but it is not in allowed_formats, so format_error is used.
  EXPECT_EQ(message_of(encode(noise(8, 8), ".jpg"), png_only), "只支持 PNG");
  // A header that claims more pixels than any caller allows is refused before decoding.
  std::string bomb = png.substr(0, 8) + chunk("IHDR", be32(20000) + be32(10000) + std::string("\x08\x02\0\0\0", 5)) +
                     png.substr(33);
  // The forged IHDR is 25 bytes like the real one at bytes 8 to 32, so substr(33) keeps the rest
  // of the file; 20000 × 10000 is 200 million pixels and draws its own message rather than kSize.
  EXPECT_EQ(message_of(bomb), "图片尺寸过大，请缩小后重试");
}

TEST(PngSrgb, InsertsTheProfileOnlyWhereNeeded) {
  const std::string& chunk_bytes = srgb_iccp_chunk();
  ASSERT_GT(chunk_bytes.size(), 100u);
  // After the 4-byte length come the chunk type and then the start of the profile name.
  EXPECT_EQ(chunk_bytes.substr(4, 8), std::string("iCCPsRGB", 8));

  const std::string png = encode(noise(16, 16), ".png");
  ASSERT_TRUE(png_needs_srgb(png));
  const std::string tagged = ensure_png_srgb(png);
  // Tagging adds exactly one chunk after the header and keeps every other byte, and a second pass
  // over tagged output changes nothing.
  EXPECT_EQ(tagged.size(), png.size() + chunk_bytes.size());
  EXPECT_EQ(tagged.substr(kPngHeaderSize, chunk_bytes.size()), chunk_bytes);
  EXPECT_EQ(ensure_png_srgb(tagged), tagged);
  // The decoder accepts the chunk (its CRC and compressed profile) as an ICC profile.
  const vips::VImage loaded = vips::VImage::new_from_buffer(tagged.data(), tagged.size(), "");
  EXPECT_NE(loaded.get_typeof(VIPS_META_ICC_NAME), 0u);
  // Equal averages show the profile is attached without altering the pixel data.
  EXPECT_EQ(loaded.avg(), vips::VImage::new_from_buffer(png.data(), png.size(), "").avg());

  const std::string with_srgb_chunk = png.substr(0, kPngHeaderSize) + chunk("sRGB", std::string(1, '\0')) + png.substr(kPngHeaderSize);
  // A PNG that already has an sRGB chunk, a JPEG, and a PNG cut to 40 bytes all come back
  // unchanged.
  EXPECT_EQ(ensure_png_srgb(with_srgb_chunk), with_srgb_chunk);
  const std::string jpeg = encode(noise(8, 8), ".jpg");
  EXPECT_EQ(ensure_png_srgb(jpeg), jpeg);
  EXPECT_EQ(ensure_png_srgb(png.substr(0, 40)), png.substr(0, 40));

  // The stream check reads from the current position, here just past a six-byte prefix, and
  // restores that position afterwards.
  std::istringstream stream("prefix" + png);
  stream.seekg(6);
  EXPECT_TRUE(png_needs_srgb_stream(stream));
  EXPECT_EQ(stream.tellg(), 6);
  std::istringstream tagged_stream(tagged);
  EXPECT_FALSE(png_needs_srgb_stream(tagged_stream));
  EXPECT_EQ(tagged_stream.tellg(), 0);
}

}  // namespace
}  // namespace quorvel::backend
