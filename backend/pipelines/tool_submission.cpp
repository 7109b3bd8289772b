#include "backend/pipelines/tool_submission.h"

#include "backend/engine/engine_client.h"
#include "backend/errors.h"
#include "backend/http/reply.h"
#include "backend/jobs/job_registry.h"

namespace quorvel::backend::pipelines {

bool is_engine_upload_name(std::string_view name) {
  constexpr std::string_view kHead = "quorvel_";
  if (name.size() < kHead.size() + 32 + 4) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < kHead.size(); ++i) {
    if (lower(name[i]) != kHead[i]) return false;
  }
  for (std::size_t i = kHead.size(); i < kHead.size() + 32; ++i) {
    const char c = lower(name[i]);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string extension(name.substr(kHead.size() + 32));
  for (char& c : extension) c = lower(c);
  return extension == ".png" || extension == ".jpg" || extension == ".webp";
}

std::string upload_tool_image(const NormalizedImage& image) {
  const nlohmann::json reply =
      engine::engine_client()->upload_image(image.bytes, jobs::upload_name(image.bytes, image.extension));
  const auto invalid = [] { return ValidationError(std::string(jobs::kInvalidUploadName)); };
  if (!reply.is_object()) throw invalid();
  const auto name = reply.find("name");
  if (name == reply.end() || !name->is_string() || !is_engine_upload_name(name->get_ref<const std::string&>())) {
    throw invalid();
  }
  // A loader reads from the input folder itself: a name inside a subfolder is not ours.
  const auto subfolder = reply.find("subfolder");
  if (subfolder != reply.end() && !subfolder->is_null() &&
      !(subfolder->is_string() && subfolder->get_ref<const std::string&>().empty())) {
    throw invalid();
  }
  return name->get<std::string>();
}

std::string source_url(std::string_view upload_name) {
  return "/api/source?filename=" + engine::url_encode(upload_name);
}

void release_body(Request& request) { std::string().swap(request.body); }

ToolReply tool_reply(const Response& response) {
  ToolReply out;
  out.status = response.status;
  out.body = nlohmann::ordered_json::parse(response.body, nullptr, false);
  if (out.body.is_discarded()) out.body = {{"error", "操作失败"}};
  return out;
}

ToolReply tool_error(int status, std::string_view message) {
  ToolReply out;
  out.status = status;
  out.body["error"] = message;
  return out;
}

ToolReply tool_failure(const SubmitFamily& family, const std::exception& error) {
  if (dynamic_cast<const engine::EngineError*>(&error)) return tool_reply(unexpected_failure_reply(family, error.what()));
  log_engine_failure("tool", error.what());
  return tool_error(502, family.unreachable);
}

ToolReply submit_tool_job(jobs::JobRequest job, const SubmitFamily& family, const nlohmann::ordered_json& extra) {
  job.settings_key = jobs::kToolSettingsKey;
  const jobs::JobSubmission submission = jobs::submit_job(job);
  if (submission.outcome != jobs::JobSubmission::Outcome::Submitted) {
    return tool_reply(submission_failure_reply(submission, family, job.graph));
  }
  ToolReply out;
  out.body["prompt_id"] = submission.job;
  out.body["tool_settings"] = job.settings;
  for (auto it = extra.begin(); it != extra.end(); ++it) out.body[it.key()] = it.value();
  return out;
}

}  // namespace quorvel::backend::pipelines
