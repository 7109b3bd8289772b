// The per-job watcher: follows the engine's WebSocket on its own thread, turns events into
// registry updates and preview frames, reconnects a few times when the socket drops.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "backend/engine/engine_client.h"
#include "backend/jobs/job_finish.h"
#include "backend/jobs/job_registry.h"

namespace quorvel::backend::jobs {

using namespace std::chrono_literals;

inline constexpr auto kSocketConnectLimit = 5000ms;
// The receive loop wakes at least this often to notice the stop event.
inline constexpr auto kSocketWake = 2000ms;
// After this the job is followed only through status reads.
inline constexpr std::chrono::seconds kWatchLimit{3600};
inline constexpr int kMaxReconnects = 5;
inline constexpr auto kReconnectPause = 500ms;
// Limit of the history and queue checks between reconnects.
inline constexpr auto kReconnectCheckLimit = 5000ms;

// Follows the job in `registry` until it ends, is stopped, or cannot be followed; sets
// `ready` once the socket connected or the watcher gave up. A success starts the finished-job
// thread of `finished`. `opened`, when given, is a socket already open under `client_id`,
// used before any is opened.
void watch_progress(JobRegistry& registry, const std::shared_ptr<FinishedJobs>& finished, const std::string& job,
                    const std::string& client_id, const EventHandle& ready,
                    std::unique_ptr<engine::EngineSocket> opened = nullptr);

// Runs watch_progress on its own thread, which holds both objects and is counted by the
// registry (JobRegistry::running_watchers), and answers its ready event; with a socket
// already open the job counts as connected, and the event is set, before this returns.
EventHandle start_watcher(std::shared_ptr<JobRegistry> registry, std::shared_ptr<FinishedJobs> finished,
                          const std::string& job, const std::string& client_id,
                          std::unique_ptr<engine::EngineSocket> opened = nullptr);

}  // namespace quorvel::backend::jobs
