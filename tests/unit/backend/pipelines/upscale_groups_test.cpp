// The detail-upscale groups: the exact node layout behind an image, the alpha-preserving variant
// of the text-to-image template, the refused scales and the video-memory profile.
#include "backend/pipelines/upscale_groups.h"

#include <gtest/gtest.h>

#include "backend/errors.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;

json link(const char* node, int slot = 0) { return json::array({node, slot}); }

TEST(UpscaleGroups, DetailGroupNodes) {
  json g = json::object();
  add_seedvr2_nodes(g, link("8"), 2, vram_profile_for(12000));
  const json expected = {
      {"9002",
       {{"class_type", "SeedVR2LoadDiTModel"},
        {"inputs",
         {{"model", "seedvr2_ema_7b-Q4_K_M.gguf"},
          {"device", "cuda:0"},
          {"blocks_to_swap", 16},
          {"swap_io_components", true},
          {"offload_device", "cpu"},
          {"cache_model", true},
          {"attention_mode", "sdpa"}}}}},
      {"9017",
       {{"class_type", "SeedVR2LoadVAEModel"},
        {"inputs",
         {{"model", "ema_vae_fp16.safetensors"},
          {"device", "cuda:0"},
          {"encode_tiled", true},
          {"encode_tile_size", 1024},
          {"encode_tile_overlap", 128},
          {"decode_tiled", true},
          {"decode_tile_size", 1024},
          {"decode_tile_overlap", 128},
          {"tile_debug", "false"},
          {"offload_device", "cpu"},
          {"cache_model", true}}}}},
      {"9018", {{"class_type", "easy imageSizeBySide"}, {"inputs", {{"image", link("8")}, {"side", "Shortest"}}}}},
      {"9019",
       {{"class_type", "easy mathInt"}, {"inputs", {{"a", link("9018")}, {"b", 2}, {"operation", "multiply"}}}}},
      {"9020",
       {{"class_type", "SeedVR2VideoUpscaler"},
        {"inputs",
         {{"image", link("8")},
          {"dit", link("9002")},
          {"vae", link("9017")},
          {"seed", 666},
          {"resolution", link("9019")},
          {"max_resolution", 4096},
          {"batch_size", 1},
          {"uniform_batch_size", false},
          {"color_correction", "lab"},
          {"offload_device", "cpu"}}}}},
      {"9021", {{"class_type", "GetImageSize"}, {"inputs", {{"image", link("8")}}}}},
      {"9022",
       {{"class_type", "easy mathInt"}, {"inputs", {{"a", link("9021")}, {"b", 2}, {"operation", "multiply"}}}}},
      {"9023",
       {{"class_type", "easy mathInt"}, {"inputs", {{"a", link("9021", 1)}, {"b", 2}, {"operation", "multiply"}}}}},
      {"9003",
       {{"class_type", "ImageScale"},
        {"inputs",
         {{"image", link("9020")},
          {"upscale_method", "lanczos"},
          {"width", link("9022")},
          {"height", link("9023")},
          {"crop", "disabled"}}}}},
  };
  EXPECT_EQ(g, expected);

  // A separate size source feeds the size arithmetic, the image still goes through the upscaler.
  json sized = json::object();
  add_seedvr2_nodes(sized, link("11"), 4, vram_profile_for(16000), link("14"));
  EXPECT_EQ(sized["9018"]["inputs"]["image"], link("14"));
  EXPECT_EQ(sized["9021"]["inputs"]["image"], link("14"));
  EXPECT_EQ(sized["9020"]["inputs"]["image"], link("11"));
  EXPECT_EQ(sized["9023"]["inputs"]["b"], 4);
}

TEST(UpscaleGroups, OnlyTwoOrFourTimes) {
  for (int scale : {0, 1, 3, 8, -2}) {
    json g = json::object();
    try {
      add_seedvr2_nodes(g, link("8"), scale, vram_profile_for(0));
      ADD_FAILURE() << scale << " was accepted";
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "细节放大倍数只能选择 2 倍或 4 倍");
    }
    EXPECT_TRUE(g.empty()) << scale;  // nothing half-added
  }
}

TEST(UpscaleGroups, AlphaPreservingVariant) {
  json g = {{"479", {{"class_type", "SaveImage"}, {"inputs", {{"filename_prefix", "Quorvel"}, {"images", link("481")}}}}}};
  add_seedvr2_upscale(g, 4, vram_profile_for(0));
  EXPECT_EQ(g["9012"], json({{"class_type", "SplitImageWithAlpha"}, {"inputs", {{"image", link("481")}}}}));
  EXPECT_EQ(g["9020"]["inputs"]["image"], link("9012"));
  EXPECT_EQ(g["9013"], json({{"class_type", "MaskToImage"}, {"inputs", {{"mask", link("9012", 1)}}}}));
  EXPECT_EQ(g["9014"]["class_type"], "ImageScaleBy");
  EXPECT_EQ(g["9014"]["inputs"]["upscale_method"], "bilinear");
  EXPECT_TRUE(g["9014"]["inputs"]["scale_by"].is_number_float());
  EXPECT_EQ(g["9014"]["inputs"]["scale_by"].dump(), "4.0");
  EXPECT_EQ(g["9015"], json({{"class_type", "ImageToMask"}, {"inputs", {{"image", link("9014")}, {"channel", "red"}}}}));
  EXPECT_EQ(g["9016"],
            json({{"class_type", "JoinImageWithAlpha"}, {"inputs", {{"image", link("9003")}, {"alpha", link("9015")}}}}));
  EXPECT_EQ(g["479"]["inputs"]["images"], link("9016"));
}

TEST(UpscaleGroups, VideoMemoryProfile) {
  const struct {
    long long total_mb;
    int blocks;
    bool swap_io;
  } cases[] = {{0, 36, true}, {9999, 36, true}, {10000, 16, true}, {13999, 16, true}, {14000, 0, false}, {24576, 0, false}};
  for (const auto& c : cases) {
    const VramProfile p = vram_profile_for(c.total_mb);
    EXPECT_EQ(p.blocks_to_swap, c.blocks) << c.total_mb;
    EXPECT_EQ(p.swap_io_components, c.swap_io) << c.total_mb;
  }
}

}  // namespace
}  // namespace quorvel::backend::pipelines
