// POST /api/remove, /api/edit and /api/repaint (one handler, three modes): the typed request
// with its checks in the route's order, and the patched template with its settings record.
// A repaint without an instruction is a removal: it runs the remove template but saves and
// records as a repaint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/imaging/image_inspect.h"
#include "backend/pipelines/image_prep.h"
#include "backend/http/data_url_body.h"
#include "backend/pipelines/request_values.h"
#include "backend/pipelines/mask_image.h"
#include "backend/pipelines/settings_records.h"
#include "backend/pipelines/upscale_groups.h"

namespace quorvel::backend::pipelines {

// Body limit of the three routes.
inline constexpr unsigned kMaskedEditBodyLimit = 50'331'648;
// The fields decoded while the body is read.
inline constexpr DataUrlField kMaskedEditDataUrls[] = {{"image", kImageByteLimit}, {"mask", kMaskByteLimit}};
// Pixel cap of the image.
inline constexpr std::int64_t kMaskedEditMaxPixels = 20'000'000;
// The sentence older pages sent for a repaint without an instruction.
inline constexpr std::string_view kLegacyRepaintSentence =
    "自然移除涂抹区域内的物体，依据周围画面补全背景，保持光影与纹理自然一致。";

enum class MaskedEdit { Remove, Edit, Repaint };

struct MaskedEditRequest {
  MaskedEdit mode = MaskedEdit::Remove;
  std::string prompt;    // trimmed
  std::string negative;  // trimmed (edit, repaint)
  // edit
  double quality = 1;
  bool upscale = false;
  int upscale_scale = 4;
  // edit and repaint
  double strength = 0.7;
  // repaint
  int max_edge = 1536;
  int feather = 8;
  bool empty_repaint = false;  // a repaint without an instruction

  NormalizedImage image;  // verified and colour-normalised, after every check without pixels
  ImageInfo info;         // size after orientation
  std::optional<CheckedMask> mask;  // remove and repaint
};

// Validates the body in the route's order (prompt, settings, data, image, mask, upscale cap);
// throws ValidationError with the first failure's message. Everything that needs no pixels (the
// image's header, the mask's size, the upscale cap) is checked before the image and then the mask
// are decoded, one after the other.
MaskedEditRequest parse_masked_edit_request(MaskedEdit mode, nlohmann::json body);

// The working long edge of an edit: 960, 1280 or 1536 for quality 0.5, 1 or 1.5.
int edit_working_edge(double quality);

// The template stem the request runs.
std::string_view masked_edit_template(const MaskedEditRequest& r);

struct MaskedEditGraph {
  nlohmann::json graph;
  Record settings;
  bool previews = false;     // only the edit shows sampling previews
  std::string preview_node;  // their node
};
// The template patched for one request; `mask_name` is empty for an edit.
MaskedEditGraph build_masked_edit_graph(const MaskedEditRequest& r, nlohmann::json graph, std::string_view image_name,
                                        std::string_view mask_name, std::uint64_t seed, const VramProfile& profile);

}  // namespace quorvel::backend::pipelines
