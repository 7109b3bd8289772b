// The program's own update: the release feed the site page names, the choice of the newest
// release, and the staging of its program (download, size, program head and digest checks,
// the final rename and the record the shell applies).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/update_record.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::maintenance {

inline constexpr std::uint64_t kMaxProgramBytes = 120ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxFeedBytes = 512 * 1024;
inline constexpr std::size_t kDownloadPiece = 256 * 1024;
inline constexpr const char* kUpdateUserAgent = "Quorvel-Workbench/2.0";

// Where the update module reads and writes.
struct UpdatePlaces {
  std::filesystem::path site;        // version.json and index.html
  std::filesystem::path update_dir;  // the shell's update folder, else <config>/updates
  bool can_self_update = false;      // the shell named its update folder
};
// From QUORVEL_UPDATE_DIR (trimmed) or `<config_dir>/updates`.
UpdatePlaces update_places(const std::filesystem::path& site, const std::filesystem::path& config_dir);

// `version` of the site's version.json, trimmed; nothing when missing or not a text.
std::optional<std::string> current_version(const std::filesystem::path& site);

// The feed address the site page declares, checked: https, a host, no user information.
// Throws ValidationError "更新源地址无效" when there is none, or the address rule's text.
std::string configured_feed(const std::filesystem::path& site);

// One release entry after normalisation.
struct ReleaseEntry {
  std::string version;
  VersionTriple triple{};
  std::string file_url;  // absolute
  std::string sha256;    // lower case
  std::uint64_t size = 0;
  bool placeholder = false;  // a digest of 64 zeros: never offered
  std::string title, released_at, notes;
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
};

// The entry normalised, or nothing when it is dropped (invalid, or a non-placeholder that is
// not a program). Throws ValidationError when its file address joined to `feed_url` is not
// https without user information (that fails the whole check).
std::optional<ReleaseEntry> normalise_entry(const nlohmann::json& entry, const std::string& feed_url);

// The check's reply for a parsed feed document; throws with the Chinese reason.
struct ReleaseCheck {
  nlohmann::ordered_json reply;
  std::optional<ReleaseEntry> offered;  // set when `available`
};
ReleaseCheck select_release(const nlohmann::json& feed, const std::optional<std::string>& current,
                            const std::string& feed_url);

// The state of the staging the page polls.
struct OnlineState {
  std::string state = "idle";  // idle checking downloading verifying applying done error cancelled
  std::string version;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double speed = 0;
  std::string error;
  std::string notes;
  nlohmann::ordered_json result;  // the record when done, else null
  nlohmann::ordered_json to_json() const;
};

// `version`, `can_self_update` and `pending` (a valid staged record newer than the site).
nlohmann::ordered_json update_status(const UpdatePlaces& places);

// The staging; one per service. The worker thread holds it by shared_ptr.
class UpdateManager : public std::enable_shared_from_this<UpdateManager> {
 public:
  struct Options {
    UpdatePlaces places;
    // The busy guard: the refusal, or nothing.
    std::function<std::optional<std::string>()> busy;
  };
  explicit UpdateManager(Options options);

  // The release check of the feed address (already matched to the configured one).
  nlohmann::ordered_json check(const std::string& feed_url);

  struct Started {
    nlohmann::ordered_json state;
    std::optional<std::string> busy;  // the guard refused: answered 409
  };
  Started install(const std::string& feed_url);
  nlohmann::ordered_json cancel();
  nlohmann::ordered_json online_status();

  // Part files of processes that no longer run.
  void remove_orphan_parts() const;

 private:
  struct Run;
  void download(std::shared_ptr<Run> run, ReleaseEntry entry);
  bool current(const Run& run) const;  // call under lock_
  void fail_run(const Run& run, const std::string& message);

  Options options_;
  mutable std::recursive_mutex lock_;
  OnlineState state_;
  std::uint64_t run_number_ = 0;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

// The routes /api/update/*.
void register_update_routes(ServiceContext& service);

}  // namespace quorvel::backend::maintenance
