// The routes of the engine bridge: settings and folders, engine status, control
// and logs, and the parent watchdog's engine step.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/engine/folders.h"
#include "backend/engine/settings.h"
#include "backend/http/message.h"
#include "backend/http/route_table.h"

namespace quorvel::backend::engine {

// Adds a named step the parent watchdog runs before the service ends.
using AddShutdownStep = std::function<void(std::string name, std::function<void()> step)>;

// Adds every route of this folder, bound to the engine's place, and the watchdog's engine step;
// called once at start. It takes these rather than the service context, which sits above the
// engine bridge.
void register_engine_routes(RouteTable& routes, const EnginePlace& place, const AddShutdownStep& add_shutdown_step);

// A part of the settings reply computed by another module ("inventory",
// "runtime_health", "storage", "uploads", "cache"); the scopes that carry it are fixed here.
using SettingsSection = std::function<nlohmann::json(const BackendSettings&)>;
void register_settings_section(const std::string& key, SettingsSection section);

// Where the download folder is (owned by the download settings); empty when none.
void set_download_dir_provider(std::function<std::string()> provider);

// Route handlers, callable directly by tests.
Response handle_get_settings(Request& request, const EnginePlace& place);
Response handle_post_settings(Request& request, const EnginePlace& place);
Response handle_comfy_installation(Request& request);
Response handle_choose_folder(Request& request);
Response handle_browse_folders(Request& request);
Response handle_open_settings_folder(Request& request);
Response handle_comfy_status(Request& request, const EnginePlace& place);
Response handle_comfy_control(Request& request, const EnginePlace& place);
Response handle_comfy_logs(Request& request, const EnginePlace& place);

// The folder browser's listing of `path` (empty: the roots). Throws ValidationError.
nlohmann::ordered_json browse_folders(const nlohmann::json& path);

}  // namespace quorvel::backend::engine
