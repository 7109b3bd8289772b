/*
 * Checks a chosen engine before the backend starts and keeps the backend's configuration folder
 * paired with that engine. run_runtime_check runs the engine's Python with an inline import
 * script, and judge_runtime_check reads the marker line from its output. check_disk_space compares
 * the free bytes against a GiB floor. switch_config_dir_for_root picks the settings folder beside
 * the engine or the per-user default, copies the prompt-provider file across, and stops the
 * backend child before switching.
 */
#include "shell/launcher/environment_check.h"

#include <nlohmann/json.hpp>

#include "common/file_text.h"
#include "common/json_read.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "shell/backend_child.h"
#include "shell/desktop_log.h"
#include "common/text.h"
#include "shell/launcher/text_lines.h"

namespace quorvel::shell {
namespace fs = std::filesystem;

namespace {


// Each import failure is caught and recorded, so a healthy interpreter exits 0 and prints exactly
// one marker line carrying the JSON report.
constexpr std::string_view kScript = R"(import importlib, json
report = {"missing": [], "cuda": False}
for name in ("aiohttp", "psutil", "PIL", "torch", "numpy", "safetensors", "onnxruntime"):
    try:
        importlib.import_module(name)
    except Exception:
        report["missing"].append(name)
print("QUORVEL_CHECK=" + json.dumps(report), flush=True)
)";

constexpr const char* kCannotStart = "这个运行环境无法启动，请重新选择完整运行资源包。";
constexpr const char* kUnfinished = "环境检查未完成，请重新选择完整运行资源包。";
constexpr const char* kIncomplete = "运行资源不完整。请选择配套的完整运行资源包，无需自行安装命令行工具。";

// A folder counts as holding saved settings when either of the two files is present.
bool holds_saved_settings(const fs::path& dir) {
  return is_file(dir / "settings.json") || is_file(dir / "prompt-api.json");
}

}  // namespace

std::string_view runtime_check_script() { return kScript; }

std::optional<std::string> judge_runtime_check(int exit_code, std::string_view output) {
  // A non-zero exit fails before the output is looked at.
  if (exit_code != 0) return kCannotStart;
  const std::string text = utf8_with_replacement(output);
  for (const std::string& line : split_lines(text)) {
    // Only the first line that starts with the marker is judged, and later ones are ignored.
    // Output with no such line is reported as an unfinished check.
    if (line.rfind(kCheckMarker, 0) != 0) continue;
    const auto report = read_json(line.substr(kCheckMarker.size()));
    if (report.is_discarded()) return kUnfinished;
    if (report.is_object()) {
      const auto it = report.find("missing");
      // Only a non-empty missing array fails. A report that is not an object, or that has no
      // missing array, passes.
      if (it != report.end() && it->is_array() && !it->empty()) return kIncomplete;
    }
    return std::nullopt;
  }
  return kUnfinished;
}

std::optional<std::string> run_runtime_check(const RuntimeLocation& runtime, std::chrono::milliseconds limit) {
  platform::SpawnOptions options;
  options.argv = {runtime.python.string(), "-s", "-c", std::string(kScript)};
  options.cwd = runtime.root;
  options.env_set = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}};
  options.env_unset = {"QUORVEL_DESKTOP_TOKEN"};
  const platform::RunResult result = platform::run(std::move(options), limit);
  if (result.spawn_error) return kCannotStart;
  if (result.timed_out) return kUnfinished;
  return judge_runtime_check(result.exit_code, result.out);
}

std::optional<std::string> check_disk_space(const fs::path& root, const FreeSpaceQuery& query) {
  const auto free = query(root);
  if (!free) return std::nullopt;
  // Free bytes are converted to GiB. For example, 4831838208 bytes is 4.5 GiB, which is below 5.0
  // and fails. A query that returns nothing passes.
  if (static_cast<double>(*free) / static_cast<double>(1ull << 30) < kMinFreeGiB) {
    return "这个磁盘的可用空间不足 5 GB，请先腾出空间再继续。";
  }
  return std::nullopt;
}

std::optional<std::string> check_disk_space(const fs::path& root) {
  return check_disk_space(root, platform::free_disk_bytes);
}

void set_config_dir(SharedState& state, const fs::path& dir) { state.config_dir.set(dir); }

void switch_config_dir_for_root(SharedState& state, const fs::path& root, const platform::EnvLookup& env) {
  // A non-blank QUORVEL_CONFIG_DIR, or portable mode, keeps the current folder untouched.
  if (auto v = env("QUORVEL_CONFIG_DIR"); v && !trim_text(*v).empty()) return;
  if (state.portable_root) return;
  fs::path candidate = state.default_config_dir;
  const fs::path parent = root.parent_path();
  // A root with no distinct parent, such as the filesystem top, leaves the candidate at the
  // per-user default.
  if (!parent.empty() && parent != root) {
    const fs::path q = parent / "quorvel_data" / "settings";
    if (holds_saved_settings(q)) candidate = q;
  }
  const fs::path current = state.current_config_dir();
  // The two folders are compared as normalised text; no switch happens when they match.
  if (normalize_path_text(candidate.string()) == normalize_path_text(current.string())) return;

  // Copied only when the target lacks the file and the current folder has it, so a provider file
  // already in the target is never overwritten. It is written with mode 0600 after the read and
  // the folder creation.
  if (!is_file(candidate / "prompt-api.json") && is_file(current / "prompt-api.json")) {
    // The provider keys follow the user into the engine's own settings folder.
    if (auto data = read_file_bytes(current / "prompt-api.json"); data && !platform::create_private_dirs(candidate)) {
      platform::atomic_write(candidate / "prompt-api.json", *data, {.sync = true, .mode = 0600});
    }
  }
  stop_backend_child(state, kStopWaitEngineFolderChanged);  // it runs with the old folder; no child: nothing happens
  set_config_dir(state, candidate);
  append_desktop_log(state, "Switched standalone config_dir to match selected ComfyUI");
}

}  // namespace quorvel::shell
