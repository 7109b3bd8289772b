// The job registry (progress entries, stop events, preview frames) and the values it is built on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/names.h"

namespace quorvel::backend::jobs {

using namespace std::chrono_literals;

// More entries than this are never kept; the oldest goes first.
inline constexpr std::size_t kRegistryCap = 400;
// Stale entries (ended, or older than kStaleAge) are pruned while more than this many exist.
inline constexpr std::size_t kRegistryKeep = 120;
inline constexpr std::chrono::seconds kStaleAge{7200};
// A preview frame: 8 header bytes plus the image, at most 1 MiB in all.
inline constexpr std::size_t kPreviewFrameLimit = 1'048'576;
// At most one stored frame per this interval.
inline constexpr auto kPreviewInterval = 500ms;

// Settings records the engine writes into the output image; a queue item carrying one of
// them is ours.
inline constexpr const char* kCreateSettingsKey = "quorvel_create_settings";
inline constexpr const char* kToolSettingsKey = "quorvel_tool_settings";

// A one-shot signal: set once, waited on by a watcher.
class Event {
 public:
  void set();
  bool is_set() const;
  // True when set within `limit`.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};
using EventHandle = std::shared_ptr<Event>;

// The newest preview frame of a job.
struct PreviewFrame {
  std::chrono::steady_clock::time_point stored;
  std::string media_type;  // image/jpeg or image/png
  std::string bytes;
};

// What the watcher needs to know about the samplers of a job.
struct SamplerView {
  std::string sampling_node;              // empty when not set
  std::vector<std::string> sampler_list;  // sampling_nodes, else [sampling_node], else empty
  std::string preview_node;               // empty when not set
};

// The in-memory job registry of one service: one progress entry per engine job, guarded by one
// lock that is held only to copy or change an entry, never across I/O or a wait. The service
// makes one (`ServiceContext::job_registry`); watcher threads hold it by shared_ptr.
class JobRegistry {
 public:
  JobRegistry();
  ~JobRegistry();
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Creates the entry (stage "queued", not connected) after pruning, merges `fields` (the key
  // "_preview_node" is kept privately) and answers its stop event.
  EventHandle register_progress(const std::string& job, const nlohmann::json& fields = nlohmann::json::object());
  // Merges fields into an existing entry; nothing when the job is unknown.
  void update_progress(const std::string& job, const nlohmann::json& fields);
  // Drops the preview; with `remove` deletes the entry, else merges `fields` and marks it
  // ended. The stop event is set in both cases.
  void finish_progress(const std::string& job, bool remove, const nlohmann::json& fields = nlohmann::json::object());
  // Drops the preview frame and `preview_version` (the watcher left).
  void drop_preview(const std::string& job);

  bool has_job(const std::string& job) const;
  // Public keys of the entry ("stage", "connected", "value", ...), or nothing.
  std::optional<nlohmann::ordered_json> public_progress(const std::string& job) const;
  std::optional<SamplerView> sampler_view(const std::string& job) const;
  EventHandle stop_event(const std::string& job) const;
  std::optional<PreviewFrame> newest_preview(const std::string& job) const;

  // Checks a binary WebSocket message as a preview frame (size, format, magic bytes) and
  // stores it when the entry exists, takes previews, has not ended and the last stored frame
  // is at least kPreviewInterval old. True when stored.
  bool store_sampling_frame(const std::string& job, std::string_view message);

  std::size_t job_count() const;
  // True when a registered job has not ended (the asset library waits for none).
  bool any_job_active() const;
  // Empties the registry, setting every stop event (their watchers end).
  void clear();

  // Watcher threads of this registry still running (tests and benchmarks wait for none).
  int running_watchers() const { return watchers_.load(); }
  void watcher_started() { ++watchers_; }
  void watcher_ended() { --watchers_; }

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::atomic<int> watchers_{0};
};

// The media type of a valid preview frame, or nothing.
std::optional<std::string> preview_media_type(std::string_view message);

using core::new_uuid;
// True for 36 characters of [a-f0-9-].
bool is_job_id_text(std::string_view text);

}  // namespace quorvel::backend::jobs
