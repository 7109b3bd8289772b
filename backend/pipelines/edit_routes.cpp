#include "backend/pipelines/edit_routes.h"

#include <filesystem>
#include <functional>

#include "backend/engine/engine_client.h"
#include "backend/http/route_table.h"
#include "backend/jobs/job_submission.h"
#include "backend/pipelines/expand_request.h"
#include "backend/pipelines/image_prep.h"
#include "backend/pipelines/mask_request.h"
#include "backend/pipelines/request_values.h"
#include "backend/workflows/template_nodes.h"
#include "backend/pipelines/tool_submission.h"
#include "backend/safe_message.h"
#include "backend/service_context.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;

// The prepared image uploaded and let go; answers the engine's name for it.
std::string upload_image(NormalizedImage& image) {
  std::string name = upload_tool_image(image);
  std::string().swap(image.bytes);
  return name;
}

// The shared reply of a submission: its settings and the URL of the uploaded main image.
ToolReply submit_edit_job(const ServiceContext& service, jobs::JobRequest job, const EditFamily& family, const std::string& source_name) {
  nlohmann::ordered_json extra;
  extra["source_url"] = source_url(source_name);
  return submit_tool_job(service, std::move(job), family.submit, extra);
}

// Runs one request's work: an unreadable file and an engine refusal of an upload get the
// family's own replies, everything else the shared mapping of the tool routes.
std::optional<Response> run_edit_route(Request& request, const EditFamily& family,
                                       const std::function<ToolReply(json&)>& work) {
  return answer_tool(request, [&](json body) {
    return run_tool_work(family.submit, kDefaultSafeFallback, [&]() -> ToolReply {
      try {
        return work(body);
      } catch (const std::filesystem::filesystem_error& e) {
        log_engine_failure("file", e.what());
        return tool_error(400, family.file_error);
      } catch (const engine::EngineError& e) {
        if (e.kind != engine::EngineError::Kind::Status) throw;
        // The engine's own words go to the log only.
        log_engine_failure("upload", std::string(e.what()) + ": " + e.body);
        return tool_error(502, family.submit.refused);
      }
    });
  });
}

std::optional<Response> handle_expand(Request& request, const ServiceContext& service) {
  return run_edit_route(request, kOutpaintFamily, [&](json& body) {
    ExpandRequest parsed = parse_expand_request(std::move(body));
    const std::string source_name = upload_image(parsed.image);
    const std::uint64_t seed = random_seed();
    jobs::JobRequest job;
    job.graph = build_expand_graph(load_workflow(service.site, nodes::outpaint::kFile.stem), parsed, source_name, seed);
    job.settings = expand_record(parsed, seed);
    return submit_edit_job(service, std::move(job), kOutpaintFamily, source_name);
  });
}

std::optional<Response> masked_edit(MaskedEdit mode, Request& request, const ServiceContext& service) {
  return run_edit_route(request, kMaskedEditFamily, [&](json& body) {
    MaskedEditRequest parsed = parse_masked_edit_request(mode, std::move(body));
    const std::string source_name = upload_image(parsed.image);
    // The mask goes up as checked: never colour-corrected.
    const std::string mask_name = parsed.mask ? jobs::upload_comfy_input(parsed.mask->png, "png") : std::string();
    const std::uint64_t seed = random_seed();
    MaskedEditGraph built = build_masked_edit_graph(parsed, load_workflow(service.site, masked_edit_template(parsed)),
                                                    source_name, mask_name, seed, vram_profile());
    jobs::JobRequest job;
    job.graph = std::move(built.graph);
    job.settings = std::move(built.settings);
    job.previews = built.previews;
    job.preview_node = built.preview_node;
    return submit_edit_job(service, std::move(job), kMaskedEditFamily, source_name);
  });
}

template <MaskedEdit mode>
std::optional<Response> handle_masked_edit(Request& request, const ServiceContext& service) {
  return masked_edit(mode, request, service);
}

const RouteDecl kEditRoutes[] = {
    {"POST /api/expand", Guard::Json, kExpandBodyLimit, Errors::Own, handle_expand, false, false, kExpandDataUrls,
     Places::Images},
    {"POST /api/remove", Guard::Json, kMaskedEditBodyLimit, Errors::Own, handle_masked_edit<MaskedEdit::Remove>, false,
     false, kMaskedEditDataUrls, Places::Images},
    {"POST /api/edit", Guard::Json, kMaskedEditBodyLimit, Errors::Own, handle_masked_edit<MaskedEdit::Edit>, false,
     false, kMaskedEditDataUrls, Places::Images},
    {"POST /api/repaint", Guard::Json, kMaskedEditBodyLimit, Errors::Own, handle_masked_edit<MaskedEdit::Repaint>,
     false, false, kMaskedEditDataUrls, Places::Images},
};

}  // namespace

void register_edit_routes(ServiceContext& service) { service.add_routes(kEditRoutes); }

}  // namespace quorvel::backend::pipelines
