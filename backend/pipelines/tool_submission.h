// What the image tool routes share after their own checks: uploading a prepared image under a
// verified engine name, the URL the page reads it back from, and submitting the job with the
// reply every tool route answers ({prompt_id, tool_settings, ...}).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/jobs/job_submission.h"
#include "backend/pipelines/image_prep.h"
#include "backend/pipelines/submission_replies.h"

namespace quorvel::backend::pipelines {

// A route's answer as a value, so a handler body can run without an HTTP request.
struct ToolReply {
  int status = 200;
  nlohmann::ordered_json body;
};

// An engine-reported upload name we accept: `quorvel_<32 hex>.<png|jpg|webp>` (any letter
// case), no folder. Anything else could point a loader at a file we did not send.
bool is_engine_upload_name(std::string_view name);

// Uploads the bytes under their content name (multipart, type input, overwrite); throws
// ValidationError(kInvalidUploadName) when the engine reports a subfolder or a name of another
// shape, EngineError when it cannot be reached.
std::string upload_tool_image(const NormalizedImage& image);

// `/api/source?filename=<name>`.
std::string source_url(std::string_view upload_name);

// Submits the job; on success the reply is `prompt_id`, `tool_settings` (the job's settings
// record) and then `extra` in its order; otherwise the family's failure reply.
ToolReply submit_tool_job(jobs::JobRequest job, const SubmitFamily& family, const nlohmann::ordered_json& extra);

// The reply to a failure that is neither a check nor the engine's answer to the graph: an
// engine connection failure keeps its text as details; anything else (which may name files)
// goes to the log only.
ToolReply tool_failure(const SubmitFamily& family, const std::exception& error);

// Frees the raw body of a request whose JSON has been parsed: image routes hold tens of MB.
void release_body(Request& request);

// A failure reply as a value.
ToolReply tool_reply(const Response& response);
// {error} with the status.
ToolReply tool_error(int status, std::string_view message);

}  // namespace quorvel::backend::pipelines
