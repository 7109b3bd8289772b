// The desktop settings file (desktop-settings.json in the desktop data folder) and
// the desktop configuration view that the launcher and the exit and update flows read.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "shell/state.h"

namespace quorvel::shell {

// The settings file of the desktop data folder.
std::filesystem::path desktop_settings_path(const SharedState& state);

// The desktop configuration view: the file's object with `root` and `needsOnboarding`
// worked out afresh. Never fails; an unreadable or invalid file counts as absent.
nlohmann::ordered_json load_launcher_config(const SharedState& state);

// Replaces the settings file with `settings`, pretty-printed, atomically (a crash leaves the
// old file or the new one, never a torn one). Failures are dropped.
void write_desktop_settings(const SharedState& state, const nlohmann::ordered_json& settings);

}  // namespace quorvel::shell
