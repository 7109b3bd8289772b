// The image-to-image request: its checks in the route's order, the reference images (person,
// pose, hair), the output size and the reference-aware model prompt. Pure apart from image
// decoding; the route uploads and builds the graph.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http/data_url_body.h"
#include "backend/pipelines/image_prep.h"
#include "backend/pipelines/request_values.h"

namespace quorvel::backend::pipelines {

inline constexpr unsigned kImg2ImgBodyLimit = 104'857'600;
// The reference images decoded while the body is read.
inline constexpr DataUrlField kImg2ImgDataUrls[] = {
    {"person", kImageByteLimit}, {"pose", kImageByteLimit}, {"hair", kImageByteLimit}};
inline constexpr int kMaxImg2ImgSide = 4096;
// With the detail upscale on, the generated size is at most this (4 MP), and never above the
// second, slightly larger cap whatever the mode.
inline constexpr std::int64_t kUpscaleSourcePixels = 4 * 1024 * 1024;
inline constexpr std::int64_t kUpscaleSourceHardPixels = 4'325'376;

inline constexpr std::array<std::string_view, 13> kAspectRatios{
    "原始比例", "1:1", "2:3", "3:2", "3:4", "4:3", "5:7", "9:16", "16:9", "21:9", "1:2", "2:1", "自定义宽高"};
inline constexpr std::array<std::string_view, 6> kSizeModes{"总像素",   "固定长边", "固定短边",
                                                            "固定宽度", "固定高度", "长边（范围）"};

// The eight size fields with their defaults.
struct SizeSettings {
  std::string aspect_ratio = "3:4";
  std::string size_mode = "总像素";
  nlohmann::json megapixels = 3;  // the number as sent
  int size_pixels = 1536;
  int min_edge = 1024;
  int max_edge = 1536;
  int width = 1024;
  int height = 1536;
};
// Throws ValidationError with the field's message.
SizeSettings size_settings(const nlohmann::json& request);

// Width and height of the generation for a person image of `person_width` x `person_height`;
// sides are rounded to multiples of 32 (halves to even, at least 32). A side above 4096 throws.
std::pair<int, int> resolve_dimensions(const SizeSettings& settings, int person_width, int person_height);

// Role notes added to the model prompt ("general" adds none).
std::optional<std::string_view> reference_role_note(std::string_view role);

// `reference_roles`: an object with only `hair` and `pose`, each a role key; "general" for a
// missing key. Throws ValidationError "参考素材类型无效".
struct ReferenceRoles {
  std::string hair = "general";
  std::string pose = "general";
};
ReferenceRoles reference_roles(const nlohmann::json& request);

// The model prompt: the reference header taken out, mentions 图片1-3 of the page's fixed slots
// (person 1, hair 2, pose 3) renumbered by the references present, and the role notes.
std::string reference_prompt(std::string_view prompt, bool has_hair, bool has_pose, const ReferenceRoles& roles);

// A reference as sent, its header checked; its pixels are decoded only when it is uploaded.
struct ReferenceImage {
  std::string key;  // "person", "pose" or "hair"
  std::string bytes;
  ImageInfo info;   // as inspected (size after orientation)
};

struct Img2ImgRequest {
  std::string prompt;  // trimmed, as recorded
  bool upscale = false;
  int upscale_scale = 4;
  SizeSettings size;
  std::vector<ReferenceImage> images;  // person first, then pose and hair when sent
  bool enhance = false;
  int batch = 1;
  ReferenceRoles roles;
  bool from_character = false;
  int width = 0, height = 0;
  std::string model_prompt;

  const ReferenceImage* image(std::string_view key) const;
};

// Every check up to the upload, in the route's order, none of which decodes pixels.
// `person_bytes` is the character studio's reference when it supplies the person.
Img2ImgRequest parse_request(nlohmann::json& request, std::optional<std::string> person_bytes);

// A reference's pixels verified and colour-normalised for the upload; its bytes are taken.
// Throws ValidationError with the route's image messages.
NormalizedImage prepared_reference(ReferenceImage& reference);

}  // namespace quorvel::backend::pipelines
