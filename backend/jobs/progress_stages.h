// Turning the engine's WebSocket events of one job into stages, progress values and the
// "a preview frame may follow" flag. Pure: the watcher feeds it messages and applies the
// fields it answers to the registry.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/jobs/job_registry.h"

namespace quorvel::backend::jobs {

// Node ids of the workflow templates and graph builders, by what they do.
bool is_default_sampler(std::string_view node);
bool is_upscaling_node(std::string_view node);
bool is_refining_node(std::string_view node);
bool is_finishing_node(std::string_view node);
// The output nodes in the order their images are preferred.
const std::vector<std::string_view>& output_priority();

// How a job ended according to its socket.
enum class JobEvent { None, Success, Interrupted, Error };

struct FollowResult {
  std::optional<nlohmann::json> fields;  // to merge into the entry
  JobEvent event = JobEvent::None;
};

// The per-job state of the watcher: samplers seen, last value per node, the indeterminate
// (refining) flag and whether the next binary message is this job's preview.
class ProgressFollower {
 public:
  explicit ProgressFollower(std::string job) : job_(std::move(job)) {}

  // One text message (the JSON object with `type` and `data`); `view` is the entry's
  // sampler setting read just before.
  FollowResult on_text(const nlohmann::json& message, const SamplerView& view);
  // A binary message arrived: answers whether it should be stored, and clears the flag.
  bool take_frame_expected();
  // A new connection: no frame is expected yet.
  void reset_connection() { frame_expected_ = false; }

 private:
  std::string job_;
  std::vector<std::string> seen_;
  std::map<std::string, double> last_value_;
  bool indeterminate_ = false;
  bool frame_expected_ = false;
};

// A node id of a message as text ("" for null or absent).
std::string node_text(const nlohmann::json& value);

}  // namespace quorvel::backend::jobs
