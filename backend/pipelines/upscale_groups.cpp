#include "backend/pipelines/upscale_groups.h"

#include "backend/desktop/gpu_tool.h"
#include "backend/errors.h"
#include "backend/pipelines/template_nodes.h"

namespace quorvel::backend::pipelines {
namespace {

namespace up = nodes::detail_upscale;
using nlohmann::json;

json link(std::string_view node, int slot = 0) { return json::array({std::string(node), slot}); }

}  // namespace

VramProfile vram_profile_for(long long total_mb) {
  VramProfile p;
  p.blocks_to_swap = total_mb >= 14000 ? 0 : total_mb >= 10000 ? 16 : 36;
  p.swap_io_components = p.blocks_to_swap > 0;
  // The sageattention kernels live only inside the engine's interpreter; sdpa works everywhere.
  p.attention_mode = "sdpa";
  return p;
}

const VramProfile& vram_profile() {
  static const VramProfile profile = vram_profile_for(gpu_total_mb());
  return profile;
}

void add_seedvr2_nodes(json& graph, const json& image, int scale, const VramProfile& profile, const json& size_source) {
  // The exact final resize multiplies by the scale, so only the two offered factors may reach the graph.
  if (scale != 2 && scale != 4) throw ValidationError("细节放大倍数只能选择 2 倍或 4 倍");
  const json& size = size_source.is_null() ? image : size_source;
  graph[std::string(up::kDitLoader)] = {
      {"class_type", "SeedVR2LoadDiTModel"},
      {"inputs",
       {{"model", "seedvr2_ema_7b-Q4_K_M.gguf"},
        {"device", "cuda:0"},
        {"blocks_to_swap", profile.blocks_to_swap},
        {"swap_io_components", profile.swap_io_components},
        {"offload_device", "cpu"},
        {"cache_model", true},
        {"attention_mode", profile.attention_mode}}}};
  graph[std::string(up::kVaeLoader)] = {{"class_type", "SeedVR2LoadVAEModel"},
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
                                          {"cache_model", true}}}};
  graph[std::string(up::kShortestSide)] = {{"class_type", "easy imageSizeBySide"},
                                           {"inputs", {{"image", size}, {"side", "Shortest"}}}};
  graph[std::string(up::kResolution)] = {
      {"class_type", "easy mathInt"},
      {"inputs", {{"a", link(up::kShortestSide)}, {"b", scale}, {"operation", "multiply"}}}};
  graph[std::string(up::kUpscaler)] = {{"class_type", "SeedVR2VideoUpscaler"},
                                       {"inputs",
                                        {{"image", image},
                                         {"dit", link(up::kDitLoader)},
                                         {"vae", link(up::kVaeLoader)},
                                         {"seed", 666},
                                         {"resolution", link(up::kResolution)},
                                         {"max_resolution", 4096},
                                         {"batch_size", 1},
                                         {"uniform_batch_size", false},
                                         {"color_correction", "lab"},
                                         {"offload_device", "cpu"}}}};
  graph[std::string(up::kSize)] = {{"class_type", "GetImageSize"}, {"inputs", {{"image", size}}}};
  graph[std::string(up::kWidth)] = {{"class_type", "easy mathInt"},
                                    {"inputs", {{"a", link(up::kSize, 0)}, {"b", scale}, {"operation", "multiply"}}}};
  graph[std::string(up::kHeight)] = {{"class_type", "easy mathInt"},
                                     {"inputs", {{"a", link(up::kSize, 1)}, {"b", scale}, {"operation", "multiply"}}}};
  graph[std::string(up::kResult)] = {{"class_type", "ImageScale"},
                                     {"inputs",
                                      {{"image", link(up::kUpscaler)},
                                       {"upscale_method", "lanczos"},
                                       {"width", link(up::kWidth)},
                                       {"height", link(up::kHeight)},
                                       {"crop", "disabled"}}}};
}

void add_seedvr2_upscale(json& graph, int scale, const VramProfile& profile) {
  namespace t2i = nodes::text_to_image;
  graph[std::string(up::kSplitAlpha)] = {{"class_type", "SplitImageWithAlpha"},
                                         {"inputs", {{"image", link(t2i::kDecoder)}}}};
  add_seedvr2_nodes(graph, link(up::kSplitAlpha), scale, profile);
  graph[std::string(up::kAlphaToImage)] = {{"class_type", "MaskToImage"},
                                           {"inputs", {{"mask", link(up::kSplitAlpha, 1)}}}};
  graph[std::string(up::kAlphaScale)] = {
      {"class_type", "ImageScaleBy"},
      {"inputs",
       {{"image", link(up::kAlphaToImage)}, {"upscale_method", "bilinear"}, {"scale_by", static_cast<double>(scale)}}}};
  graph[std::string(up::kAlphaToMask)] = {{"class_type", "ImageToMask"},
                                          {"inputs", {{"image", link(up::kAlphaScale)}, {"channel", "red"}}}};
  graph[std::string(up::kJoinAlpha)] = {{"class_type", "JoinImageWithAlpha"},
                                        {"inputs", {{"image", link(up::kResult)}, {"alpha", link(up::kAlphaToMask)}}}};
  graph[std::string(t2i::kSave)]["inputs"]["images"] = link(up::kJoinAlpha);
}

}  // namespace quorvel::backend::pipelines
