// The sRGB profile chunk of PNG files.
#include "backend/imaging/png_srgb.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "backend/imaging/image_fixtures.h"
#include "test_support.h"

namespace quorvel::backend {
namespace {

using testing::chunk;
using testing::encode;
using testing::noise;

TEST(PngSrgb, InsertsTheProfileOnlyWhereNeeded) {
  // The chunk starts with its 4-byte length, so the type and the profile keyword follow at offset
  // 4.
  const std::string& chunk_bytes = srgb_iccp_chunk();
  ASSERT_GT(chunk_bytes.size(), 100u);
  EXPECT_EQ(chunk_bytes.substr(4, 8), std::string("iCCPsRGB", 8));

  const std::string png = encode(noise(16, 16), ".png");
  ASSERT_TRUE(png_needs_srgb(png));
  const std::string tagged = ensure_png_srgb(png);
  EXPECT_EQ(tagged.size(), png.size() + chunk_bytes.size());
  // The profile lands directly after the header, ahead of every other chunk.
  EXPECT_EQ(tagged.substr(kPngHeaderSize, chunk_bytes.size()), chunk_bytes);
  // A file that already carries the profile comes back unchanged.
  EXPECT_EQ(ensure_png_srgb(tagged), tagged);
  // The decoder accepts the chunk (its CRC and compressed profile) as an ICC profile.
  const vips::VImage loaded = vips::VImage::new_from_buffer(tagged.data(), tagged.size(), "");
  EXPECT_NE(loaded.get_typeof(VIPS_META_ICC_NAME), 0u);
  EXPECT_EQ(loaded.avg(), vips::VImage::new_from_buffer(png.data(), png.size(), "").avg());

  // An sRGB chunk counts as tagging too, so nothing is added.
  const std::string with_srgb_chunk = png.substr(0, kPngHeaderSize) + chunk("sRGB", std::string(1, '\0')) + png.substr(kPngHeaderSize);
  EXPECT_EQ(ensure_png_srgb(with_srgb_chunk), with_srgb_chunk);
  const std::string jpeg = encode(noise(8, 8), ".jpg");
  EXPECT_EQ(ensure_png_srgb(jpeg), jpeg);
  // A file cut to 40 bytes is returned as it is rather than rejected.
  EXPECT_EQ(ensure_png_srgb(png.substr(0, 40)), png.substr(0, 40));

  std::istringstream stream("prefix" + png);
  // The stream probe reads from the current position and puts the position back afterwards.
  stream.seekg(6);
  EXPECT_TRUE(png_needs_srgb_stream(stream));
  EXPECT_EQ(stream.tellg(), 6);
  std::istringstream tagged_stream(tagged);
  EXPECT_FALSE(png_needs_srgb_stream(tagged_stream));
  EXPECT_EQ(tagged_stream.tellg(), 0);
}

// Decodes standard base64: each character adds 6 bits, and a byte is emitted whenever 8 or more
// are buffered. Four characters give three bytes, and two give one byte with 4 bits dropped.
std::string decode_base64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    // Padding ends the input, while any other character outside the alphabet, whitespace included,
    // makes the result empty.
    if (c == '=') break;
    const auto pos = kAlphabet.find(c);
    if (pos == std::string::npos) return {};
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// The page tags its own PNGs with a copy of this chunk; both must stay equal byte for byte.
TEST(PngSrgb, PageChunkEqualsTheBackendChunk) {
  const std::string script = quorvel::test::read_file(std::string(QUORVEL_SOURCE_DIR) + "/web/ui-controls.js");
  const std::string marker = "SRGB_CHUNK_BASE64 = '";
  const auto begin = script.find(marker);
  ASSERT_NE(begin, std::string::npos);
  const auto start = begin + marker.size();
  // The base64 text runs to the next single quote after the marker.
  const auto end = script.find('\'', start);
  ASSERT_NE(end, std::string::npos);
  ASSERT_FALSE(srgb_iccp_chunk().empty());
  EXPECT_EQ(decode_base64(script.substr(start, end - start)), srgb_iccp_chunk());
}

}  // namespace
}  // namespace quorvel::backend
