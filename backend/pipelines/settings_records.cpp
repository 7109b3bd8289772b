#include "backend/pipelines/settings_records.h"

#include <cmath>

namespace quorvel::backend::pipelines {

namespace {

Record with_source_page(Record record, bool from_character) {
  if (from_character) record["source_page"] = kCharacterSourcePage;
  return record;
}

}  // namespace

Record qwen_image_settings(const QwenImageRecord& r) {
  Record s;
  s["model"] = "qwen_image_2_1";
  s["prompt"] = r.prompt;
  s["negative"] = r.negative;
  s["ratio"] = r.ratio;
  s["megapixels"] = r.megapixels;
  s["batch"] = r.batch;
  s["cfg"] = r.cfg;
  s["seed"] = r.seed;
  s["upscale"] = r.upscale;
  s["upscale_scale"] = r.upscale_scale;
  s["transparent"] = r.transparent;
  return with_source_page(std::move(s), r.from_character);
}

Record z_image_settings(const ZImageRecord& r) {
  Record s;
  s["prompt"] = r.prompt;
  s["ratio"] = r.ratio;
  s["megapixels"] = r.megapixels;
  s["batch"] = r.batch;
  s["model"] = "z_image_turbo";
  s["photography_style"] = false;
  s["enhance"] = r.enhance;
  s["seed"] = r.seed;
  s["steps"] = r.steps;
  s["cfg"] = 1;
  s["negative"] = "";
  s["transparent"] = false;
  s["upscale"] = r.upscale;
  s["upscale_scale"] = r.upscale_scale;
  return with_source_page(std::move(s), r.from_character);
}

std::array<int, 2> photography_output_size(std::array<int, 2> photo_size) {
  return {photo_size[0] * 3 / 256 * 256, photo_size[1] * 3 / 256 * 256};
}

Record photography_settings(const PhotographyRecord& r) {
  const auto output = photography_output_size(r.photo_size);
  Record s;
  s["model"] = "z_image_turbo";
  s["photography_style"] = true;
  s["enhance"] = false;
  s["prompt"] = r.prompt;
  s["ratio"] = r.ratio;
  s["megapixels"] = 2.0;
  s["batch"] = 1;
  s["photo_size"] = {r.photo_size[0], r.photo_size[1]};
  s["seed"] = r.seed;
  s["steps"] = 12;
  s["cfg"] = 2.1;
  s["negative"] = "";
  s["transparent"] = false;
  s["upscale"] = true;
  s["output_size"] = {output[0], output[1]};
  s["photography_workflow_version"] = kPhotographyWorkflowVersion;
  return with_source_page(std::move(s), r.from_character);
}

Record flux_settings(const FluxRecord& r) {
  Record s;
  s["model"] = "flux2_klein";
  s["enhance"] = r.enhance;
  s["prompt"] = r.prompt;
  s["negative"] = "";
  s["ratio"] = r.ratio;
  s["megapixels"] = r.megapixels;
  s["batch"] = r.batch;
  s["seed"] = r.seed;
  s["upscale"] = r.upscale;
  s["upscale_scale"] = r.upscale_scale;
  s["transparent"] = false;
  return with_source_page(std::move(s), r.from_character);
}

Record moss_settings(const MossRecord& r) {
  Record s;
  s["prompt"] = r.prompt;
  s["negative"] = r.negative;
  s["ratio"] = r.ratio;
  s["megapixels"] = r.megapixels;
  s["batch"] = r.batch;
  s["model"] = "moss_image";
  s["enhance"] = r.enhance;
  s["seed"] = r.seed;
  s["steps"] = 25;
  s["cfg"] = 3;
  s["transparent"] = false;
  s["layout"] = r.layout;
  s["upscale"] = r.upscale;
  s["upscale_scale"] = r.upscale_scale;
  return with_source_page(std::move(s), r.from_character);
}

Record retouch_settings(std::string_view prompt, bool upscale, int upscale_scale, int width, int height) {
  const int factor = upscale ? upscale_scale : 1;
  Record s;
  s["prompt"] = prompt;
  s["upscale"] = upscale;
  s["upscale_scale"] = upscale_scale;
  s["output_size"] = {width * factor, height * factor};
  return s;
}

double round_to_hundredths(double value) {
  // nearbyint follows the default rounding mode, which rounds ties to even.
  return std::nearbyint(value * 100) / 100;
}

Record restore_settings(double restore_strength, std::string_view seed) {
  Record s;
  s["restore_strength"] = round_to_hundredths(restore_strength);
  s["seed"] = seed;
  return s;
}

Record upscale_settings(int upscale_scale, std::string_view upscale_mode, bool from_character) {
  Record s;
  s["upscale_scale"] = upscale_scale;
  s["upscale_mode"] = upscale_mode;
  return with_source_page(std::move(s), from_character);
}

Record img2img_settings(const Img2ImgRecord& r) {
  Record s;
  s["body_swap_version"] = kImg2ImgRecordVersion;
  s["extra_prompt"] = r.extra_prompt;
  s["seed"] = r.seed;
  s["seed_random"] = true;
  s["upscale"] = r.upscale;
  s["upscale_scale"] = r.upscale_scale;
  s["aspect_ratio"] = r.aspect_ratio;
  s["size_mode"] = r.size_mode;
  s["megapixels"] = r.megapixels;
  s["size_pixels"] = r.size_pixels;
  s["min_edge"] = r.min_edge;
  s["max_edge"] = r.max_edge;
  s["width"] = r.width;
  s["height"] = r.height;
  s["enhance"] = r.enhance;
  s["batch"] = r.batch;
  s["reference_roles"] = {{"hair", r.hair_role}, {"pose", r.pose_role}};
  Record sources;
  sources["person"] = r.person_source;
  if (r.hair_source) sources["hair"] = *r.hair_source;
  if (r.pose_source) sources["pose"] = *r.pose_source;
  s["reference_sources"] = std::move(sources);
  return with_source_page(std::move(s), r.from_character);
}

Record swap_settings(std::string_view extra_prompt, std::string_view seed, bool upscale, int upscale_scale) {
  Record s;
  s["extra_prompt"] = extra_prompt;
  s["seed"] = seed;
  s["seed_random"] = true;
  s["upscale"] = upscale;
  s["upscale_scale"] = upscale_scale;
  return s;
}

Record expand_settings(const ExpandRecord& r) {
  Record s;
  s["left"] = r.left;
  s["right"] = r.right;
  s["top"] = r.top;
  s["bottom"] = r.bottom;
  s["prompt"] = r.prompt;
  s["max_edge"] = r.max_edge;
  s["strength"] = r.strength;
  s["feather"] = r.feather;
  s["seed"] = r.seed;
  return s;
}

Record remove_settings(std::string_view seed) {
  Record s;
  s["seed"] = seed;
  return s;
}

Record edit_settings(const EditRecord& r) {
  Record s;
  s["prompt"] = r.prompt;
  s["negative"] = r.negative;
  s["quality"] = r.quality;
  s["strength"] = r.strength;
  s["upscale"] = r.upscale;
  s["upscale_scale"] = r.upscale_scale;
  s["seed"] = r.seed;
  return s;
}

Record repaint_settings(const RepaintRecord& r) {
  Record s;
  if (r.empty_remove) {
    s["prompt"] = "";
  } else {
    s["prompt"] = r.prompt;
    s["negative"] = r.negative;
  }
  s["max_edge"] = r.max_edge;
  s["feather"] = r.feather;
  s["strength"] = r.strength;
  s["empty_remove"] = r.empty_remove;
  s["seed"] = r.seed;
  return s;
}

}  // namespace quorvel::backend::pipelines
