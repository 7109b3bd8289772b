/*
 * Checks the PNG chunk helpers on 4x3 pictures built by make_png. It covers reading text chunks
 * back, finding the lowest alpha, and refusing a cut-off file. It also covers rewriting a nearly
 * opaque RGBA picture as RGB, with a colour profile and every text chunk placed before the image
 * data.
 */
#include "backend/imaging/png_chunks.h"

#include <gtest/gtest.h>

#include "png_fixture.h"

namespace quorvel::backend::jobs {
namespace {

using testing::chunk_types;
using testing::make_png;
using testing::make_text_chunk;
using testing::png_texts;

TEST(PngChunks, TextChunksAreReadBack) {
  const std::string png = make_png(6, 255, {{"prompt", "{\"9\":{}}"}, {"quorvel_create_settings", "{\"a\":1}"}});
  const auto texts = png_texts(png);
  EXPECT_EQ(texts.at("prompt"), "{\"9\":{}}");
  EXPECT_EQ(texts.at("quorvel_create_settings"), "{\"a\":1}");
  EXPECT_EQ(inspect_png(png)->min_alpha, 255);
  // make_png gives pixel 5 the requested alpha and every other pixel at least 250, so asking for
  // 17 makes 17 the minimum.
  EXPECT_EQ(inspect_png(make_png(6, 17, {}))->min_alpha, 17);
  EXPECT_FALSE(inspect_png(make_png(2, 255, {}))->min_alpha);
  EXPECT_FALSE(png_chunks(png.substr(0, png.size() - 5)));
}

TEST(PngChunks, OpaqueRgbaBecomesRgbWithItsChunksBeforeTheImage) {
  const std::string png = make_png(6, 200, {{"prompt", "{}"}, {"quorvel_tool_settings", "{\"x\":\"y\"}"}});
  // A text chunk after the image data moves in front of it.
  std::string late = png;
  // size - 12 is where the 12-byte IEND chunk starts, so the new chunk lands after the image data.
  late.insert(late.size() - 12, make_text_chunk("late", "z"));
  const auto rgb = opaque_rgba_to_rgb(late);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(chunk_types(*rgb), (std::vector<std::string>{"IHDR", "iCCP", "tEXt", "tEXt", "tEXt", "IDAT", "IEND"}));
  EXPECT_EQ(inspect_png(*rgb)->color_type, 2);
  EXPECT_EQ(png_texts(*rgb), (std::map<std::string, std::string>{
                                {"late", "z"}, {"prompt", "{}"}, {"quorvel_tool_settings", "{\"x\":\"y\"}"}}));
  EXPECT_FALSE(png_needs_srgb(*rgb));
  // Alpha 200 converts above but 199 does not, so the lowest alpha must be at least 200.
  EXPECT_FALSE(opaque_rgba_to_rgb(make_png(6, 199, {})));
  EXPECT_FALSE(opaque_rgba_to_rgb(make_png(2, 255, {})));
}

}  // namespace
}  // namespace quorvel::backend::jobs
