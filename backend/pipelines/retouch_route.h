// POST /api/retouch, /api/restore and /api/upscale: one handler body for the three tools that
// take a single source photo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/http/data_url_body.h"
#include "backend/pipelines/request_values.h"
#include "backend/pipelines/submission_replies.h"
#include "backend/pipelines/tool_submission.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::pipelines {

inline constexpr unsigned kRetouchBodyLimit = 33'554'432;
// The field decoded while the body is read.
inline constexpr DataUrlField kRetouchDataUrls[] = {{"image", kImageByteLimit}};

enum class RetouchKind { Retouch, Restore, Upscale };

// The label in messages and the failure replies of each kind.
struct RetouchKindInfo {
  RetouchKind kind;
  std::string_view label;
  SubmitFamily family;
};
const RetouchKindInfo& retouch_kind_info(RetouchKind kind);

// Step checks of the request, in the order the route applies them; each throws
// ValidationError with its message.
std::string retouch_prompt(const nlohmann::json& request);
std::optional<int> max_source_edge(const nlohmann::json& request);
struct UpscaleChoice {
  bool upscale = false;  // retouch only; always on for /api/upscale
  int scale = 2;
  std::string mode;  // /api/upscale: "realism" or "seedvr2"
};
// Upscale fields of `kind` for a source of `width` x `height` (the output cap included).
UpscaleChoice upscale_choice(RetouchKind kind, const nlohmann::json& request, int width, int height);

// The whole route without HTTP: checks, image preparation, upload, graph, submission. The
// request is taken by value: its image text is dropped as soon as it is decoded.
// The service's `site` holds the workflow templates; `output` is the output folder the character studio's
// references are read from.
ToolReply submit_retouch(RetouchKind kind, nlohmann::json request, const ServiceContext& service,
                         const std::filesystem::path& output);

void register_retouch_routes(ServiceContext& service);

}  // namespace quorvel::backend::pipelines
