// Where the backend's folders are: site, default engine folder, configuration and
// cache folders, the engine's port. Fixed at first use from the environment.
#pragma once

#include <filesystem>

#include "common/launch_contract.h"
#include "common/paths.h"

namespace quorvel::backend::engine {

struct BackendFolders {
  std::filesystem::path site;            // the backend's working folder at start
  std::filesystem::path default_comfy;   // QUORVEL_COMFY_DIR, else <site parent>/运行环境/ComfyUI or /runtime/ComfyUI
  std::filesystem::path config_dir;      // QUORVEL_CONFIG_DIR, portable settings folder, else per-user folder
  std::filesystem::path cache_dir;       // QUORVEL_CACHE_DIR, else <site>/.thumbnails
  std::filesystem::path initial_output;  // QUORVEL_OUTPUT_DIR, else <default engine>/output
  int engine_port = kDefaultComfyPort;   // QUORVEL_COMFY_PORT when a valid non-zero port, else 18888
};

// Where the engine's files and port are, passed as a value to status and control.
struct EnginePlace {
  std::filesystem::path config_dir;  // comfy-process.json, comfy-runtime.log, settings.json
  int port = 18888;                  // the engine's port on 127.0.0.1
};

// The folders of this process: those the service set from its site folder, else (helper
// modes) computed once from the environment and QUORVEL_SITE_DIR or the working folder.
const BackendFolders& folders();

// The engine place of folders().
EnginePlace engine_place();

// Computes the folders for the service's site folder and makes them this process's folders.
BackendFolders use_folders_of_site(const std::filesystem::path& site);

// Computes the folders from the environment and the given site folder.
BackendFolders compute_folders(const std::filesystem::path& site);

// Recomputes the folders from the current environment (tests change it between cases).
void reset_folders_for_tests(const std::filesystem::path& site);

// The engine's port: QUORVEL_COMFY_PORT when valid and non-zero, else 18888.
int engine_port_from_environment();

// "~" or "~/..." expanded to the home folder.
std::filesystem::path expand_home(const std::string& text);

}  // namespace quorvel::backend::engine
