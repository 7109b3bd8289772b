/*
 * Closes the image engine before the program exits or updates, and refuses while model downloads
 * or generations are running. close_comfyui checks in a fixed order: active downloads, then
 * whether anything is alive (the engine record on disk plus a loopback port probe), then the
 * backend's engine status, then the engine's own /queue. It then asks the backend to stop the
 * engine, or runs this executable's engine-close mode as a fallback. The engine record file may
 * also be rewritten by other writers, so it is cleared only through reset_engine_record_if_same.
 * stop_backend_for_update runs the same close and then stops the backend child and anything still
 * answering on the backend port.
 */
#include "shell/launcher/engine_shutdown.h"

#include <algorithm>
#include <mutex>

#include "common/file_text.h"
#include "common/json_read.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "shell/backend_child.h"
#include "shell/desktop_log.h"
#include "shell/desktop_settings.h"
#include "shell/engine_locator.h"
#include "shell/launcher/identity.h"
#include "platform/loopback_http.h"
#include "common/text.h"
#include "shell/launcher/text_lines.h"

namespace quorvel::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Time limits for each call: short connect probes for the engine and update checks, medium limits
// for backend HTTP requests, and the longest for the stop control, which waits for the engine to
// stop.
constexpr auto kEngineProbe = std::chrono::milliseconds(80);
constexpr auto kDownloadsLimit = std::chrono::milliseconds(1500);
constexpr auto kStatusLimit = std::chrono::milliseconds(4000);
constexpr auto kQueueLimit = std::chrono::milliseconds(1500);
constexpr auto kControlLimit = std::chrono::milliseconds(20000);
constexpr auto kUpdateProbe = std::chrono::milliseconds(120);
constexpr auto kUpdateInfoLimit = std::chrono::milliseconds(1800);
constexpr const char* kRecordFile = "comfy-process.json";
constexpr const char* kJobsRunning = "还有生成任务，请完成或取消后再退出。";

// Serialises the compare-and-reset of the engine record within this process.
std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}

// Returns an empty object when the file is missing, unreadable, not JSON or not an object, so
// callers can use find and value without checking the type first.
json read_record(const fs::path& config_dir) {
  const auto text = read_small_file(config_dir / kRecordFile);
  if (!text) return json::object();
  json record = read_json(*text);
  return record.is_discarded() || !record.is_object() ? json::object() : record;
}

std::uint64_t record_pid(const json& record) {
  const auto it = record.find("pid");
  if (it == record.end() || !it->is_number_integer()) return 0;
  // Both missing and non-integer pids give 0. A negative signed pid is clamped to 0 (for example
  // -5 gives 0), so it also reads as having no pid.
  return it->is_number_unsigned() ? it->get<std::uint64_t>() : static_cast<std::uint64_t>(std::max<long long>(0, it->get<long long>()));
}

// A record counts only when owned is exactly true and the pid is nonzero; any other record sends
// the close down the port-probe-only path.
bool usable(const json& record) { return record.value("owned", false) == true && record_pid(record) != 0; }

