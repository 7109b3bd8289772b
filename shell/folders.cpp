/*
 * Resolves the shell's start state: the ports from the environment, a portable runtime beside the
 * program, and the desktop data, configuration and update folders. For each folder an environment
 * override wins, then the portable data folder, then the user's standard folders. Resolving may
 * rename the older portable data folder and copy a provider key file into the configuration folder
 * in use.
 */
#include "shell/folders.h"

#include <chrono>

#include "common/file_text.h"
#include "common/json_read.h"
#include "common/launch_contract.h"
#include "platform/files.h"
#include "platform/net.h"

namespace quorvel::shell {
namespace fs = std::filesystem;

namespace {

constexpr auto kPortableMoveProbe = std::chrono::milliseconds(350);  // a backend answering keeps the old folder

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A variable counts as set when it holds more than white space.
std::optional<std::string> env_text(const platform::EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || trim_text(*v).empty()) return std::nullopt;
  return v;
}

// A folder named in the desktop settings is used only when one of these two backend files is
// already in it.
bool holds_backend_settings(const fs::path& dir) {
  return is_file(dir / "settings.json") || is_file(dir / "prompt-api.json");
}

// The folder a path text names, without trailing separators ("a/b/" is the folder b).
fs::path folder_path(const std::string& text) {
  std::string t = text;
  while (t.size() > 1 && (t.back() == '/' || t.back() == '\\')) t.pop_back();
  return fs::path(t);
}

// Where the desktop settings file may move the configuration folder of a standard installation.
std::optional<fs::path> config_dir_from_settings(const fs::path& settings_file) {
  const auto text = read_small_file(settings_file);
  if (!text) return std::nullopt;
  const auto doc = read_json(*text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  if (auto it = doc.find("backendConfigDir"); it != doc.end() && it->is_string()) {
    const fs::path dir = folder_path(it->get<std::string>());
    const std::string name = lower_ascii(dir.filename().string());
    // Accepted only when absolute, with a last part of quorvel or settings in any letter case, and
    // holding backend files: "/x/Quorvel/" passes the name check, "/x/other" fails it.
    if (dir.is_absolute() && (name == "quorvel" || name == "settings") && holds_backend_settings(dir)) return dir;
  }
  if (auto it = doc.find("root"); it != doc.end() && it->is_string()) {
    const fs::path root = folder_path(it->get<std::string>());
    const fs::path parent = root.parent_path();
    // Otherwise the root's sibling quorvel_data/settings is tried: root "/a/b" gives
    // "/a/quorvel_data/settings"; a root without a parent, or "/" whose parent is itself, is
    // skipped.
    if (!parent.empty() && parent != root) {
      const fs::path dir = parent / "quorvel_data" / "settings";
      if (holds_backend_settings(dir)) return dir;
    }
  }
  return std::nullopt;
}

// Chooses between the older portable data folder "data" and the current "quorvel_data".
fs::path portable_data_dir(const PortableRuntime& rt, bool blocked) {
  const fs::path old_dir = rt.base_dir / "data";
  const fs::path new_dir = rt.runtime_dir / "quorvel_data";
  // With no old folder the new one is used; an existing new folder or a block keeps the old one.
  // After a failed rename, whichever folder now exists wins, the old one first.
  if (!path_exists(old_dir)) return new_dir;
  if (path_exists(new_dir) || blocked) return old_dir;
  // The two folders have different parents, so the rename also moves the data into the runtime
  // folder when that is a subfolder of the base.
  std::error_code ec;
  fs::rename(old_dir, new_dir, ec);
  if (!ec) return new_dir;
  if (path_exists(old_dir)) return old_dir;
  if (path_exists(new_dir)) return new_dir;
  return old_dir;
}

}  // namespace

std::optional<PortableRuntime> find_portable_runtime(const fs::path& exe_path) {
  const fs::path program_dir = exe_path.parent_path();
  std::vector<fs::path> bases{program_dir};
  const fs::path parent = program_dir.parent_path();
  if (!parent.empty() && parent != program_dir) bases.push_back(parent);
  for (const fs::path& base : bases) {
    for (const fs::path& candidate : {base / "运行环境", base}) {
      if (portable_interpreter(candidate) && is_file(candidate / "ComfyUI" / "main.py")) {
        return PortableRuntime{base, candidate, candidate / "ComfyUI"};
      }
    }
  }
  return std::nullopt;
}

std::shared_ptr<SharedState> resolve_shared_state(const StartInputs& inputs) {
  const platform::EnvLookup env = inputs.env ? inputs.env : platform::process_env();
  auto state = std::make_shared<SharedState>();

  state->exe_path = inputs.exe_path;
  if (state->exe_path.empty()) state->exe_path = platform::current_executable();
  if (state->exe_path.empty()) state->exe_path = fs::path(std::string(kFallbackExeName));

  // A port value that does not parse leaves explicit_port empty and the default backend port in
  // use; a bad engine port value gives kDefaultComfyPort.
  if (auto v = env(kEnvPort)) state->explicit_port = parse_port(*v);
  state->backend_port = state->explicit_port.value_or(kDefaultBackendPort);
  if (auto v = env(kEnvComfyPort)) state->comfy_port = parse_port(*v).value_or(kDefaultComfyPort);

  state->portable_runtime = find_portable_runtime(state->exe_path);
  std::optional<fs::path> portable_data;
  if (state->portable_runtime) {
    state->portable_root = state->portable_runtime->engine_dir;
    // Either folder override, or a backend answering on the port, keeps the old portable data
    // folder where it is; the probe runs only when no override is set.
    bool blocked = env_text(env, kEnvConfigDir) || env_text(env, kEnvDesktopDataDir);
    if (!blocked) blocked = platform::tcp_probe("127.0.0.1", state->backend_port, kPortableMoveProbe);
    portable_data = portable_data_dir(*state->portable_runtime, blocked);
  }

  const fs::path appdata = platform::user_data_dir(env);
  const fs::path localappdata = platform::user_config_dir(env);
  state->default_config_dir = localappdata / "Quorvel";

  if (auto v = env_text(env, kEnvDesktopDataDir)) {
    state->desktop_data_dir = fs::path(*v);
  } else if (portable_data) {
    state->desktop_data_dir = *portable_data / "desktop";
  } else {
    state->desktop_data_dir = appdata / "quorvel-desktop";
  }
  platform::create_private_dirs(state->desktop_data_dir);

  // Configuration follows the same order as desktop data, except that outside a portable runtime
  // desktop-settings.json in the desktop data folder may name it, so desktop data is resolved
  // first.
  const auto config_override = env_text(env, kEnvConfigDir);
  if (config_override) {
    state->config_dir.set(fs::path(*config_override));
  } else if (portable_data) {
    state->config_dir.set(*portable_data / "settings");
  } else {
    state->config_dir.set(config_dir_from_settings(state->desktop_data_dir / "desktop-settings.json")
                              .value_or(state->default_config_dir));
  }

  // A provider key file left in the standard folder follows into the folder in use.
  if (!config_override) {
    const fs::path config = state->current_config_dir();
    const fs::path carried = state->default_config_dir / "prompt-api.json";
    // Nothing is copied when the folder in use is the standard one, since the file would then
    // already exist there; the copy is written synced, with owner-only permissions.
    if (!path_exists(config / "prompt-api.json") && is_file(carried)) {
      if (auto data = read_file_bytes(carried); data && !platform::create_private_dirs(config)) {
        platform::atomic_write(config / "prompt-api.json", *data, {.sync = true, .mode = 0600});
      }
    }
  }

  state->update_dir = state->desktop_data_dir / "updates";
  return state;
}

// Returns both portable candidates, new first, without the probe or rename that
// resolve_shared_state may do.
std::vector<fs::path> candidate_desktop_data_dirs(const fs::path& exe_path, const platform::EnvLookup& env) {
  if (auto v = env_text(env, kEnvDesktopDataDir)) return {fs::path(*v)};
  if (auto rt = find_portable_runtime(exe_path)) {
    return {rt->runtime_dir / "quorvel_data" / "desktop", rt->base_dir / "data" / "desktop"};
  }
  return {platform::user_data_dir(env) / "quorvel-desktop"};
}

fs::path webview_data_dir(const fs::path& desktop_data_dir) { return desktop_data_dir / "webkitgtk"; }

fs::path prepare_webview_data_dir(const fs::path& desktop_data_dir) {
  const fs::path dir = webview_data_dir(desktop_data_dir);
  // The move happens only when no webkitgtk folder exists yet and the earlier one is a directory,
  // so existing web view data is never replaced.
  const fs::path earlier = desktop_data_dir / "webview2";
  std::error_code ec;
  // The pages' stored data (their local settings) goes along; a failed move just starts afresh.
  if (!fs::exists(dir, ec) && fs::is_directory(earlier, ec)) fs::rename(earlier, dir, ec);
  platform::create_private_dirs(dir);
  return dir;
}

}  // namespace quorvel::shell
