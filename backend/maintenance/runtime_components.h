// The engine plugins, packages and files the workflows need: the site's manifest
// (runtime_components.json), what of it the engine folder holds, and the one synchronisation
// task that downloads, verifies and installs what is missing, with backups and rollback.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/engine/folders.h"

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::maintenance {

struct ComponentSource {
  std::string url;
  std::string label;  // empty: "镜像源 <n>"
};

struct ComponentWheel {
  std::string arch, py, cuda, sha256;
  std::vector<ComponentSource> sources;
  std::string file_name;  // the last segment of the first source, percent-decoded
};

struct ComponentEntry {
  std::string id, name, kind, target, version;
  bool required = true;
  std::vector<std::string> features, verify_paths, strip_paths, pip_packages;
  std::string sha256;  // lower case
  std::uint64_t size = 0;
  std::vector<ComponentSource> sources;
  bool run_requirements = false;
  std::vector<ComponentWheel> wheels;
  std::string pip_spec;
  std::string git;
  std::string bad_field;  // the first field that fails its check: the entry is not syncable
};

struct ComponentManifest {
  int schema = 1;
  std::string updated;
  std::string min_comfyui_version;
  std::vector<std::string> protected_packages;
  std::vector<std::string> pip_mirrors;
  std::vector<ComponentEntry> components;
};

// The manifest of a parsed document (entries without `id` are left out; values checked).
ComponentManifest parse_manifest(const nlohmann::json& document);
// The site's runtime_components.json; when missing, schema 1 without components, the default
// protected packages and mirrors.
ComponentManifest load_manifest(const std::filesystem::path& site);

// Digit runs compared as integers, the shorter list padded with zeros: <0, 0, >0.
int compare_versions(std::string_view a, std::string_view b);

// One path segment: a letter or digit, then letters, digits, ".", "_" or "-"; ≤ 128; no "..".
bool valid_segment(std::string_view text);

struct PythonEnv {
  std::optional<std::filesystem::path> interpreter;
  std::string py_tag;    // "cp311"
  std::string cuda_tag;  // "cu124", or empty
  std::string arch;      // "linux_x86_64"
  std::map<std::string, std::string> packages;  // normalised name → version
};

// The "cpXY" tag of the interpreter's environment ("python3X.dll" beside it, else its
// "lib/python3.X" folder), or empty.
std::string py_tag_of(const std::filesystem::path& interpreter);
// "cu" + the digits after "+cu" in the installed torch version, or empty.
std::string cuda_tag_of(const std::map<std::string, std::string>& packages);
// The engine's interpreter by the shared rule and its environment (packages only when asked).
PythonEnv detect_python_env(const std::filesystem::path& engine, bool scan_packages = true);

// The first wheel fitting the environment that has sources, or null.
const ComponentWheel* choose_wheel(const ComponentEntry& entry, const PythonEnv& env);

struct ComponentState {
  std::string status;  // installed, missing, outdated
  std::string installed_version;
  bool syncable = false;
  std::string detail;
};
// What the engine folder holds of one entry; `records` is runtime-components-state.json.
ComponentState inspect_component(const ComponentEntry& entry, const std::filesystem::path& engine,
                                 const PythonEnv& env, const nlohmann::json& records);

// Percent of the i-th of n components (from 0): base 18 + ⌊i/n × 56⌋, span max(8, ⌊56/n⌋).
struct PercentStep {
  int base = 0;
  int span = 0;
};
PercentStep percent_plan(int index, int count);

// The status reply for a saved engine folder (empty: none bound).
nlohmann::ordered_json status(const std::filesystem::path& site, const std::filesystem::path& engine,
                              const std::filesystem::path& config);
// The quick summary the generation preflight reads.
nlohmann::ordered_json preflight_summary(const std::filesystem::path& site, const std::filesystem::path& engine,
                                         const std::filesystem::path& config);

// A plugin's requirements.txt without option lines ("-e", "-r", "--index-url", …), which
// are returned in `dropped`.
std::string requirements_without_options(std::string_view text, std::vector<std::string>& dropped);

// Repairs what an interrupted install left in the engine folder: the swap its journal names is
// finished (its record written into `config`) or undone; partial copies of ended processes go;
// leftover backups of older builds (".<target>.quorvel-bak-<epoch>" in custom_nodes,
// "<file>.quorvel-bak" of runtime files) come back when their target is missing or incomplete.
void heal_backups(const std::filesystem::path& engine, const std::filesystem::path& config,
                  const ComponentManifest& manifest);

struct SyncContext {
  std::filesystem::path site, engine, config;
  engine::EnginePlace place;
  std::function<std::optional<std::string>()> busy_problem;
  std::function<bool(std::chrono::milliseconds)> wait_for_stop;
  std::chrono::milliseconds installer_limit{300'000};
};

// Starts a synchronisation of `ids` (nothing: every syncable component not installed) and
// answers the task; a running task is answered unchanged. Throws BusyError or ValidationError.
nlohmann::ordered_json start_sync(const std::optional<std::vector<std::string>>& ids, const SyncContext& context);
// A done or failed task back to idle; answers the task.
nlohmann::ordered_json reset_idle();
// The task now.
nlohmann::ordered_json current_task();

// What an engine version switch answers while a synchronisation runs: the two would rewrite
// the same folders.
inline constexpr const char* kSyncBusyMessage = "正在同步插件，请等待当前任务完成";
// True from a synchronisation's start until its task is done or failed.
bool sync_running();

// The three routes and the preflight section; heals leftover backups of the saved engine.
void register_component_routes(ServiceContext& service);

}  // namespace quorvel::backend::maintenance
