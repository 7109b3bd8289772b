// Submitting a graph to the engine as a tracked job, content-addressed input uploads and the
// reply for a graph the engine refused. The creation routes call these.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/names.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::jobs {

using namespace std::chrono_literals;

// How long a submission waits for its watcher to connect before sending the graph.
inline constexpr auto kWatcherReadyLimit = 5000ms;
// Limit of the queue look-up after a submission that timed out, and of the clean-up calls.
inline constexpr auto kSubmitCheckLimit = 5000ms;
// The LoRA that the text-to-image enhancement adds as node 80.
inline constexpr std::string_view kEnhancementLora = "flux\\Flux2-Klein-9B-consistency-V2.safetensors";
inline constexpr std::string_view kInvalidUploadName = "ComfyUI 返回的上传图片路径无效";
inline constexpr std::string_view kPromptIdMismatch = "ComfyUI 返回的任务编号与提交的不一致，无法跟踪该任务";

// One job to submit.
struct JobRequest {
  nlohmann::json graph;                     // API-format graph
  std::string settings_key;                 // kCreateSettingsKey or kToolSettingsKey
  nlohmann::ordered_json settings;          // the settings record written into the output
  bool previews = false;                    // ask the engine for sampling previews
  std::string preview_node;                 // keep only this node's frames (empty: any sampler)
  std::string sampling_node;                // node whose progress drives the bar
  std::vector<std::string> sampling_nodes;  // several samplers chained into one bar
};

// What became of a submission.
struct JobSubmission {
  enum class Outcome {
    Submitted,    // queued; `job` is the id
    NodeErrors,   // the engine accepted the request but reported node errors; removed again
    Refused,      // the engine answered an HTTP error; see comfy_error_response
    Unreachable,  // no connection, or no answer and the job is not in the queue
    Failed,       // anything else (`error` says what when it is ours)
  };
  Outcome outcome = Outcome::Failed;
  std::string job;
  nlohmann::json node_errors;  // NodeErrors
  int engine_status = 0;       // Refused
  std::string engine_body;     // Refused
  std::string error;           // Failed: a Chinese message when known
  std::string details;         // technical text
};

// The `extra_data` of a submission: the settings record (its key order kept) and, with
// previews, the preview method.
nlohmann::ordered_json extra_data_for(const JobRequest& request);
// The registry fields of a new job.
nlohmann::json registry_fields_for(const JobRequest& request);

// The graph with the model file names of its loader inputs written with `separator` between
// folders: templates and builders write "flux\\vae.safetensors", and the engine accepts only the
// names it lists, which use its platform's separator.
nlohmann::json with_model_separator(nlohmann::json graph, char separator);

// Registers the job in the service's registry, starts its watcher, waits for it (at most kWatcherReadyLimit), sends the
// graph with the job id as prompt id and checks the answer. The entry is removed on every
// failure.
JobSubmission submit_job(const ServiceContext& service, const JobRequest& request);

// Upload names (quorvel_<32 hex of SHA-256>.<ext>) and their check live in core/names.h.
using core::is_content_upload_name;
using core::upload_name;

// Uploads input bytes under their upload name (multipart, type input, overwrite); answers the
// name the engine reports. Throws ValidationError(kInvalidUploadName) for an answer without such
// a name or with a subfolder, EngineError when the engine cannot be reached.
std::string upload_comfy_input(std::string_view bytes, std::string_view extension);

// The reply ({error[, details]}) for an engine HTTP error on POST /prompt; `graph` (when
// given) lets the enhancement LoRA case be recognised.
nlohmann::ordered_json comfy_error_response(std::string_view body, const nlohmann::json* graph = nullptr);

}  // namespace quorvel::backend::jobs
