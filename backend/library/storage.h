// Disk use of the library: thumbnails in the cache folder, uploads in the engine's input folder
// (and their slimmed previews), library images; their summaries, cleans and the prunes that
// run after deletions and at start.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backend/library/history_index.h"

namespace quorvel::backend::assets {

inline constexpr std::uint64_t kThumbnailMaxCount = 3000;
inline constexpr std::uint64_t kThumbnailMaxBytes = 157'286'400;
inline constexpr double kStaleTempSeconds = 600;
inline constexpr int kAutoSlimLimit = 30;

// Where the scans look: the output, input and cache folders, and the history indexes of that
// cache folder (without them the index file is read afresh).
struct StorageFolders {
  std::filesystem::path output;
  std::filesystem::path input;
  std::filesystem::path cache;
  std::shared_ptr<HistoryIndexes> indexes;
  // Whether a job has not ended (its inputs must stay); unset: none runs.
  std::function<bool()> jobs_active;
};
// The active engine's folders with the cache folder of these indexes.
StorageFolders active_storage_folders(std::shared_ptr<HistoryIndexes> indexes, std::function<bool()> jobs_active = {});

// Upload names referenced by library records or by the settings chunks of trashed images
// (lower case).
std::set<std::string> referenced_uploads(const std::filesystem::path& root, HistoryIndexes& indexes);

// CacheSummary for the given graces (seconds).
nlohmann::json cache_summary(const StorageFolders& folders, double input_grace = 3600, double thumbnail_grace = 5);
// UploadsSummary; a negative grace picks 3600 s while a job runs, else 60 s.
nlohmann::json uploads_summary(const StorageFolders& folders, double grace = -1);
// AssetStorage of the output folder.
nlohmann::json asset_storage(const StorageFolders& folders);

// The cleans; failures throw (ValidationError with Chinese text for bad arguments).
nlohmann::json clean_cache(const StorageFolders& folders, std::string_view mode,
                           std::optional<double> input_grace = {}, std::optional<double> thumbnail_grace = {});
nlohmann::json clean_uploaded_inputs(const StorageFolders& folders, const nlohmann::json& scope);
nlohmann::json clean_asset_images(const StorageFolders& folders, const nlohmann::json& scope,
                                  const nlohmann::json& keep_favorites, const nlohmann::json& permanent);

// The auto clean that follows deletions: every orphan thumbnail whatever its age, unreferenced
// uploads kept for an hour while a job runs (its inputs may be among them), else 5 minutes.
nlohmann::json scheduled_prune(const StorageFolders& folders);
// scheduled_prune of the active folders on a thread "cache-prune-event" after `delay`; at most
// one pending.
void schedule_cache_prune(std::shared_ptr<HistoryIndexes> indexes, std::function<bool()> jobs_active,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(500));

// The start-up clean on a thread "cache-prune": first the temporary files that killed writers
// left in the output folder and its trash, then after 8 s, unless `wait_for_stop` says
// stopping, the auto clean; prints its line when it removed or slimmed anything.
void start_startup_prune(std::shared_ptr<HistoryIndexes> indexes,
                         std::function<bool(std::chrono::milliseconds)> wait_for_stop,
                         std::function<bool()> jobs_active);
// The start-up line for a clean result (empty when nothing was done).
std::string startup_prune_line(const nlohmann::json& result);

// Slims one upload into its preview; the bytes saved (0 when kept as it is).
std::uint64_t slim_upload(const std::filesystem::path& upload, const std::filesystem::path& preview_folder);

// --- Test seams: the clock of ages (epoch seconds).
void set_storage_clock_for_tests(std::function<double()> clock);

}  // namespace quorvel::backend::assets
