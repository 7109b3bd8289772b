#include "shell/launcher/start_routine.h"

#include <thread>

#include "common/file_text.h"
#include "common/json_read.h"
#include "platform/loopback_port.h"
#include "platform/net.h"
#include "shell/desktop_log.h"
#include "shell/desktop_settings.h"
#include "shell/backend_child.h"
#include "shell/launcher/backend_spawn.h"
#include "shell/launcher/device_check.h"
#include "shell/launcher/environment_check.h"
#include "shell/launcher/identity.h"

namespace quorvel::shell {
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPortAnswerLimit = std::chrono::milliseconds(600);
constexpr auto kFallbackAnswerLimit = std::chrono::milliseconds(400);
constexpr auto kDeadChildProbe = std::chrono::milliseconds(200);
constexpr const char* kCancelled = "已取消启动";

bool exists(const std::string& text) {
  std::error_code ec;
  return !text.empty() && fs::exists(fs::path(text), ec);
}

// The saved settings already name this engine and two existing folders.
bool saved_settings_match(const fs::path& config_dir, const fs::path& root) {
  const auto text = read_small_file(config_dir / "settings.json");
  if (!text) return false;
  const json saved = read_json(*text);
  if (saved.is_discarded() || !saved.is_object()) return false;
  const std::string models = string_field(saved, "models_dir");
  const std::string output = string_field(saved, "output_dir");
  return same_folder(string_field(saved, "comfy_dir"), root) && !models.empty() && !output.empty() &&
         is_dir(models) && is_dir(output);
}

// Under the child's lock: whether the held backend child is still running (ended ones are dropped).
bool child_still_running(SharedState& state) {
  return state.backend_child.with([](std::optional<platform::Child>& child) {
    if (!child) return false;
    if (child->poll().has_value()) {
      child.reset();
      return false;
    }
    return true;
  });
}

}  // namespace

StartContext default_start_context(std::shared_ptr<SharedState> state, LauncherHost& host) {
  StartContext context;
  context.state = std::move(state);
  context.host = &host;
  context.env = platform::process_env();
  context.runtime_check = [](const RuntimeLocation& rt) { return run_runtime_check(rt); };
  context.disk_check = [](const fs::path& root) { return check_disk_space(root); };
  return context;
}

void backend_output_to_log(SharedState& state, const std::string& line) { append_desktop_log(state, line); }

std::uint16_t choose_backend_port(SharedState& state, const std::vector<std::uint16_t>& fallbacks) {
  if (state.explicit_port) return *state.explicit_port;
  const std::uint16_t current = state.backend_port.load();
  // Something answering may be a backend of ours; the identity check decides.
  if (platform::tcp_probe("127.0.0.1", current, kPortAnswerLimit)) return current;
  if (platform::try_bind_loopback(current)) return current;
  for (const std::uint16_t candidate : fallbacks) {
    if (candidate != 0 && platform::tcp_probe("127.0.0.1", candidate, kFallbackAnswerLimit)) continue;
    if (const auto bound = platform::try_bind_loopback(candidate); bound && *bound != 0) {
      append_desktop_log(state, "Default port " + std::to_string(current) + " unavailable, falling back to " +
                                    std::to_string(*bound));
      return *bound;
    }
  }
  return current;
}

