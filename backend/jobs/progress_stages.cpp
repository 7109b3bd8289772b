#include "backend/jobs/progress_stages.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "backend/workflows/template_nodes.h"

namespace quorvel::backend::jobs {
namespace {

using namespace nodes::stage_nodes;

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view node) {
  return std::find(set.begin(), set.end(), node) != set.end();
}

bool contains(const std::vector<std::string>& list, std::string_view node) {
  return std::find(list.begin(), list.end(), node) != list.end();
}

nlohmann::json stage(const char* name) { return {{"stage", name}}; }

nlohmann::json stage_without_values(const char* name) {
  return {{"stage", name}, {"value", nullptr}, {"maximum", nullptr}};
}

}  // namespace

bool is_default_sampler(std::string_view node) { return in(kDefaultSamplers, node); }
bool is_upscaling_node(std::string_view node) { return in(kUpscaling, node); }
bool is_refining_node(std::string_view node) { return in(kRefining, node); }
bool is_finishing_node(std::string_view node) { return in(kFinishing, node); }

const std::vector<std::string_view>& output_priority() {
  static const std::vector<std::string_view> order(nodes::kOutputPriority.begin(),
                                                   nodes::kOutputPriority.end());
  return order;
}

std::string node_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number()) return value.dump();
  return "";
}

bool ProgressFollower::take_frame_expected() {
  const bool expected = frame_expected_;
  frame_expected_ = false;
  return expected;
}

FollowResult ProgressFollower::on_text(const nlohmann::json& message, const SamplerView& view) {
  FollowResult out;
  if (!message.is_object()) return out;
  const auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) return out;
  const std::string type = *type_it;
  const auto data_it = message.find("data");
  const nlohmann::json data = data_it != message.end() && data_it->is_object() ? *data_it : nlohmann::json::object();
  const auto prompt_it = data.find("prompt_id");
  const bool ours = prompt_it != data.end() && prompt_it->is_string() && *prompt_it == job_;
  if (type == "executing" || type == "progress" || type == "execution_start") {
    frame_expected_ = type == "progress" && ours;
  }
  // Messages of other prompts (and of none, like status broadcasts) say nothing about this job.
  if (!ours) return out;

  const std::string node = node_text(data.contains("node") ? data["node"] : nlohmann::json());
  if (frame_expected_ && !view.preview_node.empty()) frame_expected_ = node == view.preview_node;
  const std::vector<std::string>& samplers = view.sampler_list;
  const bool is_sampler = !node.empty() && (contains(samplers, node) || (samplers.empty() && is_default_sampler(node)));

  if (type == "execution_start") {
    out.fields = stage("preparing");
  } else if (type == "executing") {
    if (node.empty()) return out;
    if (is_sampler) {
      if (contains(samplers, node) && !contains(seen_, node)) seen_.push_back(node);
      out.fields = stage(indeterminate_ ? "refining" : "sampling");
    } else if (is_upscaling_node(node) || (node == kPhotographyTiles && contains(samplers, "13") && contains(samplers, "14"))) {
      out.fields = stage_without_values("upscaling");
    } else if (node == kUpscaleResult) {
      const bool finishing = !view.sampling_node.empty() && !contains(samplers, "616") && !contains(samplers, "612");
      out.fields = stage_without_values(finishing ? "finishing" : "upscaling");
    } else if (is_refining_node(node)) {
      out.fields = stage_without_values("refining");
    } else if (node == kPreparing) {
      out.fields = stage("preparing");
    } else if (node == kRecognizing) {
      out.fields = stage_without_values("recognizing");
    } else if (is_finishing_node(node)) {
      out.fields = stage_without_values("finishing");
    }
  } else if (type == "progress") {
    const auto value_it = data.find("value");
    const auto max_it = data.find("max");
    if (!is_sampler || value_it == data.end() || max_it == data.end() || !value_it->is_number() ||
        !max_it->is_number()) {
      return out;
    }
    const double value = *value_it;
    const double max = *max_it;
    if (!(max > 0) || !std::isfinite(value) || !std::isfinite(max)) return out;
    auto last = last_value_.find(node);
    // A sampler that starts over is a later pass of a multi-pass graph: no honest bar any more.
    if (last != last_value_.end() && last->second > value) indeterminate_ = true;
    last_value_[node] = value;
    if (indeterminate_) {
      out.fields = stage_without_values("refining");
      return out;
    }
    nlohmann::json shown_value = *value_it;
    nlohmann::json shown_max = *max_it;
    if (contains(samplers, node) && samplers.size() > 1) {
      if (!contains(seen_, node)) seen_.push_back(node);
      const double chained = static_cast<double>(seen_.size() - 1) * max + value;
      const double total = max * static_cast<double>(samplers.size());
      shown_value = value_it->is_number_integer() && max_it->is_number_integer()
                        ? nlohmann::json(static_cast<long long>(chained))
                        : nlohmann::json(chained);
      shown_max = max_it->is_number_integer() ? nlohmann::json(static_cast<long long>(total)) : nlohmann::json(total);
    }
    out.fields = {{"stage", "sampling"}, {"value", shown_value}, {"maximum", shown_max}};
  } else if (type == "execution_success") {
    out.event = JobEvent::Success;
  } else if (type == "execution_interrupted") {
    out.event = JobEvent::Interrupted;
  } else if (type == "execution_error") {
    out.event = JobEvent::Error;
  }
  return out;
}

}  // namespace quorvel::backend::jobs
