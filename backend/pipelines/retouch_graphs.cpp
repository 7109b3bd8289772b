#include "backend/pipelines/retouch_graphs.h"

#include <algorithm>
#include <cmath>
#include <charconv>

#include "backend/errors.h"
#include "backend/pipelines/edit_fields.h"
#include "backend/pipelines/request_values.h"
#include "backend/workflows/template_nodes.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;
using edit_fields::input;
using edit_fields::link;

// A number 0-1 (bools refused), or nothing when the field is absent or null.
std::optional<double> unit_value(const json& request, const char* key, std::string_view message) {
  const auto it = request.find(key);
  if (it == request.end() || it->is_null()) return std::nullopt;
  if (!it->is_number() || !std::isfinite(it->get<double>())) throw ValidationError(std::string(message));
  const double value = it->get<double>();
  if (value < 0 || value > 1) throw ValidationError(std::string(message));
  return value;
}

// `value` to `digits` decimals from its exact binary value, as the decimal text of the number
// rounds (so 0.2625, stored a hair above, gives 0.263).
double round_decimal(double value, int digits) {
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
  double out = value;
  std::from_chars(text, written.ptr, out);
  return out;
}

}  // namespace

RestoreStrengths restore_strengths(const json& request) {
  RestoreStrengths s;
  if (const auto strength = unit_value(request, "restore_strength", "修复强度须在 0 到 1 之间")) {
    s.restore_strength = *strength;
    s.image_denoise = round_decimal(kImageDenoisePerStrength * *strength, 3);
    s.face_denoise = round_decimal(kFaceDenoisePerStrength * *strength, 3);
    return s;
  }
  s.image_denoise = unit_value(request, "image_strength", "画面重绘幅度须在 0 到 1 之间").value_or(0.21);
  s.face_denoise = unit_value(request, "face_strength", "人脸重绘幅度须在 0 到 1 之间").value_or(0.20);
  s.restore_strength = std::min(1.0, round_decimal(s.image_denoise / kImageDenoisePerStrength, 2));
  return s;
}

json build_retouch_graph(json g, const std::string& image, const std::string& prompt, std::uint64_t seed,
                         bool upscale, int upscale_scale, const VramProfile& profile) {
  namespace n = nodes::retouch;
  input(g, n::kImage) = image;
  input(g, n::kPrompt) = prompt;
  input(g, n::kSeed) = seed;
  if (upscale) {
    for (std::string_view id : n::kRemovedWithUpscale) g.erase(std::string(id));
    add_seedvr2_nodes(g, link(n::kDecoder), upscale_scale, profile, link(n::kSizeSource));
    input(g, n::kSaveImages) = link(nodes::detail_upscale::kResult);
  }
  return g;
}

json build_restore_graph(json g, const std::string& image, const RestoreStrengths& s, std::uint64_t seed,
                         std::uint64_t face_seed, const VramProfile& profile) {
  namespace n = nodes::restore;
  input(g, n::kImage) = image;
  input(g, n::kBlocksToSwap) = profile.blocks_to_swap;
  input(g, n::kSwapIoComponents) = profile.swap_io_components;
  input(g, n::kAttentionMode) = profile.attention_mode;
  input(g, n::kUpscaleSeed) = static_cast<std::int64_t>(seed % n::kUpscaleSeedModulus);
  if (s.image_denoise == 0 && s.face_denoise == 0) {
    input(g, n::kSaveImages) = link(n::kFit);
    for (std::string_view id : n::kRedrawNodes) g.erase(std::string(id));
    return g;
  }
  input(g, n::kImageDenoise) = std::max(s.image_denoise, kMinDenoise);
  input(g, n::kImageSeed) = seed;
  input(g, n::kFaceDenoise) = std::max(s.face_denoise, kMinDenoise);
  input(g, n::kFaceSeed) = face_seed;
  if (s.image_denoise == 0) input(g, n::kFaceDestination) = link(n::kFit);
  if (s.face_denoise == 0) input(g, n::kSaveImages) = link(n::kBlend);
  return g;
}

json build_upscale_graph(const std::string& image, int upscale_scale, std::string_view mode,
                         const VramProfile& profile, std::uint64_t seed) {
  namespace n = upscale_graph;
  json g = json::object();
  g[std::string(n::kLoader)] = {{"class_type", "LoadImage"}, {"inputs", {{"image", image}}}};
  if (mode == kRealismMode) {
    add_realism_upscale_nodes(g, link(n::kLoader), upscale_scale, profile, seed);
  } else {
    add_seedvr2_nodes(g, link(n::kLoader), upscale_scale, profile);
  }
  g[std::string(n::kSave)] = {
      {"class_type", "SaveImage"},
      {"inputs", {{"filename_prefix", n::kPrefix}, {"images", link(nodes::detail_upscale::kResult)}}}};
  return g;
}

}  // namespace quorvel::backend::pipelines
