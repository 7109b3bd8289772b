// One package installer at a time in the engine's environment, also across a kill of the
// backend: a run is recorded in the configuration folder (its process and start) until it has
// ended. A killed backend's installer runs on in a group of its own; the next run that finds it
// recorded and still at work waits for it, until that installer's own time limit from its
// start, and then ends its tree, before it starts its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "platform/process.h"

namespace quorvel::backend::maintenance {

// The record of the installer at work: {"pid": <process id>, "started": <its start, epoch seconds>}.
inline constexpr const char* kInstallerRecordFile = "engine-installer.json";

// What a task shows while it waits for an installer an earlier run left at work.
inline constexpr const char* kEarlierInstallerMessage = "正在等待上次未完成的 Python 依赖安装结束…";

// How long an installer's tree gets to end after it was asked to.
inline constexpr std::chrono::milliseconds kInstallerStopGrace{2000};

// What a run reports.
struct InstallerRun {
  std::optional<int> exit_code;  // nothing: it did not start, or it was stopped
  bool timed_out = false;        // stopped at the limit
  bool stopped = false;          // stopped because `stop_requested` said so
  std::error_code spawn_error;
};

struct InstallerWaits {
  std::function<void()> earlier_at_work;  // told once when an earlier installer is found at work
  std::function<void()> earlier_gone;     // told when that installer has ended (or was ended)
  std::function<bool()> stop_requested;   // asked while waiting and running
};

// Records `pid` in `config_dir` as the installer at work; false when that cannot be written.
bool record_installer(const std::filesystem::path& config_dir, platform::ProcessId pid);

// Runs the installer `options` (in a group of its own) once no earlier one is at work, recorded
// while it runs; at `limit` or on request its tree is stopped.
InstallerRun run_installer_alone(const std::filesystem::path& config_dir, platform::SpawnOptions options,
                                 std::chrono::milliseconds limit, const InstallerWaits& waits = {});

}  // namespace quorvel::backend::maintenance
