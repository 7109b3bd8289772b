/*
 * Applies a staged program update in a fixed order: stage the helper, stop the backend, raise the
 * quitting flag, start the helper, then close the windows and end the process after a short delay.
 * The updating flag admits one apply at a time, and the quitting flag refuses applies during a
 * quit. Each failure before the helper runs undoes what was already done: the staged helper is
 * deleted, quitting is lowered and, once the backend was stopped, a detached thread starts it
 * again.
 */
#include "shell/launcher/apply_update.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/file_text.h"
#include "shell/desktop_log.h"
#include "shell/desktop_settings.h"
#include "shell/engine_locator.h"
#include "shell/launcher/backend_spawn.h"
#include "shell/launcher/engine_shutdown.h"
#include "shell/launcher/identity.h"
#include "shell/launcher/start_routine.h"

namespace quorvel::shell {

namespace {

// Clears a flag unless released.
struct FlagGuard {
  std::atomic<bool>& flag;
  // Set to false to leave the flag raised after the guard's scope ends.
  bool armed = true;
  ~FlagGuard() {
    if (armed) flag.store(false);
  }
};

}  // namespace

// Rebuilds the launch from the launcher config's "root" and the shared state, then stores the
// spawned child in backend_child. A missing or non-string root, an unlocated runtime, a failed
// spawn or any exception just returns with no backend. The sink holds the shared_ptr, so the state
// outlives the pump threads that log through it.
void restart_backend_after_failed_update(std::shared_ptr<SharedState> state) {
  try {
    const auto launcher = load_launcher_config(*state);
    const auto root = launcher.find("root");
    if (root == launcher.end() || !root->is_string()) return;
    const auto located = locate_comfy_runtime(root->get<std::string>());
    if (!located) return;
    BackendLaunch launch;
    launch.program = state->exe_path;
    launch.site_dir = state->website_dir;
    launch.port = state->backend_port.load();
    launch.comfy_port = state->comfy_port;
    launch.engine_root = located->root;
    launch.config_dir = state->current_config_dir();
    launch.cache_dir = state->desktop_data_dir / "thumbnails";
    launch.update_dir = state->update_dir;
    launch.desktop_token = desktop_token(*state);
    launch.sink = [state](const std::string& line) { backend_output_to_log(*state, line); };
    auto spawned = spawn_backend(launch);
    if (!spawned) return;
    state->backend_child.with([&](std::optional<platform::Child>& slot) { slot = std::move(*spawned.value); });
  } catch (...) {
  }
}

// Only these three steps are filled here; stage and start_helper keep the member defaults.
ApplyUpdateSteps default_apply_update_steps() {
  ApplyUpdateSteps steps;
  steps.stop_backend = stop_backend_for_update;
  steps.exit_after_delay = [] {
    std::this_thread::sleep_for(kUpdateExitDelay);
    std::fflush(nullptr);
    // _Exit skips destructors and atexit handlers, so stdio is flushed just before it.
    std::_Exit(0);
  };
  steps.restart_backend = restart_backend_after_failed_update;
  return steps;
}

LauncherCommandReply app_apply_update(std::shared_ptr<SharedState> state, LauncherHost& host,
                                      const ApplyUpdateSteps& steps) {
  SharedState& st = *state;
  // A success reply would claim an update that is not going to happen (or is another call's).
  if (st.quitting.load()) return {false, "程序正在退出，暂时无法安装更新。"};
  // exchange(true) tests and claims the flag in one step; a second caller sees true and leaves
  // before creating a guard, so it never clears the first caller's flag.
  if (st.updating.exchange(true)) return {false, "更新正在进行中，请稍候。"};
  FlagGuard updating{st.updating};

  Result<StagedUpdate> staged = Result<StagedUpdate>::fail("");
  try {
    staged = steps.stage(st);
  } catch (...) {
    return {false, "准备更新文件失败，请稍后重试。"};
  }
  if (!staged) {
    append_desktop_log(st, "Stage self-update failed: " + staged.error);
    return {false, staged.error};
  }

  std::optional<std::string> stop_error;
  try {
    stop_error = steps.stop_backend(st);
  } catch (...) {
    return {false, "无法关闭当前后台，请手动关闭并重新打开羽澄。"};
  }
  if (stop_error) {
    delete_with_retry(staged->helper, 3, std::chrono::milliseconds(60));
    append_desktop_log(st, "Stop backend before self-update failed: " + *stop_error);
    return {false, *stop_error};
  }

  // From here every later apply is refused even if the updating flag were cleared; it is lowered
  // again below if the helper fails to start.
  st.quitting.store(true);
  append_desktop_log(st, "Applying single-EXE self-update to v" + staged->version);
  if (const std::error_code ec = steps.start_helper(st, *staged)) {
    delete_with_retry(staged->helper, 3, std::chrono::milliseconds(60));
    st.quitting.store(false);
    const std::string reason = ec.message();
    append_desktop_log(st, "Spawn self-update helper failed: " + reason);
    // The backend was stopped above, so it is started again on its own thread, and this reply does
    // not wait for the spawn.
    if (steps.restart_backend) std::thread(steps.restart_backend, state).detach();
    return {false, "无法启动更新替换程序：" + reason};
  }
  updating.armed = false;  // the program is leaving; a second apply must not start
  host.close_windows_and_exit(0);
  if (steps.exit_after_delay) std::thread(steps.exit_after_delay).detach();
  return {true, true};
}

}  // namespace quorvel::shell
