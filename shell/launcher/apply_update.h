// The command that applies a staged program update: stage the helper, stop the engine and
// the backend, start the helper and leave; any failure before the helper runs returns the
// program to normal running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "shell/launcher/launcher_commands.h"
#include "shell/launcher/launcher_host.h"
#include "shell/self_update.h"
#include "shell/state.h"

namespace quorvel::shell {

inline constexpr std::chrono::milliseconds kUpdateExitDelay{800};

// The steps of the apply command; tests replace them.
struct ApplyUpdateSteps {
  std::function<Result<StagedUpdate>(const SharedState&)> stage = stage_self_update;
  std::function<std::optional<std::string>(SharedState&)> stop_backend;
  std::function<std::error_code(const SharedState&, const StagedUpdate&)> start_helper = start_update_helper;
  // Ends the process after the delay (runs on its own thread).
  std::function<void()> exit_after_delay;
  // Starts the backend again when the helper could not start (runs on its own thread).
  std::function<void(std::shared_ptr<SharedState>)> restart_backend;
};

// The real steps.
ApplyUpdateSteps default_apply_update_steps();

// app_apply_update for a trusted caller: true when the helper was started, else the Chinese
// failure text (ok false), also while a quit or another update is under way.
LauncherCommandReply app_apply_update(std::shared_ptr<SharedState> state, LauncherHost& host,
                                      const ApplyUpdateSteps& steps = default_apply_update_steps());

// Starts the configured engine's backend again (after a failed update start); failures are silent.
void restart_backend_after_failed_update(std::shared_ptr<SharedState> state);

}  // namespace quorvel::shell
