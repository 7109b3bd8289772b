#include "backend/jobs/job_status.h"

#include <functional>

#include "backend/engine/comfy_errors.h"
#include "backend/engine/engine_client.h"
#include "backend/jobs/job_finish.h"
#include "backend/jobs/job_registry.h"
#include "backend/jobs/output_postprocess.h"
#include "backend/service_context.h"

namespace quorvel::backend::jobs {
namespace {

bool list_holds(const nlohmann::json& queue, const char* key, const std::string& job) {
  const auto list = queue.is_object() ? queue.find(key) : queue.end();
  if (!queue.is_object() || list == queue.end() || !list->is_array()) return false;
  for (const auto& item : *list) {
    if (item.is_array() && item.size() > 1 && item[1].is_string() && item[1] == job) return true;
  }
  return false;
}

bool has_message(const nlohmann::json& messages, const char* type) {
  for (const auto& m : messages) {
    if (m.is_array() && !m.empty() && m[0] == type) return true;
  }
  return false;
}

nlohmann::ordered_json read_status(const ServiceContext& service, const std::string& job) {
  JobRegistry& registry = *service.job_registry;
  auto client = engine::engine_client();
  nlohmann::json history;
  std::shared_ptr<const nlohmann::json> queue;
  try {
    history = client->history(job, kStatusEngineLimit);
  } catch (const std::exception& e) {
    throw JobStatusError(e.what());
  }
  const auto item_it = history.is_object() ? history.find(job) : history.end();
  if (history.is_object() && item_it != history.end() && item_it->is_object()) {
    const nlohmann::json& item = *item_it;
    const nlohmann::json status = item.value("status", nlohmann::json::object());
    const nlohmann::json messages =
        status.is_object() ? status.value("messages", nlohmann::json::array()) : nlohmann::json::array();
    if (messages.is_array() && has_message(messages, "execution_interrupted")) {
      registry.finish_progress(job, false, {{"stage", "cancelled"}});
      return {{"status", "cancelled"}};
    }
    if (status.is_object() && status.value("status_str", nlohmann::json()) == "error") {
      nlohmann::json data = nlohmann::json::object();
      if (messages.is_array()) {
        for (const auto& m : messages) {
          if (m.is_array() && m.size() > 1 && m[0] == "execution_error" && m[1].is_object()) data = m[1];
        }
      }
      registry.finish_progress(job, false);
      const auto text = data.find("exception_message");
      const auto node = data.find("node_type");
      return {{"status", "error"},
              {"error", translate_comfy_error(text != data.end() && text->is_string() ? text->get<std::string>() : "")},
              {"node", node != data.end() && node->is_string() ? node->get<std::string>() : ""}};
    }
    if (status.is_object() && status.value("completed", nlohmann::json()) == true) {
      registry.finish_progress(job, false);
      const std::optional<double> seconds = service.finished_jobs->finalize(job, item);
      nlohmann::ordered_json images = nlohmann::ordered_json::array();
      for (const auto& image : job_output_images(item)) {
        if (!image.is_object()) continue;
        images.push_back({{"url", image_url(image)},
                          {"filename", image.value("filename", nlohmann::json())},
                          {"duration_seconds", seconds ? nlohmann::json(*seconds) : nlohmann::json()}});
      }
      return {{"status", "success"}, {"images", images}};
    }
  }
  try {
    queue = service.status_reads->queue.run(
        "queue", [&] { return std::make_shared<const nlohmann::json>(client->queue(kStatusEngineLimit)); });
  } catch (const std::exception& e) {
    throw JobStatusError(e.what());
  }
  nlohmann::ordered_json reply = {{"status", "unknown"}};
  const auto progress = registry.public_progress(job);
  if (progress) {
    for (auto it = progress->begin(); it != progress->end(); ++it) reply[it.key()] = it.value();
  }
  if (queue_holds(*queue, job, true, false)) {
    reply["status"] = "running";
  } else if (queue_holds(*queue, job, false, true)) {
    reply["status"] = "queued";
  } else if (progress &&
             (progress->value("cancel_requested", false) == true || progress->value("stage", "") == "cancelled")) {
    reply["status"] = "cancelled";
  }
  return reply;
}

}  // namespace

bool queue_holds(const nlohmann::json& queue, const std::string& job, bool running, bool pending) {
  return (running && list_holds(queue, "queue_running", job)) || (pending && list_holds(queue, "queue_pending", job));
}

nlohmann::json queue_item(const nlohmann::json& queue, const std::string& job) {
  for (const char* key : {"queue_running", "queue_pending"}) {
    const auto list = queue.is_object() ? queue.find(key) : queue.end();
    if (!queue.is_object() || list == queue.end() || !list->is_array()) continue;
    for (const auto& item : *list) {
      if (item.is_array() && item.size() > 1 && item[1].is_string() && item[1] == job) return item;
    }
  }
  return nullptr;
}

nlohmann::ordered_json job_status(const ServiceContext& service, const std::string& job) {
  return service.status_reads->statuses.run(job, [&] { return read_status(service, job); });
}

std::string quote_plus(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string image_url(const nlohmann::json& image) {
  auto text = [&](const char* key, const char* fallback) {
    const auto it = image.find(key);
    if (it == image.end() || it->is_null()) return std::string(fallback);
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  return "/api/image?filename=" + quote_plus(text("filename", "")) + "&subfolder=" + quote_plus(text("subfolder", "")) +
         "&type=" + quote_plus(text("type", "output"));
}

}  // namespace quorvel::backend::jobs
