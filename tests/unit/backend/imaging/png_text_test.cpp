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

// zlib data of `text`.
std::string deflated(const std::string& text) {
  std::string packed(compressBound(text.size()), '\0');
  uLongf size = packed.size();
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
  packed.resize(size);
  return packed;
}

TEST(PngText, InflatesOnlyWantedKeywordsAndBoundsTheWorkPerFile) {
  // Chunks that each inflate to 16 MB of zeros, then a settings record of ordinary size.
  const std::string zeros = deflated(std::string(16'000'000, '\0'));
  const std::string record = "{\"prompt\":\"" + std::string(200'000, 'a') + "\"}";
  std::string bomb = library_png();
  std::string chunks;
  for (const char* key : {"prompt", "quorvel_tool_settings", "workflow", "prompt", "comment", "a", "b", "c"}) {
    chunks += chunk("zTXt", std::string(key) + '\0' + '\0' + zeros);
  }
  chunks += chunk("zTXt", std::string("quorvel_create_settings") + '\0' + '\0' + deflated(record));
  bomb.insert(33, chunks);
  constexpr std::uint64_t kBound = (1u << 20) + (64u << 10);  // the cap and one inflate block

  struct Case {
    std::vector<std::string_view> wanted;
    std::uint64_t most_inflated;
  };
  const Case cases[] = {
      {{"quorvel_create_settings"}, record.size()},  // the large chunks are passed over unread
      {{"prompt", "quorvel_create_settings"}, kBound},
      {{}, kBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted.size());
    const auto before = png_text_inflated_bytes();
    std::optional<PngText> png;
    if (c.wanted.size() == 1) png = read_png_text_bytes(bomb, {"quorvel_create_settings"});
    if (c.wanted.size() == 2) png = read_png_text_bytes(bomb, {"prompt", "quorvel_create_settings"});
    if (c.wanted.empty()) png = read_png_text_bytes(bomb);
    ASSERT_TRUE(png);
    EXPECT_LE(png_text_inflated_bytes() - before, c.most_inflated);
    EXPECT_EQ(png->text.count("prompt"), 0u);  // over the cap: unreadable
    EXPECT_EQ(png->width, 4);
  }
  // The record alone, as a settings chunk really is, reads whole.
  std::string plain = library_png();
  plain.insert(33, chunk("zTXt", std::string("quorvel_create_settings") + '\0' + '\0' + deflated(record)));
  const auto png = read_png_text_bytes(plain, {"quorvel_create_settings"});
  ASSERT_TRUE(png);
  EXPECT_EQ(png->text.at("quorvel_create_settings"), record);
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
