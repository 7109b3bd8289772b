/*
 * Decides whether the process answering on the backend port is this install's own backend, and
 * what to do about it. probe_running_backend probes the port, queries capabilities and desktop
 * info with a fresh nonce, and checks app, runtime_control_version, build and a proof derived from
 * desktop_token. It then reuses the backend, adopts its configuration folder, or returns a
 * failure. run_recovery_helper runs this executable's recovery mode as a child and parses its
 * single JSON reply; describe_port_owner and stop_old_backend_task are built on it.
 */
#include "shell/launcher/identity.h"

#include "common/desktop_proof.h"
#include "common/file_text.h"
#include "common/json_read.h"
#include "common/random.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "shell/desktop_log.h"
#include "shell/desktop_settings.h"
#include "shell/launcher/environment_check.h"
#include "common/text.h"
#include "shell/launcher/text_lines.h"

namespace quorvel::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto kFirstConnect = std::chrono::milliseconds(100);
constexpr auto kLaterConnect = std::chrono::milliseconds(80);
constexpr std::size_t kTokenBytes = 32;

constexpr const char* kHelperUnclear = "无法确认旧后台状态，请手动检查。";
constexpr const char* kOtherSettings = "网站后台正在使用另一套设置。请关闭对应的网站后台后重试；无需关闭 ComfyUI。";
constexpr const char* kIncompatible = "当前运行的羽澄后台版本不兼容或响应异常。";
constexpr const char* kOtherBuild = "当前运行的羽澄后台与软件版本不同。";
constexpr const char* kNoConfigDir = "无法确认网站后台的设置位置，请重新启动网站后台。";

// Accepts exactly 64 lowercase hex characters (32 bytes); an uppercase or shorter token is
// rejected and replaced.
bool is_hex_token(std::string_view t) {
  return t.size() == kTokenBytes * 2 &&
         t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<json> get_json(std::uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  auto outcome = backend_request(port, path, std::nullopt, limit);
  // Any failure collapses to nullopt, so callers see only whether a JSON reply arrived.
  if (auto* value = std::get_if<json>(&outcome)) return std::move(*value);
  return std::nullopt;
}

}  // namespace

