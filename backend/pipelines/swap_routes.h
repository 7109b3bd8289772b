// POST /api/outfit and /api/head_swap: a person photo and a second image (clothing or head)
// into one template each; the two routes differ only in the constants of their table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/http/data_url_body.h"
#include "backend/pipelines/request_values.h"
#include "backend/pipelines/submission_replies.h"
#include "backend/workflows/template_nodes.h"
#include "backend/pipelines/tool_submission.h"
#include "backend/pipelines/upscale_groups.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::pipelines {

inline constexpr unsigned kSwapBodyLimit = 52'428'800;
// The fields decoded while the body is read.
inline constexpr DataUrlField kSwapDataUrls[] = {{"person", kImageByteLimit}, {"clothing", kImageByteLimit}};

enum class SwapKind { Outfit, HeadSwap };

// One route's constants.
struct SwapRoute {
  SwapKind kind;
  std::string_view key;    // "outfit", "head_swap": the prefix is "Quorvel_" + key
  std::string_view label;  // in messages
  nodes::TemplateFile file;
  nodes::NodeInput person, reference, save_images, prefix, seed, prompt;
  std::string_view sampler;
  std::string_view upscale_behind;
  SubmitFamily family;
};
const SwapRoute& swap_route(SwapKind kind);

// An outfit requirement this long (code points), or holding "<image1>", replaces the written
// instruction instead of steering its writer.
inline constexpr std::size_t kOutfitDirectRequirementChars = 90;

// The checked request.
struct SwapRequest {
  std::string extra;  // trimmed requirement, may be empty
  bool upscale = false;
  int upscale_scale = 4;
};

// The patched template; `person` and `reference` are the uploaded names.
nlohmann::json build_swap_graph(const SwapRoute& route, nlohmann::json template_graph, const std::string& person,
                                const std::string& reference, const SwapRequest& request, std::uint64_t seed,
                                const VramProfile& profile);

// The route without HTTP (the request by value: image texts are dropped once decoded); the
// service's `site` holds the templates.
ToolReply submit_swap(SwapKind kind, nlohmann::json request, const ServiceContext& service);

void register_swap_routes(ServiceContext& service);

}  // namespace quorvel::backend::pipelines
