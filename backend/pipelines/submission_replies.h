// The replies of a creation submission: the success reply (`SubmitReply`) and the error
// mapping of each route family. Engine bodies go to the log; replies carry only the
// structured facts of node errors.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/http/message.h"
#include "backend/jobs/job_submission.h"

namespace quorvel::backend::pipelines {

// One family's messages (empty `refused` means the engine error reply of the job tracker).
struct SubmitFamily {
  std::string_view refused;       // the engine answered an HTTP error
  std::string_view unreachable;   // no connection, timeout, anything else
  std::string_view graph_check;   // node_errors
  bool refusal_with_graph = true; // the engine error reply may recognise the enhancement LoRA
};

inline constexpr SubmitFamily kTextToImage{"", "无法连接 ComfyUI，请确认它运行在 18888 端口", "工作流校验失败", true};

// {node, class_type, type, input} for every error of every node; no messages or tracebacks.
nlohmann::json node_error_facts(const nlohmann::json& node_errors);

// The reply of a submission that did not succeed; `graph` is the submitted graph.
Response submission_failure_reply(const jobs::JobSubmission& submission, const SubmitFamily& family,
                                  const nlohmann::json& graph);

// A failure before submission that is not a validation error (template, upload, ...).
Response unexpected_failure_reply(const SubmitFamily& family, std::string_view what);

// Writes one line about an engine refusal or failure to the service log.
void log_engine_failure(std::string_view route, std::string_view text);

}  // namespace quorvel::backend::pipelines
