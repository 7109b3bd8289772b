// POST /api/expand (outpainting by a percentage on each side): the typed request with its
// checks in the route's order, and the patched outpaint template with its settings record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/imaging/image_inspect.h"
#include "backend/pipelines/image_prep.h"
#include "backend/http/data_url_body.h"
#include "backend/pipelines/request_values.h"
#include "backend/pipelines/settings_records.h"

namespace quorvel::backend::pipelines {

// Body limit of the route.
inline constexpr unsigned kExpandBodyLimit = 26'214'400;
// The field decoded while the body is read.
inline constexpr DataUrlField kExpandDataUrls[] = {{"image", kImageByteLimit}};
// Pixel cap of the source image, and of the padded canvas.
inline constexpr std::int64_t kExpandMaxPixels = 40'000'000;
// Each side is a percentage of the image's width or height.
inline constexpr int kExpandMaxSide = 300;

struct ExpandRequest {
  NormalizedImage image;  // verified and colour-normalised, after every other check
  ImageInfo info;         // size after orientation
  int left = 0, right = 0, top = 0, bottom = 0;
  int max_edge = 1536;
  double strength = 0.7;
  int feather = 6;
  std::string prompt;  // trimmed, may be empty
};

// Validates the body in the route's order (image, sides, canvas, quality, prompt), then decodes
// the image; throws ValidationError with the first failure's message. Only the image's pixels
// need decoding: everything else, its header included, is checked before.
ExpandRequest parse_expand_request(nlohmann::json body);

// True when the padded canvas stays within kExpandMaxPixels (exact integer arithmetic).
bool expand_canvas_fits(int width, int height, int left, int right, int top, int bottom);

// The outpaint template patched for one request; `image_name` is the uploaded name.
nlohmann::json build_expand_graph(nlohmann::json graph, const ExpandRequest& r, std::string_view image_name,
                                  std::uint64_t seed);
Record expand_record(const ExpandRequest& r, std::uint64_t seed);

}  // namespace quorvel::backend::pipelines
