// The start routine behind launcher_start and launcher_prepare: checks, port choice,
// reuse or spawn of the backend, the identity wait, settings synchronisation, and the
// hand-over of the main window to the backend's page.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "shell/engine_locator.h"
#include "shell/launcher/backend_request.h"
#include "shell/launcher/launcher_host.h"
#include "shell/state.h"

namespace quorvel::shell {

inline constexpr std::chrono::milliseconds kBackendIdentityWait{30000};
inline constexpr std::chrono::milliseconds kBootDeadline{2500};
inline constexpr std::chrono::milliseconds kWaitRound{60};
inline constexpr std::chrono::milliseconds kSettingsLimit{15000};
inline constexpr std::uint16_t kFallbackPorts[] = {18795, 28795, 38795, 0};

// The collaborators of one start; tests replace the checks and shorten the waits.
struct StartContext {
  std::shared_ptr<SharedState> state;
  LauncherHost* host = nullptr;
  platform::EnvLookup env;
  std::function<std::optional<std::string>(const RuntimeLocation&)> runtime_check;
  std::function<std::optional<std::string>(const std::filesystem::path&)> disk_check;
  std::chrono::milliseconds identity_wait = kBackendIdentityWait;
  std::chrono::milliseconds boot_deadline = kBootDeadline;
  std::vector<std::uint16_t> fallback_ports{std::begin(kFallbackPorts), std::end(kFallbackPorts)};
};

// A context with the real checks and the process environment.
StartContext default_start_context(std::shared_ptr<SharedState> state, LauncherHost& host);

// The port the backend uses: the explicit one untested, else the current one when something
// answers there or it can be bound, else the first free fallback (logged).
std::uint16_t choose_backend_port(SharedState& state, const std::vector<std::uint16_t>& fallbacks);

// Appends one backend output line to the desktop log.
void backend_output_to_log(SharedState& state, const std::string& line);

// The routine itself: {"ok": true} (prepare: with "inventory"), or the failure record.
Outcome<nlohmann::json> prepare_and_start_backend(StartContext& context, bool prepare_only);

}  // namespace quorvel::shell