std::optional<std::uint64_t> unsigned_field(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  // Only non-negative integers pass. A negative, fractional or text count reads as absent, and
  // callers treat that as no activity.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Unknown covers a failed request, a non-2xx status or an unexpected body shape. Callers send
// Unknown to the fallback but refuse to close on Busy.
enum class Queue { Busy, Empty, Unknown };

Queue comfy_queue(std::uint16_t comfy_port) {
  platform::LoopbackRequest request;
  request.path = "/queue";
  const platform::LoopbackResponse reply = platform::loopback_http(comfy_port, request, kQueueLimit);
  if (reply.status < 200 || reply.status >= 300) return Queue::Unknown;
  const json queue = read_json(reply.body);
  if (queue.is_discarded() || !queue.is_object()) return Queue::Unknown;
  const auto running = queue.find("queue_running");
  const auto pending = queue.find("queue_pending");
  if (running == queue.end() || pending == queue.end() || !running->is_array() || !pending->is_array()) {
    return Queue::Unknown;
  }
  // Busy as soon as either array has an entry, for example one running job and zero pending ones.
  return running->empty() && pending->empty() ? Queue::Empty : Queue::Busy;
}

// The single error that every "generation still running" path returns.
ShellError jobs_running() { return ShellError{kJobsRunning, true, false}; }

// Replaces only the first {e}; a pattern without one comes back unchanged.
std::string replace_e(std::string pattern, const std::string& e) {
  const auto at = pattern.find("{e}");
  if (at != std::string::npos) pattern.replace(at, 3, e);
  return pattern;
}

// Runs our engine-close mode; nothing on success, else its failure text.
std::optional<std::string> close_fallback(const ComfyCloseContext& c, const json& record) {
  // Prefers the engine folder named in a usable record and falls back to the launcher's root. When
  // both are blank there is nothing to close, and the function reports success.
  std::string folder = usable(record) && record.contains("comfy_dir") && record["comfy_dir"].is_string()
                           ? record["comfy_dir"].get<std::string>()
                           : std::string();
  if (trim_text(folder).empty()) folder = c.engine_root;
  if (trim_text(folder).empty()) return std::nullopt;
  const auto located = locate_comfy_runtime(folder);
  if (!located) return located.error;

  platform::SpawnOptions options;
  // The child gets the configuration folder and the located engine root as arguments and the
  // engine port through its environment. The desktop token is removed from its environment.
  options.argv = {c.program.string(), "--close-comfy-on-exit", c.config_dir.string(), located->root.string()};
  options.env_set = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"},
                     {"QUORVEL_COMFY_PORT", std::to_string(c.comfy_port)}};
  options.env_unset = {"QUORVEL_DESKTOP_TOKEN"};
  const platform::RunResult run = platform::run(std::move(options), c.fallback_limit);
  if (run.spawn_error) return "关闭 ComfyUI 失败：" + run.spawn_error.message();
  if (run.timed_out) return std::string("无法关闭 ComfyUI 服务，请稍后重试。");
  // Output is decoded with replacement and trimmed before parsing. When it is not JSON, the exit
  // code alone decides: 0 means success.
  const json reply = read_json(trim_text(utf8_with_replacement(run.out)));
  if (reply.is_discarded()) {
    if (run.exit_code == 0) return std::nullopt;
    return std::string("无法关闭 ComfyUI 服务，请稍后重试。");
  }
  if (reply.is_object() && reply.value("ok", false) == true) return std::nullopt;
  std::string error = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                          ? reply["error"].get<std::string>()
                          : std::string("无法关闭 ComfyUI 服务");
  // An error saying the engine already exited or its identity changed counts as success. The
  // record is cleared only if it still names the same process, so a newer record is kept.
  if (error.find("已退出") != std::string::npos || error.find("身份已变化") != std::string::npos) {
    if (c.log) c.log("ComfyUI already gone on exit: " + error);
    reset_engine_record_if_same(c.config_dir, record);
    return std::nullopt;
  }
  return error;
}

// Step 5 of the close: the fallback, whose failure a forced close only logs.
std::optional<ShellError> fallback_step(const ComfyCloseContext& c, const json& record, const std::string& log_text) {
  const auto error = close_fallback(c, record);
  if (!error) return std::nullopt;
  // A forced exit only logs the fallback's failure, with its text put in place of {e}, and carries
  // on as if the close worked.
  if (c.force) {
    if (c.log) c.log(replace_e(log_text, *error));
    return std::nullopt;
  }
  return failure(*error);
}

}  // namespace

// The mutex serialises callers only within this process. The pid and created comparison is what
// keeps a record that another process rewrote in the meantime. A created field missing on both
// sides compares equal, because both read as null.
void reset_engine_record_if_same(const fs::path& config_dir, const json& seen) {
  std::lock_guard lock(record_mutex());
  const json now = read_record(config_dir);
  if (record_pid(now) != record_pid(seen) || now.value("created", json()) != seen.value("created", json())) return;
  platform::atomic_write(config_dir / kRecordFile, "{}", {.sync = true, .mode = 0644});
}

