// Switching the engine installation (a git working copy) between formal releases, and back:
// status, the release check, and the one switch task with its worker. Local modifications of
// tracked files go into a stash and untracked content is never touched.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/engine/runtime.h"
#include "backend/maintenance/comfy_repo.h"

namespace quorvel::backend::maintenance {

inline constexpr const char* kComfyHistoryFile = "comfy-update-history.json";

struct ComfyUpdateTask {
  std::string state = "idle";  // idle stopping backing_up fetching checking_out installing_deps restarting done error
  std::string mode;
  int percent = 0;
  std::string message;
  std::string from_version;
  std::string target_version;
  std::string error;
  std::string warning;
  bool deps_synced = false;
  bool restarted = false;
  double updated_at = 0;

  nlohmann::ordered_json to_json() const;
};

// What the switch needs from the rest of the backend; tests replace parts of it.
struct ComfyUpdaterHooks {
  std::function<std::string()> engine_folder;                 // the saved engine folder
  std::filesystem::path config_dir;                           // the history file's folder
  std::filesystem::path site;                                 // runtime_components.json
  std::function<engine::ComfyStatus()> engine_status;
  std::function<void(const std::string& action)> engine_control;  // "stop" or "start"; throws with the reason
  std::function<std::optional<std::string>()> busy_problem;   // the busy guard
  std::chrono::milliseconds installer_limit{300'000};
  std::function<RemoteSources()> sources;  // unset: remote_sources()
};

// The hooks on the live backend for this engine place and configuration folder.
ComfyUpdaterHooks live_hooks(const engine::EnginePlace& place, const std::filesystem::path& site);

class ComfyUpdater : public std::enable_shared_from_this<ComfyUpdater> {
 public:
  explicit ComfyUpdater(ComfyUpdaterHooks hooks);

  nlohmann::ordered_json status();
  // The release check; throws ValidationError with the Chinese reason.
  nlohmann::ordered_json check();
  // Starts a switch; throws ValidationError (bad request, unsupported, running) or BusyError.
  nlohmann::ordered_json start_operation(const nlohmann::json& request);
  nlohmann::ordered_json reset_idle();
  ComfyUpdateTask task() const;

 private:
  struct Shared;
  void execute(std::string mode, std::string target);
  std::shared_ptr<Shared> shared_;
  ComfyUpdaterHooks hooks_;
};

}  // namespace quorvel::backend::maintenance
