// The chunk walker that reads PNG text without decoding pixels.
#include "backend/imaging/png_text.h"

#include <gtest/gtest.h>

#include "backend/library/library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

using backend::testing::chunk;
using backend::testing::library_png;

TEST(PngText, ReadsTextBeforeThePixelsAndTheStoredSize) {
  const auto png = read_png_text_bytes(library_png({{"prompt", "{}"}, {"other", "x"}}, 7, 5));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 7);
  EXPECT_EQ(png->height, 5);
  EXPECT_EQ(png->text.at("prompt"), "{}");
  EXPECT_EQ(png->text.at("other"), "x");
}

TEST(PngText, StopsAtThePixelsOnceTextWasSeen) {
  std::string bytes = library_png({{"prompt", "{}"}});
  // A text chunk after the pixels is not read when text came before them.
  bytes.insert(bytes.size() - 12, chunk("tEXt", std::string("late") + '\0' + "1"));
  const auto png = read_png_text_bytes(bytes);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->text.count("late"), 0u);
}

TEST(PngText, GoesPastThePixelsWhenNoTextCameBefore) {
  const auto png = read_png_text_bytes(library_png({{"prompt", "{\"a\":1}"}}, 4, 3, true));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->text.at("prompt"), "{\"a\":1}");
}

TEST(PngText, DecodesCompressedAndInternationalChunks) {
  std::string bytes = library_png();
  std::string packed(64, '\0');
  uLongf size = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>("zipped"), 6);
  packed.resize(size);
  const std::string extra = chunk("zTXt", std::string("z") + '\0' + '\0' + packed) +
                            chunk("iTXt", std::string("i") + '\0' + '\0' + '\0' + "zh" + '\0' + '\0' + "提示词") +
                            chunk("tEXt", std::string("l") + '\0' + "caf\xe9");
  bytes.insert(33, extra);
  const auto png = read_png_text_bytes(bytes, {"z", "i", "l"});
  ASSERT_TRUE(png);
  EXPECT_EQ(png->text.at("z"), "zipped");
  EXPECT_EQ(png->text.at("i"), "提示词");
  EXPECT_EQ(png->text.at("l"), "café");  // tEXt is Latin-1
}

TEST(PngText, RefusesWhatIsNotAPng) {
  EXPECT_FALSE(read_png_text_bytes("GIF89a........................................"));
  EXPECT_FALSE(read_png_text_bytes(""));
  // Cut short after the header: what was found is kept.
  const std::string bytes = library_png({{"prompt", "{}"}});
  const auto cut = read_png_text_bytes(bytes.substr(0, 33));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->text.empty());
}

}  // namespace
}  // namespace quorvel::backend::assets
