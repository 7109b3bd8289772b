#include "backend/jobs/output_postprocess.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdlib>

#include "backend/jobs/png_chunks.h"
#include "backend/png_srgb.h"
#include "test_support.h"

namespace quorvel::backend::jobs {
namespace {

namespace fs = std::filesystem;

// A 4x3 PNG of the colour type (6 RGBA, 2 RGB) with every alpha = `alpha`, and the given text
// chunks (tEXt) after IHDR.
std::string make_png(int color_type, int alpha, const std::vector<std::pair<std::string, std::string>>& texts) {
  const int channels = color_type == 6 ? 4 : 3;
  std::string pixels;
  for (int i = 0; i < 12; ++i) {
    pixels += static_cast<char>(10 * i);
    pixels += static_cast<char>(200);
    pixels += static_cast<char>(30);
    if (channels == 4) pixels += static_cast<char>(i == 5 ? alpha : std::max(alpha, 250));
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = 4;
  ihdr.height = 3;
  ihdr.bit_depth = 8;
  ihdr.color_type = static_cast<uint8_t>(color_type);
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t size = 0;
  int error = 0;
  char* data = static_cast<char*>(spng_get_png_buffer(ctx, &size, &error));
  std::string png(data, size);
  std::free(data);
  spng_ctx_free(ctx);
  std::string extra;
  for (const auto& [key, value] : texts) extra += make_text_chunk(key, value);
  png.insert(kPngHeaderSize, extra);
  return png;
}

// Types of the chunks in order.
std::vector<std::string> chunk_types(const std::string& png) {
  std::vector<std::string> types;
  const auto chunks = png_chunks(png);
  for (const auto& c : *chunks) types.push_back(c.type);
  return types;
}

nlohmann::json history_item(const std::vector<std::string>& names, nlohmann::json graph = nlohmann::json::object(),
                            nlohmann::json extra = nlohmann::json::object(), const std::string& node = "9") {
  nlohmann::json images = nlohmann::json::array();
  for (const auto& n : names) images.push_back({{"filename", n}, {"subfolder", ""}, {"type", "output"}});
  return {{"prompt", {1, "job", graph, extra, {node}}},
          {"outputs", {{node, {{"images", images}}}}},
          {"status", {{"status_str", "success"}, {"completed", true}, {"messages", nlohmann::json::array()}}}};
}

TEST(PngChunks, TextChunksAreReadBack) {
  const std::string png = make_png(6, 255, {{"prompt", "{\"9\":{}}"}, {"quorvel_create_settings", "{\"a\":1}"}});
  const auto texts = png_texts(png);
  EXPECT_EQ(texts.at("prompt"), "{\"9\":{}}");
  EXPECT_EQ(texts.at("quorvel_create_settings"), "{\"a\":1}");
  EXPECT_EQ(inspect_png(png)->min_alpha, 255);
  EXPECT_EQ(inspect_png(make_png(6, 17, {}))->min_alpha, 17);
  EXPECT_FALSE(inspect_png(make_png(2, 255, {}))->min_alpha);
  EXPECT_FALSE(png_chunks(png.substr(0, png.size() - 5)));
}

TEST(PngChunks, OpaqueRgbaBecomesRgbWithItsChunksBeforeTheImage) {
  const std::string png = make_png(6, 200, {{"prompt", "{}"}, {"quorvel_tool_settings", "{\"x\":\"y\"}"}});
  // A text chunk after the image data moves in front of it.
  std::string late = png;
  late.insert(late.size() - 12, make_text_chunk("late", "z"));
  const auto rgb = opaque_rgba_to_rgb(late);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(chunk_types(*rgb), (std::vector<std::string>{"IHDR", "iCCP", "tEXt", "tEXt", "tEXt", "IDAT", "IEND"}));
  EXPECT_EQ(inspect_png(*rgb)->color_type, 2);
  EXPECT_EQ(png_texts(*rgb), png_texts(late));
  EXPECT_FALSE(png_needs_srgb(*rgb));
  EXPECT_FALSE(opaque_rgba_to_rgb(make_png(6, 199, {})));
  EXPECT_FALSE(opaque_rgba_to_rgb(make_png(2, 255, {})));
}

TEST(OutputPostprocess, RewritesOpaqueOutputsOnceAndOnlyInsideTheOutputFolder) {
  test::TempDir dir;
  const fs::path output = dir / "output";
  fs::create_directories(output / "sub");
  const std::string opaque = make_png(6, 255, {{"prompt", "{}"}});
  const std::string clear = make_png(6, 0, {{"prompt", "{}"}});
  test::write_file(output / "Quorvel_a_00001_.png", opaque);
  test::write_file(output / "sub" / "Quorvel_b_00001_.png", opaque);
  test::write_file(output / "Quorvel_c_00001_.png", clear);
  test::write_file(dir / "outside.png", opaque);
  fs::create_symlink(dir / "outside.png", output / "Quorvel_link_00001_.png");

  nlohmann::json item = history_item({"Quorvel_a_00001_.png", "Quorvel_c_00001_.png", "../outside.png",
                                      "Quorvel_link_00001_.png"});
  item["outputs"]["9"]["images"].push_back({{"filename", "Quorvel_b_00001_.png"}, {"subfolder", "sub"}});
  item["outputs"]["9"]["images"].push_back({{"filename", "outside.png"}, {"subfolder", ".."}, {"type", "output"}});
  apply_transparent_outputs(item, output);

  const std::string a = test::read_file(output / "Quorvel_a_00001_.png");
  EXPECT_EQ(inspect_png(a)->color_type, 2);
  EXPECT_EQ(png_texts(a).at("prompt"), "{}");
  EXPECT_EQ(inspect_png(test::read_file(output / "sub" / "Quorvel_b_00001_.png"))->color_type, 2);
  EXPECT_EQ(test::read_file(output / "Quorvel_c_00001_.png"), clear);  // really transparent: kept
  EXPECT_EQ(test::read_file(dir / "outside.png"), opaque);             // outside and through a link: untouched

  const auto first = fs::last_write_time(output / "Quorvel_a_00001_.png");
  apply_transparent_outputs(item, output);
  EXPECT_EQ(test::read_file(output / "Quorvel_a_00001_.png"), a);
  EXPECT_EQ(fs::last_write_time(output / "Quorvel_a_00001_.png"), first);
}

TEST(OutputPostprocess, TransparentJobsWaitForTheCutOutModel) {
  test::TempDir dir;
  const fs::path output = dir.path();
  const std::string opaque = make_png(6, 255, {});
  const std::string marked = make_png(6, 255, {{"prompt", "{\"9011\":{}}"}});
  test::write_file(output / "Quorvel_t_00001_.png", opaque);
  test::write_file(output / "Quorvel_s_00001_.png", opaque);
  test::write_file(output / "Quorvel_f_00001_.png", marked);
  EXPECT_FALSE(background_removal_available());
  // Graph with the cut-out node, settings asking for transparency, and the file's own graph.
  apply_transparent_outputs(history_item({"Quorvel_t_00001_.png"}, {{"9011", nlohmann::json::object()}}), output);
  apply_transparent_outputs(
      history_item({"Quorvel_s_00001_.png"}, nlohmann::json::object(),
                   {{"extra_pnginfo", {{"quorvel_create_settings", {{"transparent", true}}}}}}),
      output);
  nlohmann::json no_graph = history_item({"Quorvel_f_00001_.png"});
  no_graph["prompt"] = {1, "job"};
  apply_transparent_outputs(no_graph, output);
  EXPECT_EQ(test::read_file(output / "Quorvel_t_00001_.png"), opaque);
  EXPECT_EQ(test::read_file(output / "Quorvel_s_00001_.png"), opaque);
  EXPECT_EQ(test::read_file(output / "Quorvel_f_00001_.png"), marked);
}

TEST(OutputPostprocess, OutputImagesComeFromThePreferredNode) {
  nlohmann::json item = {{"outputs",
                          {{"9", {{"images", {{{"filename", "nine.png"}}}}}},
                           {"38", {{"images", {{{"filename", "thirty-eight.png"}}}}}},
                           {"77", {{"images", {{{"filename", "other.png"}}}}}}}}};
  EXPECT_EQ(job_output_images(item)[0]["filename"], "thirty-eight.png");
  item["outputs"].erase("38");
  item["outputs"].erase("9");
  EXPECT_EQ(job_output_images(item), nlohmann::json::array());
}

}  // namespace
}  // namespace quorvel::backend::jobs
