#include "backend/pipelines/edit_routes.h"

#include <filesystem>
#include <functional>

#include "backend/engine/engine_client.h"
#include "backend/errors.h"
#include "backend/http/reply.h"
#include "backend/http/route_table.h"
#include "backend/jobs/job_registry.h"
#include "backend/jobs/job_status.h"
#include "backend/jobs/job_submission.h"
#include "backend/pipelines/expand_request.h"
#include "backend/pipelines/image_prep.h"
#include "backend/pipelines/mask_request.h"
#include "backend/pipelines/request_values.h"
#include "backend/pipelines/template_nodes.h"
#include "backend/safe_message.h"
#include "backend/service_context.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;

// One tool job ready to submit.
struct ToolJob {
  json graph;
  Record settings;
  bool previews = false;
  std::string preview_node;
  std::string source_name;  // the uploaded main image
};

// The image colour-normalised and uploaded; answers the engine's name for it.
std::string upload_image(std::string bytes, std::string_view extension) {
  NormalizedImage image;
  {
    DecodeSlot slot;
    image = normalize_image_srgb(std::move(bytes), extension);
  }
  return jobs::upload_comfy_input(image.bytes, image.extension);
}

Response submit_tool_job(ToolJob tool, const EditFamily& family) {
  jobs::JobRequest job;
  job.graph = std::move(tool.graph);
  job.settings_key = jobs::kToolSettingsKey;
  job.settings = tool.settings;
  job.previews = tool.previews;
  job.preview_node = tool.preview_node;
  const jobs::JobSubmission submission = jobs::submit_job(job);
  if (submission.outcome != jobs::JobSubmission::Outcome::Submitted) {
    return submission_failure_reply(submission, family.submit, job.graph);
  }
  nlohmann::ordered_json reply;
  reply["prompt_id"] = submission.job;
  reply["tool_settings"] = std::move(tool.settings);
  reply["source_url"] = "/api/source?filename=" + jobs::quote_plus(tool.source_name);
  return ordered_result(200, reply);
}

// Runs one request's work and turns its failures into the family's replies.
Response run_tool_route(const EditFamily& family, const std::function<Response()>& work) {
  try {
    return work();
  } catch (const ValidationError& e) {
    return json_error(400, safe_chinese_error(e));
  } catch (const json::exception&) {
    return json_error(400, kDefaultSafeFallback);
  } catch (const std::logic_error&) {
    // Lookups and conversions of a malformed body (at(), stoi).
    return json_error(400, kDefaultSafeFallback);
  } catch (const std::filesystem::filesystem_error& e) {
    log_engine_failure("file", e.what());
    return json_error(400, family.file_error);
  } catch (const engine::EngineError& e) {
    // The engine's own words go to the log only.
    if (e.kind == engine::EngineError::Kind::Status) {
      log_engine_failure("upload", std::string(e.what()) + ": " + e.body);
      return json_error(502, family.submit.refused);
    }
    // Connection and time-out texts are the system's own; they may be shown.
    return unexpected_failure_reply(family.submit, e.what());
  } catch (const std::exception& e) {
    // Our own failures (a template that cannot be read, ...) may name paths: log only.
    log_engine_failure("edit", e.what());
    return json_error(502, family.submit.unreachable);
  }
}

std::optional<Response> handle_expand(Request& request, const ServiceContext& service) {
  return run_tool_route(kOutpaintFamily, [&] {
    ExpandRequest parsed = parse_expand_request(request.json);
    const std::string extension = parsed.info.extension;
    ToolJob tool;
    tool.source_name = upload_image(std::move(parsed.image), extension);
    const std::uint64_t seed = random_seed();
    tool.graph = build_expand_graph(load_workflow(service.site, nodes::outpaint::kFile.stem), parsed,
                                    tool.source_name, seed);
    tool.settings = expand_record(parsed, seed);
    return submit_tool_job(std::move(tool), kOutpaintFamily);
  });
}

Response masked_edit(MaskedEdit mode, Request& request, const ServiceContext& service) {
  return run_tool_route(kMaskedEditFamily, [&] {
    MaskedEditRequest parsed = parse_masked_edit_request(mode, request.json);
    const std::string extension = parsed.info.extension;
    ToolJob tool;
    tool.source_name = upload_image(std::move(parsed.image), extension);
    // The mask goes up as checked: never colour-corrected.
    const std::string mask_name = parsed.mask ? jobs::upload_comfy_input(parsed.mask->png, "png") : std::string();
    const std::uint64_t seed = random_seed();
    MaskedEditGraph built = build_masked_edit_graph(parsed, load_workflow(service.site, masked_edit_template(parsed)),
                                                    tool.source_name, mask_name, seed, vram_profile());
    tool.graph = std::move(built.graph);
    tool.settings = std::move(built.settings);
    tool.previews = built.previews;
    tool.preview_node = built.preview_node;
    return submit_tool_job(std::move(tool), kMaskedEditFamily);
  });
}

template <MaskedEdit mode>
std::optional<Response> handle_masked_edit(Request& request, const ServiceContext& service) {
  return masked_edit(mode, request, service);
}

const RouteDecl kRoutes[] = {
    {"POST /api/expand", Guard::Json, kExpandBodyLimit, Errors::Own, handle_expand},
    {"POST /api/remove", Guard::Json, kMaskedEditBodyLimit, Errors::Own, handle_masked_edit<MaskedEdit::Remove>},
    {"POST /api/edit", Guard::Json, kMaskedEditBodyLimit, Errors::Own, handle_masked_edit<MaskedEdit::Edit>},
    {"POST /api/repaint", Guard::Json, kMaskedEditBodyLimit, Errors::Own, handle_masked_edit<MaskedEdit::Repaint>},
};

}  // namespace

void register_edit_routes(ServiceContext& service) { service.add_routes(kRoutes); }

}  // namespace quorvel::backend::pipelines
