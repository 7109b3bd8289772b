// Where the shell's folders are: the portable runtime beside the program, the desktop
// data, configuration and update folders, and how the process entry fills the state with
// them and the ports.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/folders.h"
#include "shell/state.h"

namespace quorvel::shell {

// Looks for a runtime package in the program's folder and then its parent.
std::optional<PortableRuntime> find_portable_runtime(const std::filesystem::path& exe_path);

// What the process entry needs to fill the state; tests inject every part.
struct StartInputs {
  std::filesystem::path exe_path;       // empty: the running program
  platform::EnvLookup env;              // empty: the process environment
};

// Resolves ports, the portable runtime and the folders, moving the portable data
// folder and copying the carried-over key file where that applies. Never fails.
std::shared_ptr<SharedState> resolve_shared_state(const StartInputs& inputs = {});

// The desktop data folders this program may use, computed without touching the disk
// (both portable data folders when a runtime is beside the program).
std::vector<std::filesystem::path> candidate_desktop_data_dirs(const std::filesystem::path& exe_path,
                                                               const platform::EnvLookup& env);

// The web view's own data folder (cookies, page storage, caches) inside the desktop data
// folder, named for the engine that writes it ("webkitgtk"). A "webview2" folder that an
// earlier build wrote is moved to that name when there is none yet; made private when new.
std::filesystem::path webview_data_dir(const std::filesystem::path& desktop_data_dir);
std::filesystem::path prepare_webview_data_dir(const std::filesystem::path& desktop_data_dir);

}  // namespace quorvel::shell
