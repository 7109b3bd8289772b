// Whether what answers on the backend port is this program's own backend: the identity
// probe (reuse, conflict, adopt), the per-install secret behind its proof, and the
// recovery helper mode that inspects, stops or names an old or foreign port owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders.h"
#include "shell/launcher/backend_request.h"
#include "shell/result.h"
#include "shell/state.h"

namespace quorvel::shell {

inline constexpr std::chrono::milliseconds kRecoveryHelperLimit{20000};  // its own stop waits up to 10 s
inline constexpr std::chrono::milliseconds kIdentityRequestLimit{1800};
inline constexpr std::chrono::milliseconds kAdoptSettingsLimit{4000};

// The per-install secret (desktop data folder "desktop-token", 0600), created on first use.
// Empty only when it can be neither read nor written.
std::string desktop_token(const SharedState& state);

// Runs our executable's recovery mode ("inspect", "stop" with its JSON argument, "port-owner")
// and returns its `result`, or the Chinese error.
Result<nlohmann::json> run_recovery_helper(const std::filesystem::path& program, std::string_view action,
                                           const std::optional<nlohmann::json>& argument, std::uint16_t port,
                                           std::uint16_t comfy_port,
                                           std::chrono::milliseconds limit = kRecoveryHelperLimit);

// A sentence naming what holds the backend port.
std::string describe_port_owner(const std::filesystem::path& program, std::uint16_t port, std::uint16_t comfy_port,
                                bool old_backend_assumed);

// Checks what answers on the backend port: true when it is our reusable backend, false when
// nothing usable answers yet, or the failure (a conflict carries its flag). `first`: the check
// before spawning; false inside the wait loop.
Outcome<bool> probe_running_backend(SharedState& state, const std::filesystem::path& engine_root, bool first,
                                    const platform::EnvLookup& env);

// Stops the old backend that an earlier "inspect" described; the launcher reply.
nlohmann::json stop_old_backend_task(SharedState& state, const nlohmann::json& inspect_result);

// The text under `key` of a JSON object; empty when absent or not a text.
std::string string_field(const nlohmann::json& object, const char* key);

// True when the non-blank folder text `a` names the folder `b`.
bool same_folder(const std::string& a, const std::filesystem::path& b);

}  // namespace quorvel::shell