Outcome<json> prepare_and_start_backend(StartContext& context, bool prepare_only) {
  SharedState& state = *context.state;
  LauncherHost& host = *context.host;
  const platform::EnvLookup env = context.env ? context.env : platform::process_env();

  // 1. The engine named by the launcher configuration.
  const auto launcher = load_launcher_config(state);
  const std::string root_text = string_field(launcher, "root");
  const auto located = locate_comfy_runtime(root_text);
  if (!located) return failure(located.error);
  const RuntimeLocation runtime = *located;
  const bool pending = state.pending_root.get().has_value();

  // 2-3. The full path checks the environment when something may have changed.
  const auto onboarding = launcher.find("needsOnboarding");
  const bool full = pending || prepare_only || onboarding == launcher.end() || *onboarding != false;
  if (full) {
    emit_launcher_status(state, host, "正在检查创作环境", "正在确认运行资源是否完整。");
    if (context.runtime_check) {
      if (auto error = context.runtime_check(runtime)) return failure(*error);
    }
    if (context.disk_check) {
      if (auto error = context.disk_check(runtime.root)) return failure(*error);
    }
    if (state.quitting.load()) return failure(kCancelled);
  }

  // 4-6. Port and configuration folder.
  emit_launcher_status(state, host, "正在打开羽澄", "正在准备工作区。");
  const std::uint16_t port = choose_backend_port(state, context.fallback_ports);
  state.backend_port.store(port);
  switch_config_dir_for_root(state, runtime.root, env);

  // 7. Whatever already answers on the port.
  auto probe = probe_running_backend(state, runtime.root, true, env);
  if (auto* f = std::get_if<ShellError>(&probe)) return *f;
  bool reused = std::get<bool>(probe);

  if (!reused) {
    // 8. Start the backend unless the child of an earlier attempt still runs.
    emit_splash_progress(state, host, 76, "正在启动本地后台");
    if (!child_still_running(state)) {
      if (state.quitting.load()) return failure(kCancelled);
      BackendLaunch launch;
      launch.program = state.exe_path;
      launch.site_dir = state.website_dir;
      launch.port = port;
      launch.comfy_port = state.comfy_port;
      launch.engine_root = runtime.root;
      launch.config_dir = state.current_config_dir();
      launch.cache_dir = state.desktop_data_dir / "thumbnails";
      launch.update_dir = state.update_dir;
      launch.desktop_token = desktop_token(state);
      launch.sink = [keep = context.state](const std::string& line) { backend_output_to_log(*keep, line); };
      auto spawned = spawn_backend(launch);
      if (!spawned) return failure(spawned.error);
      platform::Child child = std::move(*spawned.value);
      // The quit flow takes the child from the slot; a child spawned while it ran is stopped here.
      const bool stored = state.backend_child.with([&](std::optional<platform::Child>& slot) {
        if (state.quitting.load()) return false;
        slot = std::move(child);
        return true;
      });
      if (!stored) {
        kill_process_tree(child, kStopWaitQuitDuringStart);
        return failure(kCancelled);
      }
    }

    // 9. Wait for its identity.
    const auto deadline = Clock::now() + context.identity_wait;
    for (;;) {
      auto later = probe_running_backend(state, runtime.root, false, env);
      if (auto* f = std::get_if<ShellError>(&later)) return *f;
      if (std::get<bool>(later)) break;
      if (state.quitting.load()) return failure(kCancelled);
      if (!child_still_running(state)) {
        if (platform::tcp_probe("127.0.0.1", port, kDeadChildProbe)) {
          return failure(describe_port_owner(state.exe_path, port, state.comfy_port, false));
        }
        return failure("羽澄后台启动失败，请检查日志或 " + std::to_string(port) + " 端口。");
      }
      if (Clock::now() >= deadline) return failure("羽澄后台启动超时。");
      std::this_thread::sleep_for(kWaitRound);
    }
  }

  // 10. Settings in line with the engine.
  json settings_reply;
  const bool pending_now = state.pending_root.get().has_value();
  const bool shortcut = !pending_now && !prepare_only && saved_settings_match(state.current_config_dir(), runtime.root);
  if (!shortcut) {
    auto got = backend_request(port, prepare_only ? "/api/settings" : "/api/settings?scope=basic", std::nullopt,
                               kSettingsLimit);
    if (auto* f = std::get_if<ShellError>(&got)) return *f;
    settings_reply = std::get<json>(got);
    const json current = settings_reply.is_object() ? settings_reply.value("settings", json()) : json();
    const std::string models = string_field(current, "models_dir");
    const std::string output = string_field(current, "output_dir");
    const bool same_root = same_folder(string_field(current, "comfy_dir"), runtime.root);
    // The user's own folders survive picking the same engine again; they are reset only for
    // another engine or when they no longer exist.
    const bool reset_folders = !same_root || !exists(models) || !exists(output);
    const bool configured = settings_reply.is_object() && settings_reply.value("configured", false) == true;
    if (!(configured && same_root && !reset_folders)) {
      json update{{"comfy_dir", runtime.root.string()}};
      if (reset_folders) {
        update["models_dir"] = (runtime.root / "models").string();
        update["output_dir"] = (runtime.root / "output").string();
      }
      auto posted = backend_request(port, "/api/settings", update, kSettingsLimit);
      if (auto* f = std::get_if<ShellError>(&posted)) return *f;
      if (prepare_only) {
        auto again = backend_request(port, "/api/settings", std::nullopt, kSettingsLimit);
        if (auto* f = std::get_if<ShellError>(&again)) return *f;
        settings_reply = std::get<json>(again);
      }
    }
  }

  // 11. A prepare-only run ends with the inventory.
  if (prepare_only) {
    const json inventory = settings_reply.is_object() ? settings_reply.value("inventory", json()) : json();
    return json{{"ok", true}, {"inventory", inventory}};
  }

  // 12. Hand the main window over to the backend's page.
  if (state.quitting.load()) return failure(kCancelled);
  if (!host.has_window("main")) return failure("主窗口未就绪");
  const std::string url = backend_base_url(port);
  emit_splash_progress(state, host, 88, "正在打开工作台");
  if (auto error = host.navigate("main", url)) return failure("打开工作台失败：" + *error);
  std::thread([keep = context.state, wait = context.boot_deadline] {
    std::this_thread::sleep_for(wait);
    raise_boot_signal(*keep);
  }).detach();

  auto record = load_launcher_config(state);
  record["root"] = runtime.root.string();
  record["verifiedRoot"] = runtime.root.string();
  if (const auto report = state.hardware_report.get()) record["deviceKey"] = report->deviceKey;
  record["backendConfigDir"] = state.current_config_dir().string();
  write_desktop_settings(state, record);
  state.pending_root.set(std::nullopt);
  return json{{"ok", true}};
}

}  // namespace quorvel::shell
