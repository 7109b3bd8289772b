// The page tags its own PNGs with a copy of the backend's sRGB chunk; both must stay equal.
#include "backend/png_srgb.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

std::string decode_base64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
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

TEST(PngSrgb, PageChunkEqualsTheBackendChunk) {
  const std::string script = quorvel::test::read_file(std::string(QUORVEL_SOURCE_DIR) + "/web/ui-controls.js");
  const std::string marker = "SRGB_CHUNK_BASE64 = '";
  const auto begin = script.find(marker);
  ASSERT_NE(begin, std::string::npos);
  const auto start = begin + marker.size();
  const auto end = script.find('\'', start);
  ASSERT_NE(end, std::string::npos);
  const std::string page_chunk = decode_base64(script.substr(start, end - start));
  ASSERT_FALSE(quorvel::backend::srgb_iccp_chunk().empty());
  EXPECT_EQ(page_chunk, quorvel::backend::srgb_iccp_chunk());
}

}  // namespace
