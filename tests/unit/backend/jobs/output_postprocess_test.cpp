/*
 * Tests apply_transparent_outputs and job_output_images on PNG files written into a temporary
 * output folder. Each test builds a history entry with history_item, writes fixture PNGs with
 * make_png, runs the post-processing and reads the files back to check colour type, alpha and text
 * chunks. The first two tests run with no background-removal model found. The third installs a
 * model and sets environment variables and folder and settings state, and it must restore them at
 * its end so later tests see the defaults.
 */
#include "backend/jobs/output_postprocess.h"

#include <gtest/gtest.h>

#include "backend/engine/folders.h"
#include "backend/engine/settings.h"
#include "backend/imaging/png_chunks.h"
#include "backend/imaging/png_fixture.h"
#include "test_support.h"

namespace quorvel::backend::jobs {
namespace {

using testing::make_png;
using testing::png_texts;
namespace fs = std::filesystem;

// Builds a history entry shaped like the engine's. The "prompt" array holds the graph, the extra
// data and the list with the output node as its third to fifth items, "outputs" maps that node to
// one image record per name, and "status" reports success.
nlohmann::json history_item(const std::vector<std::string>& names, nlohmann::json graph = nlohmann::json::object(),
                            nlohmann::json extra = nlohmann::json::object(), const std::string& node = "9") {
  nlohmann::json images = nlohmann::json::array();
  // Every record gets an empty subfolder and type "output"; records with other subfolders are
  // appended by hand.
  for (const auto& n : names) images.push_back({{"filename", n}, {"subfolder", ""}, {"type", "output"}});
  return {{"prompt", {1, "job", graph, extra, {node}}},
          {"outputs", {{node, {{"images", images}}}}},
          {"status", {{"status_str", "success"}, {"completed", true}, {"messages", nlohmann::json::array()}}}};
}

TEST(OutputPostprocess, RewritesOpaqueOutputsOnceAndOnlyInsideTheOutputFolder) {
  test::TempDir dir;
  const fs::path output = dir / "output";
  fs::create_directories(output / "sub");
  // Colour type 6 with alpha 255 is fully opaque RGBA, while alpha 0 makes the same image fully
  // transparent; both carry a prompt text that must survive.
  const std::string opaque = make_png(6, 255, {{"prompt", "{}"}});
  const std::string clear = make_png(6, 0, {{"prompt", "{}"}});
  test::write_file(output / "Quorvel_a_00001_.png", opaque);
  test::write_file(output / "sub" / "Quorvel_b_00001_.png", opaque);
  test::write_file(output / "Quorvel_c_00001_.png", clear);
  test::write_file(dir / "outside.png", opaque);
  // The link lies inside the output folder but resolves outside it, so following it would rewrite
  // outside.png.
  fs::create_symlink(dir / "outside.png", output / "Quorvel_link_00001_.png");

  nlohmann::json item =
      history_item({"Quorvel_a_00001_.png", "Quorvel_c_00001_.png", "../outside.png", "Quorvel_link_00001_.png"});
  // This record has no "type" field, yet the file is still flattened.
  item["outputs"]["9"]["images"].push_back({{"filename", "Quorvel_b_00001_.png"}, {"subfolder", "sub"}});
  // A ".." subfolder leaves the output folder and is refused like the "../outside.png" name.
  item["outputs"]["9"]["images"].push_back({{"filename", "outside.png"}, {"subfolder", ".."}, {"type", "output"}});
  apply_transparent_outputs(item, output);

  const std::string a = test::read_file(output / "Quorvel_a_00001_.png");
  // Opaque RGBA becomes colour type 2 (RGB) and keeps its text chunks.
  EXPECT_EQ(inspect_png(a)->color_type, 2);
  EXPECT_EQ(png_texts(a).at("prompt"), "{}");
  EXPECT_EQ(inspect_png(test::read_file(output / "sub" / "Quorvel_b_00001_.png"))->color_type, 2);
  EXPECT_EQ(test::read_file(output / "Quorvel_c_00001_.png"), clear);  // really transparent: kept
  EXPECT_EQ(test::read_file(dir / "outside.png"), opaque);             // outside and through a link: untouched

  // A second run must change neither the bytes nor the write time.
  const auto first = fs::last_write_time(output / "Quorvel_a_00001_.png");
  apply_transparent_outputs(item, output);
  EXPECT_EQ(test::read_file(output / "Quorvel_a_00001_.png"), a);
  EXPECT_EQ(fs::last_write_time(output / "Quorvel_a_00001_.png"), first);
}

TEST(OutputPostprocess, TransparentJobsWaitForTheCutOutModel) {
  test::TempDir dir;
  const fs::path output = dir.path();
  const std::string opaque = make_png(6, 255, {});
  // Only the file's own prompt text names node 9011; the entry built for it below has no graph.
  const std::string marked = make_png(6, 255, {{"prompt", "{\"9011\":{}}"}});
  test::write_file(output / "Quorvel_t_00001_.png", opaque);
  test::write_file(output / "Quorvel_s_00001_.png", opaque);
  test::write_file(output / "Quorvel_f_00001_.png", marked);
  EXPECT_FALSE(background_removal_available());
  // Graph with the cut-out node, settings asking for transparency, and the file's own graph.
  apply_transparent_outputs(history_item({"Quorvel_t_00001_.png"}, {{"9011", nlohmann::json::object()}}), output);
  apply_transparent_outputs(history_item({"Quorvel_s_00001_.png"}, nlohmann::json::object(),
                                         {{"extra_pnginfo", {{"quorvel_create_settings", {{"transparent", true}}}}}}),
                            output);
  nlohmann::json no_graph = history_item({"Quorvel_f_00001_.png"});
  // Cutting the prompt array to two items removes the graph.
  no_graph["prompt"] = {1, "job"};
  apply_transparent_outputs(no_graph, output);
  EXPECT_EQ(test::read_file(output / "Quorvel_t_00001_.png"), opaque);
  EXPECT_EQ(test::read_file(output / "Quorvel_s_00001_.png"), opaque);
  EXPECT_EQ(test::read_file(output / "Quorvel_f_00001_.png"), marked);
}

TEST(OutputPostprocess, TransparentOutputsAreCutOutOnceKeepingTheirTexts) {
  test::TempDir dir;
  const fs::path engine = dir / "comfy";
  const fs::path output = engine / "output";
  fs::create_directories(output);
  fs::create_directories(engine / "models/background_removal");
  // The model goes under the folder that QUORVEL_COMFY_DIR names; the ASSERT below confirms it is
  // found once both resets have run.
  fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "tests/unit/backend/imaging/cutout_models/mean.onnx",
                engine / "models/background_removal/model.onnx");
  ::setenv("QUORVEL_CONFIG_DIR", (dir / "config").c_str(), 1);
  ::setenv("QUORVEL_COMFY_DIR", engine.c_str(), 1);
  engine::reset_folders_for_tests(dir / "site");
  engine::reset_settings_state_for_tests();
  ASSERT_TRUE(background_removal_available());

