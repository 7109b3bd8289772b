// The job status that every page polls: the engine's history first, then its queue, merged
// with the registry's progress. Reads of the same job at the same moment share one engine
// round trip, and each engine call has a short limit so a hung engine cannot hold a page.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/shared_calls.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::jobs {

using namespace std::chrono_literals;

// Limit of each engine call of a status read (two calls stay under the page's 8 s abort).
inline constexpr auto kStatusEngineLimit = 3000ms;

inline constexpr std::string_view kStatusReadFailed = "无法读取生成状态";

// The engine could not be asked.
struct JobStatusError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The shared engine reads of one service's status replies (`ServiceContext::status_reads`):
// reads of the same job at the same moment share one round trip, and reads of all jobs share
// one queue call in flight, its answer shared by every reader without a copy. Nothing is locked
// while a call runs.
struct StatusReads {
  SharedCalls<nlohmann::ordered_json> statuses;                 // by job
  SharedCalls<std::shared_ptr<const nlohmann::json>> queue;    // one key
};

// The status reply of a job ("success", "error", "cancelled", "running", "queued", "unknown")
// through the service's registry, status reads and finisher. Throws JobStatusError.
nlohmann::ordered_json job_status(const ServiceContext& service, const std::string& job);

// Form encoding of one value: letters, digits and "_.-~" stay, space becomes "+", the rest %XX.
std::string quote_plus(std::string_view text);

// "/api/image?filename=...&subfolder=...&type=..." for an engine image reference.
std::string image_url(const nlohmann::json& image);

// True when the queue lists the job as running (or pending, with `pending`).
bool queue_holds(const nlohmann::json& queue, const std::string& job, bool running, bool pending);
// The queue item of the job, or null.
nlohmann::json queue_item(const nlohmann::json& queue, const std::string& job);

}  // namespace quorvel::backend::jobs
