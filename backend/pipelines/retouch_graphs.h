// The graphs of the retouch family, as pure functions of the checked request: retouch (Flux.2
// Klein with an instruction), restore (SeedVR2 doubling, tiled redraw, face redraw) and
// upscale (realism refine or plain SeedVR2). Restore's strength mapping lives here too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/pipelines/upscale_groups.h"

namespace quorvel::backend::pipelines {

// Denoise values of restore's two redraws and the strength recorded for them.
struct RestoreStrengths {
  double image_denoise = 0.21;
  double face_denoise = 0.20;
  double restore_strength = 0.40;
};
inline constexpr double kImageDenoisePerStrength = 0.525;
inline constexpr double kFaceDenoisePerStrength = 0.5;
// A redraw never gets a denoise of exactly 0 (the engine refuses it); 0 removes it instead.
inline constexpr double kMinDenoise = 0.0001;

// `restore_strength` s decides both (0.525 s and 0.5 s, 3 decimals); without it the two
// denoise values are read directly and the strength is derived from the image's. Throws
// ValidationError with the field's message.
RestoreStrengths restore_strengths(const nlohmann::json& request);

// Upscale modes; "vosr2" is read as "seedvr2".
inline constexpr std::string_view kRealismMode = "realism";
inline constexpr std::string_view kSeedvr2Mode = "seedvr2";

// `image` is the uploaded name; the retouch template is patched (upscale: nodes 15 and 25 go,
// the detail upscale follows the decoder sized from node 14, the save node takes 9003).
nlohmann::json build_retouch_graph(nlohmann::json template_graph, const std::string& image, const std::string& prompt,
                                   std::uint64_t seed, bool upscale, int upscale_scale, const VramProfile& profile);

// Restore: both denoise values 0 keep only the doubling and the 3K fit.
nlohmann::json build_restore_graph(nlohmann::json template_graph, const std::string& image,
                                   const RestoreStrengths& strengths, std::uint64_t seed, std::uint64_t face_seed,
                                   const VramProfile& profile);

// Upscale: a loader (14), the chosen group behind it and a saver (6) of node 9003.
nlohmann::json build_upscale_graph(const std::string& image, int upscale_scale, std::string_view mode,
                                   const VramProfile& profile, std::uint64_t seed);

namespace upscale_graph {
inline constexpr std::string_view kLoader = "14";
inline constexpr std::string_view kSave = "6";
inline constexpr std::string_view kPrefix = "Quorvel_upscale";
}  // namespace upscale_graph

}  // namespace quorvel::backend::pipelines