std::optional<ShellError> close_comfyui(const ComfyCloseContext& c) {
  // 1. Downloads would be paused by an exit the user did not force.
  if (!c.force) {
    // A failed request or a missing count does not block the exit; only a positive active_count
    // does.
    auto downloads = backend_request(c.backend_port, "/api/model-downloads", std::nullopt, kDownloadsLimit);
    if (auto* value = std::get_if<json>(&downloads)) {
      if (auto n = unsigned_field(*value, "active_count"); n && *n > 0) {
        return failure("当前有 " + std::to_string(*n) + " 个模型正在下载，退出将暂停下载（下次打开可断点续传）。");
      }
    }
  }
  // 2. Nothing to close when the recorded engine is gone and nothing listens.
  const json record = read_record(c.config_dir);
  // With a usable record, the close is skipped only when the pid is dead and the port is silent as
  // well. Without a usable record, a silent port is enough. Anything found alive continues to step
  // 3.
  if (usable(record)) {
    const auto pid = static_cast<platform::ProcessId>(record_pid(record));
    if (!platform::process_alive(pid) && !platform::tcp_probe("127.0.0.1", c.comfy_port, kEngineProbe)) {
      reset_engine_record_if_same(c.config_dir, record);
      return std::nullopt;
    }
  } else if (!platform::tcp_probe("127.0.0.1", c.comfy_port, kEngineProbe)) {
    return std::nullopt;
  }
  // 3. Ask the backend what runs.
  auto status_reply = backend_request(c.backend_port, "/api/comfy-status", std::nullopt, kStatusLimit);
  const json* reply = std::get_if<json>(&status_reply);
  // Becomes null unless the reply is an object whose status field is an object; a null status goes
  // to step 4.
  const json status = reply && reply->is_object() ? reply->value("status", json()) : json();
  if (!status.is_object()) {
    // 4. Status unknown.
    if (comfy_queue(c.comfy_port) == Queue::Busy) return jobs_running();
    return fallback_step(c, record, "Force exit ignored disconnect close error: {e}");
  }
  // An engine that the backend neither controls nor owns is left running, and the close reports
  // success.
  if (status.value("controllable", false) != true && status.value("owned", false) != true) return std::nullopt;
  const Queue queue = comfy_queue(c.comfy_port);
  if (queue == Queue::Busy) return jobs_running();
  // An unreadable queue or an engine reported as unresponsive skips the backend's stop control and
  // goes straight to the fallback.
  if (queue == Queue::Unknown || status.value("state", json()) == "unresponsive") {
    return fallback_step(c, record, "Force exit ignored close error: {e}");
  }
  // 6. The backend closes the engine it owns.
  const json body{{"action", "stop"},
                  {"force", c.force},
                  {"expected", {{"pid", status.value("pid", json())}, {"created", status.value("created", json())}}}};
  // The body passes the pid and created values from the status reply (null when absent) as the
  // expected engine, together with the force flag.
  auto control = backend_request(c.backend_port, "/api/comfy-control", body, kControlLimit);
  if (std::holds_alternative<json>(control)) return std::nullopt;
  const std::string error = std::get<ShellError>(control).message;
  // A failure that mentions generation tasks, or a queue that has become busy since, is reported
  // as jobs running instead of going to the fallback.
  if (error.find("生成任务") != std::string::npos) return jobs_running();
  if (comfy_queue(c.comfy_port) == Queue::Busy) return jobs_running();
  return fallback_step(c, record, "Force exit ignored fallback error: {e}");
}

// The log closure captures state by reference, so the returned context must not outlive state.
// backend_port is read once, when the context is built.
ComfyCloseContext close_context_for(SharedState& state, bool force) {
  ComfyCloseContext c;
  c.backend_port = state.backend_port.load();
  c.comfy_port = state.comfy_port;
  c.config_dir = state.current_config_dir();
  const auto launcher = load_launcher_config(state);
  // engine_root stays empty when the launcher configuration has no text root.
  if (auto it = launcher.find("root"); it != launcher.end() && it->is_string()) c.engine_root = it->get<std::string>();
  c.program = state.exe_path;
  c.force = force;
  c.log = [&state](const std::string& line) { append_desktop_log(state, line); };
  return c;
}

std::optional<ShellError> close_comfyui_for_exit(SharedState& state, bool force) {
  return close_comfyui(close_context_for(state, force));
}

std::optional<std::string> stop_backend_for_update(SharedState& state) {
  const std::uint16_t port = state.backend_port.load();
  // Downloads and the engine are checked only while something answers on the backend port. The
  // engine close here is never forced, and its failure message is returned as it is.
  if (platform::tcp_probe("127.0.0.1", port, kUpdateProbe)) {
    auto info = backend_request(port, "/api/desktop-info", std::nullopt, kUpdateInfoLimit);
    if (auto* value = std::get_if<json>(&info)) {
      if (auto n = unsigned_field(*value, "active_downloads"); n && *n > 0) {
        return "当前有 " + std::to_string(*n) + " 个模型正在下载，请等待完成或暂停后再更新。";
      }
    }
    if (auto f = close_comfyui(close_context_for(state, false))) return f->message;
  }
  // After the child is stopped, anything still answering is either this program's backend (app
  // exactly "quorvel"), stopped through the helper's inspect and then stop, or another program,
  // which the returned message names. A failed request counts as not ours.
  stop_backend_child(state, kStopWaitUpdate);
  if (platform::tcp_probe("127.0.0.1", port, kUpdateProbe)) {
    auto info = backend_request(port, "/api/desktop-info", std::nullopt, kUpdateInfoLimit);
    const json* value = std::get_if<json>(&info);
    const bool ours = value && value->is_object() && value->value("app", json()) == "quorvel";
    if (ours) {
      const auto inspected = run_recovery_helper(state.exe_path, "inspect", std::nullopt, port, state.comfy_port);
      if (!inspected) return inspected.error;
      const auto stopped = run_recovery_helper(state.exe_path, "stop", *inspected, port, state.comfy_port);
      if (!stopped) return stopped.error;
    } else {
      return describe_port_owner(state.exe_path, port, state.comfy_port, true);
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::shell
