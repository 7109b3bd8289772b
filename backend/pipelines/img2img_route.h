// POST /api/img2img: Flux.2 Klein guided by a person image and up to two further references.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/pipelines/img2img_request.h"
#include "backend/pipelines/tool_submission.h"
#include "backend/pipelines/upscale_groups.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::pipelines {

inline constexpr std::string_view kImg2ImgPrefix = "Quorvel_img2img";

// Uploaded names by reference key ("person", "hair", "pose").
struct UploadedReferences {
  std::string person;
  std::optional<std::string> hair, pose;
};
// Uploads each reference under its content name: one at a time, its pixels verified and
// colour-normalised (its sent bytes let go), then each uploaded and let go in turn.
UploadedReferences upload_images(Img2ImgRequest& request);

// The Flux graph with the references in the order person, hair, pose, the model prompt in
// node 13, the img2img prefix, enhancement and the detail upscale.
nlohmann::json build_img2img_graph(const Img2ImgRequest& request, const UploadedReferences& uploaded,
                                   std::uint64_t seed, const VramProfile& profile);

// The route without HTTP; `output` is where the character studio's references are read.
ToolReply submit_img2img(nlohmann::json request, const ServiceContext& service, const std::filesystem::path& output);

void register_img2img_routes(ServiceContext& service);

}  // namespace quorvel::backend::pipelines
