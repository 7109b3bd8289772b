// What the image tool routes share after their own checks: uploading a prepared image under a
// verified engine name, the URL the page reads it back from, and submitting the job with the
// reply every tool route answers ({prompt_id, tool_settings, ...}).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/jobs/job_submission.h"
#include "backend/pipelines/image_prep.h"
#include "backend/pipelines/submission_replies.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::pipelines {

// A route's answer as a value, so a handler body can run without an HTTP request.
struct ToolReply {
  int status = 200;
  nlohmann::ordered_json body;
};

// Uploads the colour-normalised bytes with jobs::upload_comfy_input (the engine's answer is
// checked there).
std::string upload_tool_image(const NormalizedImage& image);

// `/api/source?filename=<name>`.
std::string source_url(std::string_view upload_name);

// Submits the job as one of the service's jobs; on success the reply is `prompt_id`, `tool_settings` (the job's settings
// record) and then `extra` in its order; otherwise the family's failure reply.
ToolReply submit_tool_job(const ServiceContext& service, jobs::JobRequest job, const SubmitFamily& family,
                          const nlohmann::ordered_json& extra);

// The reply to a failure that is neither a check nor the engine's answer to the graph: an
// engine connection failure keeps its text as details; anything else (which may name files)
// goes to the log only.
ToolReply tool_failure(const SubmitFamily& family, const std::exception& error);

// Frees the raw body of a request whose JSON has been parsed: image routes hold tens of MB.
void release_body(Request& request);

// Runs a tool route's work and turns what it throws into its reply: a check's own message, a
// malformed body's `broken_body`, anything else through tool_failure.
ToolReply run_tool_work(const SubmitFamily& family, std::string_view broken_body,
                        const std::function<ToolReply()>& work);

// The HTTP answer of a reply.
Response tool_response(const ToolReply& reply);

// A tool route's handler body: frees the raw body, hands the parsed JSON to `submit` and
// answers its reply.
template <class Submit>
std::optional<Response> answer_tool(Request& request, Submit&& submit) {
  release_body(request);
  return tool_response(submit(std::move(request.json)));
}

// A failure reply as a value.
ToolReply tool_reply(const Response& response);
// {error} with the status.
ToolReply tool_error(int status, std::string_view message);

}  // namespace quorvel::backend::pipelines
