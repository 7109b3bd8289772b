#include "backend/maintenance/busy_guard.h"

#include "backend/engine/engine_client.h"
#include "backend/engine/runtime.h"
#include "backend/engine/settings.h"
#include "backend/models/model_downloads.h"

namespace quorvel::backend::maintenance {

std::mutex& folder_work_claim() {
  static std::mutex claim;
  return claim;
}

QueueState comfy_queue_busy() {
  try {
    const nlohmann::json queue = engine::engine_client()->queue(kQueueReadLimit);
    if (!queue.is_object()) return QueueState::Unknown;
    const auto running = queue.find("queue_running");
    const auto pending = queue.find("queue_pending");
    if (running == queue.end() || pending == queue.end() || !running->is_array() || !pending->is_array()) {
      return QueueState::Unknown;
    }
    return running->empty() && pending->empty() ? QueueState::Idle : QueueState::Busy;
  } catch (const std::exception&) {
    return QueueState::Unknown;
  }
}

std::optional<std::string> queue_problem(int active_downloads, QueueState queue,
                                         const std::function<std::string()>& engine_state) {
  if (active_downloads > 0) return "当前有模型正在下载，请等待下载完成后再更新";
  if (queue == QueueState::Busy) return "正在生成图片或有任务排队，请等待任务完成后再更新";
  if (queue == QueueState::Unknown && engine_state() != "stopped") return "无法确认任务队列，暂不能更新";
  return std::nullopt;
}

std::optional<std::string> update_queue_problem(const engine::EnginePlace& place) {
  if (auto switching = engine::folder_rewrite_refusal()) return switching;
  return queue_problem(models::active_count(), comfy_queue_busy(), [&] {
    try {
      return engine::status(engine::read_settings(), place).state;
    } catch (const std::exception&) {
      return std::string("failed");  // an unreadable state is not "stopped"
    }
  });
}

}  // namespace quorvel::backend::maintenance
