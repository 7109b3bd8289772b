// Whether the engine or a download is busy: the engine queue test and the guard that keeps
// updates and synchronisations from running meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "backend/engine/folders.h"

namespace quorvel::backend::maintenance {

// The queue read's time limit.
inline constexpr std::chrono::milliseconds kQueueReadLimit{5000};

enum class QueueState { Idle, Busy, Unknown };

// GET /queue of the engine: Busy when `queue_running` or `queue_pending` holds anything, Idle
// when both are empty lists, Unknown when either is missing or the request fails.
QueueState comfy_queue_busy();

// The guard's rule in its order: downloads, a busy queue, an unknown queue unless the engine is
// stopped (`engine_state` is read only then). The refusal text, or nothing.
std::optional<std::string> queue_problem(int active_downloads, QueueState queue,
                                         const std::function<std::string()>& engine_state);

// Held by the engine version switch and the plugin synchronisation from their look at the other
// to their own claim (the switch's FolderRewrite, the synchronisation's running task): the look
// and the claim are one step, so of two started at the same moment one runs and the other is
// refused with the first one's busy message.
std::mutex& folder_work_claim();

// The guard on the live state: a running engine version switch, the download count, the engine
// queue and the engine state.
std::optional<std::string> update_queue_problem(const engine::EnginePlace& place);

}  // namespace quorvel::backend::maintenance
