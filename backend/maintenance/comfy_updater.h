// Switching the engine installation (a git working copy) between formal releases, and back:
// status, the release check, and the one switch task with its worker, a short list of steps
// around the work tree's transaction (tree_switch). Local modifications of tracked files go into
// a stash only when a checkout follows, and come back when a later switch returns to the version
// they were made on; nothing is written through a symbolic link and untracked content is never
// touched. The switch is recorded once it has stopped the engine, so that a start after a kill
// finishes it (dependencies included) or returns to the version before, and starts the engine
// again.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/engine/runtime.h"
#include "backend/maintenance/comfy_history.h"
#include "backend/maintenance/comfy_repo.h"
#include "backend/maintenance/tree_switch.h"

namespace quorvel::backend::maintenance {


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
  bool interrupted = false;  // the repair of a switch a kill interrupted, at start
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
  // Tests: runs right before the checkout, after the switch was recorded; true ends the worker
  // there, as a kill would.
  std::function<bool()> at_checkout;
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
  // At start: a switch a kill interrupted (its record is still in the configuration folder) is
  // finished or undone on a worker while the task shows it; the task reports what was done.
  void recover_interrupted();

 private:
  struct Shared;
  void execute(std::string mode, std::string target, std::shared_ptr<engine::FolderRewrite> rewrite);
  void run_recovery(std::shared_ptr<engine::FolderRewrite> rewrite);
  std::shared_ptr<Shared> shared_;
  ComfyUpdaterHooks hooks_;
};

}  // namespace quorvel::backend::maintenance
