// Checks before the backend starts: the engine interpreter's modules, free disk space,
// and keeping the backend's configuration folder with the chosen engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders.h"
#include "shell/engine_locator.h"
#include "shell/state.h"

namespace quorvel::shell {

// A check run that never ends is stopped here, with its process group.
inline constexpr std::chrono::milliseconds kRuntimeCheckLimit{120000};
inline constexpr double kMinFreeGiB = 5.0;
inline constexpr std::string_view kCheckMarker = "QUORVEL_CHECK=";

// The script the engine's interpreter runs with "-s -c": imports each module the backend
// needs and prints the marker line with the report.
std::string_view runtime_check_script();

// Judges a finished check run: nothing when it passed, else the Chinese error.
std::optional<std::string> judge_runtime_check(int exit_code, std::string_view output);

// Runs the check with the engine's interpreter in the engine folder.
std::optional<std::string> run_runtime_check(const RuntimeLocation& runtime,
                                             std::chrono::milliseconds limit = kRuntimeCheckLimit);

// Free space on the engine's volume; a failed query passes.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::string> check_disk_space(const std::filesystem::path& root, const FreeSpaceQuery& query);
std::optional<std::string> check_disk_space(const std::filesystem::path& root);

// Moves the configuration folder to the one that belongs with `root` (its parent's
// "quorvel_data/settings" when that holds settings, else the per-user default), carrying the
// prompt-provider file across and stopping a backend child that runs with the old folder.
// Skipped with QUORVEL_CONFIG_DIR set or in portable mode. Never fails.
void switch_config_dir_for_root(SharedState& state, const std::filesystem::path& root,
                                const platform::EnvLookup& env);

// Replaces the configuration folder in use.
void set_config_dir(SharedState& state, const std::filesystem::path& dir);

}  // namespace quorvel::shell