std::string string_field(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool same_folder(const std::string& a, const fs::path& b) {
  // Blank text never matches, even when b is empty.
  return !trim_text(a).empty() && normalize_path_text(a) == normalize_path_text(b.string());
}

std::string desktop_token(const SharedState& state) {
  const fs::path file = state.desktop_data_dir / "desktop-token";
  if (auto text = read_small_file(file)) {
    const std::string token = trim_text(*text);
    if (is_hex_token(token)) return token;
  }
  // A token file that is missing or invalid is replaced with fresh random bytes. When random
  // generation fails, the result is empty.
  const std::string token = random_hex(kTokenBytes).value_or("");
  if (token.empty()) return {};
  platform::create_private_dirs(state.desktop_data_dir);
  // A truthy result from atomic_write is taken as a failed write and gives an empty token. After a
  // write that succeeds, the file is read back below.
  if (platform::atomic_write(file, token, {.sync = true, .mode = 0600})) return {};
  // Another start may have written its own at the same moment: the file is what counts.
  if (auto text = read_small_file(file); text && trim_text(*text) == token) return token;
  // When another start's token won, the result is empty rather than a token the file does not
  // hold.
  return {};
}

Result<json> run_recovery_helper(const fs::path& program, std::string_view action, const std::optional<json>& argument,
                                 std::uint16_t port, std::uint16_t comfy_port, std::chrono::milliseconds limit) {
  platform::SpawnOptions options;
  options.argv = {program.string(), "--backend-recovery", std::string(action)};
  // The argument goes in as a single argv entry of compact JSON, with invalid UTF-8 replaced.
  if (argument) options.argv.push_back(argument->dump(-1, ' ', false, json::error_handler_t::replace));
  options.env_set = {{"PYTHONUTF8", "1"},
                     {"PYTHONIOENCODING", "utf-8"},
                     {"QUORVEL_PORT", std::to_string(port)},
                     {"QUORVEL_COMFY_PORT", std::to_string(comfy_port)}};
  options.env_unset = {std::string(kDesktopTokenVariable)};
  const platform::RunResult run = platform::run(std::move(options), limit);
  // A spawn failure, a timeout, or output that is not one JSON object all give the same "unclear"
  // message.
  if (run.spawn_error || run.timed_out) return Result<json>::fail(kHelperUnclear);
  const std::string text = trim_text(utf8_with_replacement(run.out));
  const json reply = read_json(text);
  if (reply.is_discarded() || !reply.is_object()) return Result<json>::fail(kHelperUnclear);
  if (reply.value("ok", false) == true) {
    const auto it = reply.find("result");
    // A success with no result field yields JSON null, so callers must check its type.
    return Result<json>::ok(it == reply.end() ? json(nullptr) : *it);
  }
  const std::string error = string_field(reply, "error");
  return Result<json>::fail(error.empty() ? "无法处理旧后台" : error);
}

std::string describe_port_owner(const fs::path& program, std::uint16_t port, std::uint16_t comfy_port,
                                bool old_backend_assumed) {
  // Only the first owner is described. A helper failure, a non-object result or an empty owners
  // list falls through to the generic sentences.
  const auto owners = run_recovery_helper(program, "port-owner", std::nullopt, port, comfy_port);
  if (owners && owners->is_object()) {
    const auto it = owners->find("owners");
    if (it != owners->end() && it->is_array() && !it->empty()) {
      const json& owner = it->front();
      std::string name = string_field(owner, "name");
      // A missing or non-text name is shown as a placeholder, and a missing or non-unsigned pid is
      // shown as 0.
      if (!owner.is_object() || !owner.contains("name") || !owner["name"].is_string()) name = "未知程序";
      std::uint64_t pid = 0;
      if (owner.is_object() && owner.contains("pid") && owner["pid"].is_number_unsigned()) {
        pid = owner["pid"].get<std::uint64_t>();
      }
      const bool ours = owner.is_object() && owner.value("is_quorvel", false) == true;
      if (ours) {
        return "当前运行的是旧版或未完全响应的羽澄后台（" + name + "，PID " + std::to_string(pid) +
               "），请先关闭该进程后重试。";
      }
      return std::to_string(port) + " 端口已被其他程序占用：" + name + "（PID " + std::to_string(pid) +
             "）。请先关闭该程序后再重试。";
    }
  }
  if (old_backend_assumed) return "当前运行的是旧版羽澄后台，请关闭旧后台后重试。";
  return std::to_string(port) + " 端口已被其他程序占用，请先关闭占用该端口的程序后再重试。";
}

Outcome<bool> probe_running_backend(SharedState& state, const fs::path& engine_root, bool first,
                                    const platform::EnvLookup& env) {
  const std::uint16_t port = state.backend_port.load();
  // Nothing listening means no backend yet (false). The first probe allows a longer connect time
  // than the probes inside the wait loop.
  if (!platform::tcp_probe("127.0.0.1", port, first ? kFirstConnect : kLaterConnect)) return false;
  const auto owner = [&](bool old_backend) {
    return failure(describe_port_owner(state.exe_path, port, state.comfy_port, old_backend));
  };

  // Each probe uses a new nonce for the proof. If random generation fails, the literal "0" is used
  // instead.
  const std::string nonce = random_hex(16).value_or("0");
  const auto capabilities = get_json(port, "/api/tool-capabilities", kIdentityRequestLimit);
  const auto info = get_json(port, "/api/desktop-info?" + std::string(kProofNonceParam) + "=" + nonce,
                             kIdentityRequestLimit);
  // Before spawning, each of these failures names the port owner or a conflict; inside the wait
  // loop they only mean "not ready yet". Missing desktop info alone is described as an old
  // backend.
  if (!capabilities && !info) return first ? Outcome<bool>(owner(false)) : Outcome<bool>(false);
  if (!info) return first ? Outcome<bool>(owner(true)) : Outcome<bool>(false);
  if (string_field(*info, "app") != "quorvel") return first ? Outcome<bool>(owner(false)) : Outcome<bool>(false);
  if (!capabilities) return first ? Outcome<bool>(conflict_error_from_message(kIncompatible)) : Outcome<bool>(false);
  const auto version = capabilities->is_object() ? capabilities->find("runtime_control_version") : capabilities->end();
  const bool version_ok = capabilities->is_object() && version != capabilities->end() &&
                          version->is_number_integer() && version->get<long long>() == 1;
  // A runtime_control_version other than the integer 1, or a build different from
  // state.site_build, is a conflict even inside the wait loop.
  if (!version_ok || string_field(*info, "build") != state.site_build) {
    return conflict_error_from_message(kOtherBuild);
  }
  // Only a backend holding this install's secret is reused or adopted.
  const std::string token = desktop_token(state);
  // An empty token always fails the proof check.
  if (token.empty() || !proofs_equal(string_field(*info, std::string(kProofField).c_str()), desktop_proof(token, nonce))) {
    return first ? Outcome<bool>(conflict_error_from_message(kIncompatible)) : Outcome<bool>(false);
  }

  const auto config = info->find("config_dir");
  if (config == info->end() || !config->is_string() || !fs::path(config->get<std::string>()).is_absolute()) {
    // A missing or relative config_dir fails both before spawning and inside the loop.
    return failure(kNoConfigDir);
  }
  const std::string backend_config = config->get<std::string>();
  if (normalize_path_text(backend_config) == normalize_path_text(state.current_config_dir().string())) return true;

  // A non-blank QUORVEL_CONFIG_DIR forbids adopting a backend that uses a different folder.
  if (auto v = env("QUORVEL_CONFIG_DIR"); v && !trim_text(*v).empty()) return failure(kOtherSettings);
  auto settings = backend_request(port, "/api/settings", std::nullopt, kAdoptSettingsLimit);
  if (auto* f = std::get_if<ShellError>(&settings)) return *f;
  const json& reply = std::get<json>(settings);
  const auto file_text = read_small_file(fs::path(backend_config) / "settings.json");
  const json file = file_text ? read_json(*file_text) : json();
  if (file.is_discarded() || !file.is_object()) return failure(kOtherSettings);
  const json reply_settings = reply.is_object() ? reply.value("settings", json()) : json();
  const bool configured = reply.is_object() && reply.value("configured", false) == true;
  // Adopts the backend only when it reports configured and both its live settings and its saved
  // settings.json name engine_root as comfy_dir. The launcher configuration records the root and
  // the folder before the state switches to that folder.
  if (configured && same_folder(string_field(reply_settings, "comfy_dir"), engine_root) &&
      same_folder(string_field(file, "comfy_dir"), engine_root)) {
    auto launcher = load_launcher_config(state);
    launcher["root"] = engine_root.string();
    launcher["backendConfigDir"] = backend_config;
    write_desktop_settings(state, launcher);
    set_config_dir(state, fs::path(backend_config));
    append_desktop_log(state, "Reusing verified website backend and its saved configuration");
    return true;
  }
  return failure(kOtherSettings);
}

json stop_old_backend_task(SharedState& state, const json& inspect_result) {
  const auto stopped =
      run_recovery_helper(state.exe_path, "stop", inspect_result, state.backend_port.load(), state.comfy_port);
  // The launcher reply: ok false with the helper's error text, or ok true.
  if (!stopped) return json{{"ok", false}, {"error", stopped.error}};
  return json{{"ok", true}};
}

}  // namespace quorvel::shell
