// Model downloads: a task table and one worker thread that downloads one model at a time from
// the manifest's sources, resumable across restarts (a part file beside the target, and for
// ranged downloads a meta file of four segments), checked by size and SHA-256 before a
// no-replace rename puts it in place.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/models/model_inventory.h"
#include "backend/models/model_sources.h"

namespace quorvel::backend::models {

inline constexpr std::uint64_t kReadBlock = 1'048'576;
inline constexpr std::uint64_t kHashBlock = 8 * 1'048'576;
inline constexpr std::uint64_t kRangeMinSize = 33'554'432;
inline constexpr int kSegments = 4;
inline constexpr std::uint64_t kSpareSpace = 268'435'456;
inline constexpr std::size_t kMaxStartNames = 100;
inline constexpr std::uint64_t kCompanionMaxBytes = 32 * 1'048'576;
inline constexpr std::size_t kErrorMaxChars = 300;
inline constexpr std::chrono::milliseconds kMetaSaveEvery{1'500};
inline constexpr std::chrono::milliseconds kSpeedWindow{800};

// One range of a ranged download; `current` is the next byte to fetch.
struct Segment {
  std::uint64_t start = 0, end = 0, current = 0;
  bool done() const { return current > end; }
  bool operator==(const Segment&) const = default;
};
// `size` split into `count` ranges of size ÷ count, the last ending at size − 1.
std::vector<Segment> split_segments(std::uint64_t size, int count = kSegments);
// The meta file's segments when it parses, names `size` and its segments tile [0, size) with
// start ≤ current ≤ end + 1; nothing otherwise.
std::optional<std::vector<Segment>> parse_meta(std::string_view text, std::uint64_t size);
std::string meta_text(std::uint64_t size, const std::vector<Segment>& segments);

// `text` cut to at most `count` code points on a UTF-8 boundary.
std::string cut_error(std::string_view text, std::size_t count = kErrorMaxChars);

// Where a model goes: <root>/<folder>/<name> with backslashes as slashes; nothing when a
// segment is ".", ".." or holds a colon, or the path leaves the root.
std::optional<std::filesystem::path> download_target(const std::filesystem::path& root, const std::string& folder,
                                                     const std::string& name);

// A drive's free space and identity (statvfs, st_dev).
struct DiskSpace {
  std::uint64_t device = 0;
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};
std::optional<DiskSpace> disk_space(const std::filesystem::path& folder);
// {free, total, drive} of the inventory root (its nearest existing parent), or null.
nlohmann::ordered_json disk_info(const std::filesystem::path& root);

struct DownloadTask {
  std::string name;
  std::string state = "queued";
  std::uint64_t downloaded = 0, total = 0;
  std::uint64_t speed = 0;
  int verify_progress = 0;
  std::string error, source, target;
  // Private: never sent.
  SourceFacts facts;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  nlohmann::ordered_json to_json() const;
};

// What a test may replace.
struct DownloadOptions {
  std::function<std::optional<SourceFacts>(const std::string& name)> source_info;
  std::function<HostClasses()> hosts;
  std::function<std::optional<DiskSpace>(const std::filesystem::path&)> free_space = disk_space;
  std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(2), std::chrono::seconds(5)};
  std::chrono::milliseconds connect{30'000}, no_data{30'000}, probe{20'000};
  std::function<bool()> stopping = [] { return false; };
  std::function<void()> finished;  // after a download ends as "done"
  std::string extra_ca_file;
};

class ModelDownloads {
 public:
  explicit ModelDownloads(DownloadOptions options);
  ~ModelDownloads();
  ModelDownloads(const ModelDownloads&) = delete;
  ModelDownloads& operator=(const ModelDownloads&) = delete;

  // All or nothing: validates every name, then queues the tasks. Throws ValidationError.
  std::vector<std::string> start(const std::vector<std::string>& names, const ModelInventory& inventory);
  void cancel(const std::string& name);
  std::vector<std::string> cancel_all();
  std::vector<std::string> resume_tasks(const ModelInventory& inventory, const std::set<std::string>& states);
  void clear_finished();
  nlohmann::ordered_json public_tasks() const;
  int active_count() const;
  // The task as it stands (tests).
  std::optional<DownloadTask> task(const std::string& name) const;

 private:
  void worker_loop();
  void run_task(const std::string& name);
  void update(const std::string& name, const std::function<void(DownloadTask&)>& change);

  DownloadOptions options_;
  mutable std::recursive_mutex lock_;
  std::condition_variable_any wake_;
  std::map<std::string, DownloadTask> tasks_;
  std::vector<std::string> order_;  // task names in creation order
  std::deque<std::string> queue_;
  std::thread worker_;
  bool ending_ = false;
};

// The service's downloads (made by register_download_routes).
void set_model_downloads(std::shared_ptr<ModelDownloads> downloads);
std::shared_ptr<ModelDownloads> model_downloads();
// Queued, downloading or verifying downloads of the service; 0 before it has any.
int active_count();
// Called after every finished download (the substitutes map drops its cache).
void add_download_finished_hook(std::function<void()> hook);
void run_download_finished_hooks();

}  // namespace quorvel::backend::models