  const std::vector<std::pair<std::string, std::string>> texts = {{"prompt", "{\"9011\":{}}"},
                                                                  {"quorvel_create_settings", "{}"}};
  // Colour type 2 has no alpha channel, so the cut-out has to add one.
  test::write_file(output / "Quorvel_t_00001_.png", make_png(2, 255, texts));
  test::write_file(output / "Quorvel_o_00001_.png", make_png(6, 255, texts));  // opaque RGBA: alpha ignored
  const std::string clear = make_png(6, 0, texts);
  test::write_file(output / "Quorvel_c_00001_.png", clear);  // already transparent
  const auto item = history_item({"Quorvel_t_00001_.png", "Quorvel_o_00001_.png", "Quorvel_c_00001_.png"},
                                 {{"9011", nlohmann::json::object()}});
  apply_transparent_outputs(item, output);

  for (const char* name : {"Quorvel_t_00001_.png", "Quorvel_o_00001_.png"}) {
    const std::string cut = test::read_file(output / name);
    const auto pixels = inspect_png(cut);
    ASSERT_TRUE(pixels) << name;
    EXPECT_EQ(pixels->color_type, 6) << name;
    // The matte reaches near zero somewhere, so the lowest alpha stays under 16; value_or(255)
    // makes a missing alpha fail the check.
    EXPECT_LT(pixels->min_alpha.value_or(255), 16) << name;  // the matte's dark end
    const auto read = png_texts(cut);
    EXPECT_EQ(read.at("prompt"), "{\"9011\":{}}");
    // The cut-out adds this marker text next to the kept prompt and settings texts.
    EXPECT_EQ(read.at("quorvel_transparent_cutout"), "1");
    EXPECT_FALSE(png_needs_srgb(cut));
  }
  EXPECT_EQ(test::read_file(output / "Quorvel_c_00001_.png"), clear);
  // A second run over the same entry must leave the cut file byte-identical.
  const std::string once = test::read_file(output / "Quorvel_t_00001_.png");
  apply_transparent_outputs(item, output);
  EXPECT_EQ(test::read_file(output / "Quorvel_t_00001_.png"), once);

  ::unsetenv("QUORVEL_CONFIG_DIR");
  ::unsetenv("QUORVEL_COMFY_DIR");
  // Points folder and settings state back at the working directory so later tests do not use the
  // deleted temporary folders.
  engine::reset_folders_for_tests(fs::current_path());
  engine::reset_settings_state_for_tests();
}

TEST(OutputPostprocess, OutputImagesComeFromThePreferredNode) {
  nlohmann::json item = {{"outputs",
                          {{"9", {{"images", {{{"filename", "nine.png"}}}}}},
                           {"38", {{"images", {{{"filename", "thirty-eight.png"}}}}}},
                           {"77", {{"images", {{{"filename", "other.png"}}}}}}}}};
  // Node 38's images win over those of nodes 9 and 77.
  EXPECT_EQ(job_output_images(item)[0]["filename"], "thirty-eight.png");
  item["outputs"].erase("38");
  item["outputs"].erase("9");
  // Node 77 alone yields an empty array, so not every node with images counts as output.
  EXPECT_EQ(job_output_images(item), nlohmann::json::array());
}

}  // namespace
}  // namespace quorvel::backend::jobs
