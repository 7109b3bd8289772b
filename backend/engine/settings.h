// The backend settings (engine, models and output folders in settings.json),
// the active folders of the engine in use, and the settings generation counter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::backend::engine {

inline constexpr const char* kSettingsFile = "settings.json";
// Longest folder text accepted anywhere in the settings, in characters.
inline constexpr size_t kMaxPathLength = 1024;

struct BackendSettings {
  std::string comfy_dir;
  std::string models_dir;
  std::string output_dir;

  nlohmann::ordered_json to_json() const;
};

// The folders of the engine instance actually in use.
struct ActiveFolders {
  std::string comfy_dir;
  std::string output_dir;
};

// The settings lock: serialises reads and writes of settings.json and the active folders.
std::recursive_mutex& settings_lock();

// The defaults: the default engine folder with its models and output folders.
BackendSettings default_settings();

// The file merged over the defaults. Non-strict: any failure gives the defaults.
// Strict: a damaged or unreadable file raises ValidationError.
BackendSettings read_settings(bool strict = false);

// Validates and saves the request's folders (each optional); answers the saved record.
BackendSettings save_settings(const nlohmann::json& request);

// True when the settings file exists.
bool settings_file_exists();

ActiveFolders active_folders();
void set_active_folders(const ActiveFolders& folders);
// Raised by every successful save.
std::uint64_t settings_generation();

// Settings are read and saved in this folder (the configuration folder).
std::filesystem::path settings_path();

// Called after every successful save, outside the lock; failures are ignored.
void add_settings_saved_hook(std::function<void()> hook);

// Forgets the active folders (tests reset the module between cases).
void reset_settings_state_for_tests();

}  // namespace quorvel::backend::engine
