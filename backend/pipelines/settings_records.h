// The settings records every created image carries: `CreateSettings` for text-to-image and
// `ToolSettings` for the image tools. They travel in the engine submission's extra PNG info,
// the engine writes them as text chunks, and the asset library and the pages read them back,
// so their keys keep one order (ordered JSON) and some values are kept exactly as sent.
// Pure builders: the routes parse and check; these only lay the records out.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::backend::pipelines {

using Record = nlohmann::ordered_json;

// Text chunk names of an output PNG (and `extra_pnginfo` keys of a submission).
inline constexpr std::string_view kCreateSettingsChunk = "quorvel_create_settings";
inline constexpr std::string_view kToolSettingsChunk = "quorvel_tool_settings";
inline constexpr std::string_view kTransparentCutoutChunk = "quorvel_transparent_cutout";

// Requests from the character studio carry this `source_page`, copied into the record.
inline constexpr std::string_view kCharacterSourcePage = "character";

// ---- CreateSettings, one layout per model family

struct QwenImageRecord {
  std::string prompt;    // trimmed, before the reference header is taken out
  std::string negative;  // as sent
  std::string ratio;     // the ratio key, e.g. "9:16"
  double megapixels = 0;
  int batch = 1;
  double cfg = 1;
  std::string seed;  // decimal text
  bool upscale = false;
  int upscale_scale = 4;
  bool transparent = false;
  bool from_character = false;
};
Record qwen_image_settings(const QwenImageRecord& r);

struct ZImageRecord {
  Record prompt, ratio, megapixels, batch;  // the request's values as sent (untrimmed, a text stays a text)
  bool enhance = false;
  std::string seed;
  int steps = 8;
  bool upscale = false;
  Record upscale_scale = 4;  // as sent
  bool from_character = false;
};
Record z_image_settings(const ZImageRecord& r);

struct PhotographyRecord {
  std::string prompt;  // trimmed
  std::string ratio;
  std::array<int, 2> photo_size{};  // width, height
  std::string seed;
  bool from_character = false;
};
// The photography style records its fixed values and the size its upscale chain delivers.
Record photography_settings(const PhotographyRecord& r);
inline constexpr int kPhotographyWorkflowVersion = 7;
// Each side × 3, rounded down to a multiple of 256.
std::array<int, 2> photography_output_size(std::array<int, 2> photo_size);

struct FluxRecord {
  bool enhance = false;
  std::string prompt;  // trimmed
  std::string ratio;
  double megapixels = 0;
  int batch = 1;
  std::string seed;
  bool upscale = false;
  int upscale_scale = 4;
  bool from_character = false;
};
Record flux_settings(const FluxRecord& r);

struct MossRecord {
  std::string prompt;                         // trimmed
  Record negative, ratio, megapixels, batch;  // as sent
  bool enhance = false;
  std::string seed;
  Record layout;  // the normalised `{regions: [...]}`, or null
  bool upscale = false;
  int upscale_scale = 4;
  bool from_character = false;
};
Record moss_settings(const MossRecord& r);

// ---- ToolSettings, one layout per route

// `output_size` is the submitted size times the scale when upscaling.
Record retouch_settings(std::string_view prompt, bool upscale, int upscale_scale, int width, int height);
// The strength is recorded to 2 decimals (half to even).
Record restore_settings(double restore_strength, std::string_view seed);
double round_to_hundredths(double value);
Record upscale_settings(int upscale_scale, std::string_view upscale_mode, bool from_character);

struct Img2ImgRecord {
  std::string extra_prompt;  // trimmed
  std::string seed;
  bool upscale = false;
  int upscale_scale = 4;
  // The eight size fields, as the route resolved them.
  Record aspect_ratio, size_mode, megapixels, size_pixels, min_edge, max_edge, width, height;
  bool enhance = false;
  int batch = 1;
  std::string hair_role = "general", pose_role = "general";
  std::string person_source;                      // uploaded name
  std::optional<std::string> hair_source, pose_source;
  bool from_character = false;
};
inline constexpr int kImg2ImgRecordVersion = 2;
Record img2img_settings(const Img2ImgRecord& r);

// Outfit and head swap.
Record swap_settings(std::string_view extra_prompt, std::string_view seed, bool upscale, int upscale_scale);

struct ExpandRecord {
  int left = 0, right = 0, top = 0, bottom = 0;
  std::string prompt;  // trimmed
  int max_edge = 1536;
  double strength = 0.7;
  int feather = 6;
  std::string seed;
};
Record expand_settings(const ExpandRecord& r);

Record remove_settings(std::string_view seed);

struct EditRecord {
  std::string prompt, negative;
  double quality = 1;
  double strength = 0.7;
  bool upscale = false;
  int upscale_scale = 4;
  std::string seed;
};
Record edit_settings(const EditRecord& r);

struct RepaintRecord {
  std::string prompt, negative;  // an empty repaint records neither (its prompt is empty)
  int max_edge = 1536;
  int feather = 8;
  double strength = 0.7;
  bool empty_remove = false;
  std::string seed;
};
Record repaint_settings(const RepaintRecord& r);

}  // namespace quorvel::backend::pipelines
