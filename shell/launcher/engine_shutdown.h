// Closing the image engine before the program exits or updates: no generation may be cut
// off, the backend closes the engine it owns, and our engine-close mode is the fallback.
// Before an update the backend itself (and any older one on the port) is stopped too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/launcher/backend_request.h"
#include "shell/state.h"

namespace quorvel::shell {

inline constexpr std::chrono::milliseconds kEngineCloseLimit{30000};  // the close mode waits for the engine itself

// What one close needs.
struct ComfyCloseContext {
  std::uint16_t backend_port = 0;
  std::uint16_t comfy_port = 0;
  std::filesystem::path config_dir;
  std::string engine_root;               // the launcher configuration's root; may be empty
  std::filesystem::path program;         // our executable (the engine-close mode)
  bool force = false;
  std::function<void(const std::string&)> log;
  std::chrono::milliseconds fallback_limit = kEngineCloseLimit;
};

// Closes the engine when it is this program's and idle. Nothing on success, else the failure
// (jobs_running set when a generation runs).
std::optional<ShellError> close_comfyui(const ComfyCloseContext& context);

// The close context from the shared state and the launcher configuration.
ComfyCloseContext close_context_for(SharedState& state, bool force);

// The blocking task behind the exit choice "exit".
std::optional<ShellError> close_comfyui_for_exit(SharedState& state, bool force);

// Stops the engine, the backend child and any older backend on the port before an update;
// nothing on success, else the Chinese message.
std::optional<std::string> stop_backend_for_update(SharedState& state);

// Writes "{}" over the engine record, but only while it still names that process (pid and
// start time), so a record the backend rewrote meanwhile is kept.
void reset_engine_record_if_same(const std::filesystem::path& config_dir, const nlohmann::json& seen);

}  // namespace quorvel::shell
