// The text-to-image request: parsed and checked once into a typed struct that the graph
// builders take, plus the layout-poster region rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::backend::pipelines {

inline constexpr std::string_view kQwenImage = "qwen_image_2_1";
inline constexpr std::string_view kZImageTurbo = "z_image_turbo";
inline constexpr std::string_view kFlux2Klein = "flux2_klein";
inline constexpr std::string_view kMossImage = "moss_image";

// The qwen resolution node's label of a ratio key, or nothing for an unknown key.
std::optional<std::string_view> ratio_label(std::string_view ratio);
// The photography style's default size of a ratio key.
std::array<int, 2> photo_default_size(std::string_view ratio);

struct GenerateRequest {
  // The values as sent, for the records that keep them so.
  nlohmann::ordered_json sent_prompt, sent_ratio, sent_megapixels, sent_batch, sent_negative, sent_upscale_scale;
  std::string prompt;   // trimmed
  std::string cleaned;  // trimmed, reference header taken out
  std::string ratio;
  double megapixels = 1;
  int batch = 1;
  double cfg = 1;
  std::optional<std::uint64_t> seed;  // nothing: draw one
  std::string negative;               // as sent
  std::string model{kZImageTurbo};
  bool upscale = false;
  int upscale_scale = 4;
  bool transparent = false;
  int steps = 8;
  bool photography_style = false;
  std::array<int, 2> photo_size{};
  bool enhance = false;
  nlohmann::ordered_json layout;  // normalised {regions: [...]} or null
  int width = 0, height = 0;      // z-image, flux and moss sizes
  bool from_character = false;
};

// Checks the body in the route's order; the first failure throws ValidationError.
GenerateRequest parse_generate_request(const nlohmann::json& body);

// The seed of a request value: nothing for -1, else the exact integer; throws ValidationError.
std::optional<std::uint64_t> parse_seed(const nlohmann::json& value);

// The layout's regions checked and normalised; null for none.
nlohmann::ordered_json normalize_moss_layout(const nlohmann::json& layout);
// The JSON text the layout model's encoder receives.
std::string build_moss_layout_prompt(const nlohmann::ordered_json& layout, std::string_view prompt, int width,
                                     int height);

}  // namespace quorvel::backend::pipelines
