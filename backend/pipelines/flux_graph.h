// The Flux.2 Klein graph, built in code: text-to-image here, with reference images for the
// image-to-image route.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::backend::pipelines::flux {

inline constexpr std::string_view kPrefix = "Quorvel_flux";
inline constexpr std::string_view kEnhancementLora = "flux\\Flux2-Klein-9B-consistency-V2.safetensors";

// Width and height for a ratio key ("16:9") and megapixels; throws ValidationError
// "图片尺寸无效，请调整比例或目标像素" for a side above 4096 or any bad value.
std::pair<int, int> dimensions(std::string_view ratio, double megapixels);

struct FluxGraphRequest {
  std::string prompt;  // the reference header already taken out
  int width = 1024;
  int height = 1024;
  int batch = 1;
  std::uint64_t seed = 0;
  std::vector<std::string> images;  // uploaded reference names, at most 3
};
// The graph; the checks of its own inputs throw ValidationError with their messages.
nlohmann::json build_graph(const FluxGraphRequest& request);

// Adds the enhancement LoRA (node 80) and points guider 24's model at it.
void apply_enhancement(nlohmann::json& graph, bool enabled);

// The sampling nodes of a batch: 3, then 304, 307, 310.
std::vector<std::string> sampling_nodes(int batch);

}  // namespace quorvel::backend::pipelines::flux
