#include "backend/engine/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "backend/engine/engine_client.h"
#include "backend/engine/engine_log.h"
#include "backend/engine/folders.h"
#include "backend/engine/installation.h"
#include "backend/engine/process_identity.h"
#include "backend/engine/process_record.h"
#include "backend/errors.h"
#include "common/file_text.h"
#include "common/text.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/net.h"
#include "platform/process.h"

namespace quorvel::backend::engine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex limits_lock;
EngineLimits current_limits;

// The engine this backend started, kept so that its exit is reaped.
std::mutex child_lock;
std::optional<platform::Child> engine_child;

void reap_child() {
  std::lock_guard guard(child_lock);
  if (engine_child && engine_child->poll()) engine_child.reset();
}

void forget_child() {
  std::lock_guard guard(child_lock);
  if (engine_child) engine_child->poll();
  engine_child.reset();
}

bool same_folder(const std::string& a, const std::string& b) { return resolve_path(a) == resolve_path(b); }

// A JSON value that Python would count as true (non-empty, non-zero).
bool truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

bool json_equals_number(const nlohmann::json& v, double number) { return v.is_number() && v.get<double>() == number; }

// Reads the engine queue: nothing when it cannot be read, else whether work is queued.
std::optional<bool> queue_busy() {
  try {
    const auto q = engine_client()->queue(engine_limits().queue);
    if (!q.is_object()) return std::nullopt;
    const auto running = q.find("queue_running");
    const auto pending = q.find("queue_pending");
    if (running == q.end() || pending == q.end() || !running->is_array() || !pending->is_array()) {
      return std::nullopt;
    }
    return !running->empty() || !pending->empty();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void stop_engine(const std::string& action, const ComfyStatus& current, bool force, const nlohmann::json& expected,
                 const EnginePlace& place) {
  const bool has_expected = expected.is_object() && !expected.empty();
  if (action == "force-stop") {
    if (!force || !has_expected || !truthy(expected.value("pid", nlohmann::json())) ||
        !truthy(expected.value("created", nlohmann::json()))) {
      throw ValidationError("请确认强制关闭，并刷新进程状态后重试");
    }
    if (current.state != "unresponsive") throw ValidationError("仅可强制关闭无响应的 ComfyUI，请刷新状态");
  }
  if (!current.controllable || !current.pid || !current.created) {
    throw ValidationError("当前 ComfyUI 不是由羽澄启动且无法确认目录，不能关闭；请检查所选目录");
  }
  if (has_expected && (!json_equals_number(expected.value("pid", nlohmann::json()), static_cast<double>(*current.pid)) ||
                       !json_equals_number(expected.value("created", nlohmann::json()), *current.created))) {
    throw ValidationError("ComfyUI 进程已变化，请刷新后重试");
  }
  const auto busy = queue_busy();
  if (!busy) {
    if (!(force && has_expected)) {
      throw ValidationError("无法读取任务状态；若服务一直无响应，请确认后强制重启或关闭");
    }
  } else if (*busy) {
    throw ValidationError("还有生成任务，请完成或取消后再操作");
  }
  const auto pid = static_cast<pid_t>(*current.pid);
  const auto created = platform::process_start_time(pid);
  if (!created || *created != *current.created || !describe(pid, current.active_comfy, place.port)) {
    throw ValidationError("ComfyUI 进程已变化，请刷新后重试");
  }
  if (action == "force-stop") {
    platform::terminate_process(pid, true);
  } else {
    platform::terminate_process(pid, false);
  }
  if (!platform::wait_process_exit(pid, engine_limits().stop_wait)) throw ValidationError("ComfyUI 尚未退出，请稍后重试");
  write_record(place.config_dir, nlohmann::ordered_json::object());
  forget_child();
}

void start_engine(const BackendSettings& settings, const EnginePlace& place) {
  const int port = place.port;
  const fs::path& config_dir = place.config_dir;
  if (engine_port_occupied(port)) {
    throw ValidationError(std::to_string(port) + " 端口仍被占用，请稍后重试");
  }
  const InstallationInfo info = installation(settings.comfy_dir);
  if (!info.python) throw ValidationError(info.runtime_error);
  if (const auto ec = platform::create_private_dirs(config_dir)) throw fs::filesystem_error("create folder", config_dir, ec);
  const fs::path model_paths = write_model_paths(config_dir, settings.models_dir);

  std::optional<pid_t> started;
  std::error_code spawn_error;
  try {
    platform::SpawnOptions options;
    options.argv = {*info.python, "-s", (fs::path(info.comfy_dir) / "main.py").string(),
                    "--listen", "127.0.0.1", "--port", std::to_string(port),
                    "--output-directory", settings.output_dir,
                    "--extra-model-paths-config", model_paths.string()};
    options.env_set = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}};
    options.cwd = info.comfy_dir;
    options.out = platform::Output::File;
    options.err = platform::Output::File;
    options.output_file = begin_engine_log(config_dir);
    options.new_process_group = true;
    platform::Child child;
    if (const auto ec = platform::spawn(options, child)) {
      spawn_error = ec;
      throw std::runtime_error(platform::os_error_text(ec, *info.python));
    }
    started = child.pid();
    {
      std::lock_guard guard(child_lock);
      engine_child = std::move(child);
    }
    const auto created = platform::process_start_time(*started);
    if (!created) throw std::runtime_error("cannot read the start time of process " + std::to_string(*started));
    nlohmann::ordered_json record = settings.to_json();
    record["pid"] = *started;
    record["created"] = *created;
    record["started_at"] = epoch_now();
    record["owned"] = true;
    record["ready"] = false;
    write_record(config_dir, record);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    const std::string reason = spawn_error ? plain_os_reason(spawn_error) : "";
    std::fprintf(stderr, "engine start failed: %s\n", text.c_str());
    if (started && platform::process_alive(*started)) {
      platform::terminate_process(*started, false);
      const auto grace = engine_limits().failed_start_grace;
      if (!platform::wait_process_exit(*started, grace)) {
        platform::terminate_process(*started, true);
        platform::wait_process_exit(*started, grace);
      }
    }
    forget_child();
    try {
      write_record(config_dir, {{"error", "启动失败：" + text}});
    } catch (const std::exception&) {
    }
    // The system's own text is in the log and the record; the user gets a plain reason.
    throw ValidationError("启动失败，请查看启动日志" + (reason.empty() ? std::string() : "：" + reason));
  }
}

}  // namespace

nlohmann::ordered_json ComfyStatus::to_json() const {
  nlohmann::ordered_json j;
  j["state"] = state;
  j["online"] = online;
  j["owned"] = owned;
  j["controllable"] = controllable;
  j["starting"] = state == "starting";
  j["pid"] = pid ? nlohmann::ordered_json(*pid) : nlohmann::ordered_json(nullptr);
  j["created"] = created ? nlohmann::ordered_json(*created) : nlohmann::ordered_json(nullptr);
  j["active_comfy"] = active_comfy;
  j["active_output"] = active_output;
  j["comfy_version"] = comfy_version;
  j["external_paths_unverified"] = online && !owned;
  j["needs_restart"] = needs_restart;
  j["setup_error"] = setup_error;
  j["python"] = python ? nlohmann::ordered_json(*python) : nlohmann::ordered_json(nullptr);
  if (state == "failed") j["error"] = error;
  j["log_path"] = log_path;
  j["url"] = url;
  return j;
}

std::recursive_mutex& controller_lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::string version_from_folder(const std::string& engine_folder) {
  if (engine_folder.empty()) return {};
  const std::string version_py = read_file_head(fs::path(engine_folder) / "comfyui_version.py", 4096);
  if (const auto v = quoted_assignment(version_py, "__version__", AssignmentScope::Anywhere)) return trim_text(*v);
  const std::string pyproject = read_file_head(fs::path(engine_folder) / "pyproject.toml", 4096);
  if (const auto v = quoted_assignment(pyproject, "version", AssignmentScope::LineStart)) return trim_text(*v);
  return {};
}

EngineLimits engine_limits() {
  std::lock_guard guard(limits_lock);
  return current_limits;
}

void set_engine_limits(const EngineLimits& limits) {
  std::lock_guard guard(limits_lock);
  current_limits = limits;
}

bool engine_port_occupied(int port) {
  return platform::tcp_probe("127.0.0.1", port, engine_limits().port_probe);
}

ComfyStatus derive_status(const Observation& o) {
  ComfyStatus s;
  s.online = o.online;
  s.port_occupied = o.port_occupied;
  s.python = o.python;
  s.setup_error = o.setup_error;
  const auto& process = o.process;
  const bool starting = process && process->owned && !process->ready && process->started_at &&
                        o.now - *process->started_at < kStartTimeoutSeconds;
  if (s.online) {
    s.state = "running";
  } else if (starting) {
    s.state = "starting";
  } else if (process) {
    s.state = "unresponsive";
  } else if (s.port_occupied) {
    s.state = "port_conflict";
  } else if (record_pid(o.record) != 0 || o.record.contains("error")) {
    s.state = "failed";
  } else {
    s.state = "stopped";
  }
  if (s.state == "failed") {
    const auto e = o.record.find("error");
    s.error = e != o.record.end() && e->is_string() && !e->get<std::string>().empty()
                  ? e->get<std::string>()
                  : "ComfyUI 已退出，请查看启动日志后重试";
  }

  if (process) {
    s.owned = process->owned;
    s.controllable = true;
    s.pid = process->pid;
    s.created = process->created;
    s.active_comfy = process->comfy_dir;
    s.active_output = process->output_dir;
    s.needs_restart = !o.process_matches_settings;
  } else {
    s.active_comfy = o.settings.comfy_dir;
    s.active_output = o.settings.output_dir;
  }
  s.comfy_version = s.online ? o.online_version : o.folder_version;
  if (o.log_exists) s.log_path = (o.config_dir / kEngineLogFile).string();
  // The page opens the engine's own page here; the port is configurable, so it is not assumed.
  s.url = "http://127.0.0.1:" + std::to_string(o.port) + "/";
  return s;
}

namespace {

// Reads every fact the status is derived from: the record, the engine's answer, the port,
// the process, the installation and the folders.
Observation observe(const BackendSettings& settings, const EnginePlace& place) {
  reap_child();
  Observation o;
  o.settings = settings;
  o.config_dir = place.config_dir;
  o.port = place.port;
  o.record = read_record(place.config_dir);
  o.process = find_process(settings.comfy_dir, o.record, place.port);

  nlohmann::json stats;
  try {
    stats = engine_client()->system_stats(engine_limits().stats);
    o.online = stats.is_object() && stats.contains("system") && stats["system"].is_object() &&
               stats.contains("devices") && stats["devices"].is_array();
  } catch (const std::exception&) {
    o.online = false;
  }
  // An answering engine holds the port; the probe is for an engine that did not answer.
  o.port_occupied = o.online || engine_port_occupied(place.port);

  auto& process = o.process;
  if (o.online && process) {
    // Another program may answer on the port: the process must hold the listening socket.
    if (!platform::process_listens_on(process->pid, place.port)) process.reset();
  }
  if (o.online && process && process->owned && !process->ready) {
    process->ready = true;
    std::lock_guard guard(controller_lock());
    // A restart may have replaced the record meanwhile.
    if (record_names(read_record(place.config_dir), process->pid, process->created)) {
      auto merged = process->record;
      merged["ready"] = true;
      try {
        write_record(place.config_dir, merged);
      } catch (const std::exception&) {
      }
    }
  }

  try {
    const InstallationInfo info = installation(settings.comfy_dir);
    o.python = info.python;
    o.setup_error = info.runtime_error;
    if (!is_dir(settings.models_dir) || !is_dir(settings.output_dir)) {
      o.setup_error = "模型或图片保存文件夹不存在，请重新选择";
    }
  } catch (const std::exception& e) {
    o.setup_error = e.what();
  }
  o.now = epoch_now();

  if (process) {
    o.process_matches_settings = same_folder(process->comfy_dir, settings.comfy_dir) &&
                                 same_folder(process->output_dir, settings.output_dir) &&
                                 (!process->models_dir || same_folder(*process->models_dir, settings.models_dir));
  }
  if (o.online) {
    const auto system = stats["system"];
    if (system.contains("comfyui_version") && system["comfyui_version"].is_string()) {
      o.online_version = trim_text(system["comfyui_version"].get<std::string>());
    }
  } else {
    o.folder_version = version_from_folder(process ? process->comfy_dir : settings.comfy_dir);
  }
  std::error_code ec;
  o.log_exists = fs::exists(place.config_dir / kEngineLogFile, ec);
  return o;
}

}  // namespace

ComfyStatus status(const BackendSettings& settings, const EnginePlace& place) {
  return derive_status(observe(settings, place));
}

namespace {

// The status reading in progress, which reads for the same settings and place join.
struct Reading {
  nlohmann::ordered_json settings;
  EnginePlace place;
  std::shared_future<ComfyStatus> result;
};
std::mutex reading_lock;
std::shared_ptr<Reading> reading_in_progress;

bool same_reading(const Reading& r, const nlohmann::ordered_json& settings, const EnginePlace& place) {
  return r.settings == settings && r.place.port == place.port && r.place.config_dir == place.config_dir;
}

}  // namespace

ComfyStatus shared_status(const BackendSettings& settings, const EnginePlace& place) {
  const nlohmann::ordered_json wanted = settings.to_json();
  std::promise<ComfyStatus> promise;
  std::shared_ptr<Reading> joined, mine;
  {
    std::lock_guard guard(reading_lock);
    if (reading_in_progress && same_reading(*reading_in_progress, wanted, place)) {
      joined = reading_in_progress;
    } else if (!reading_in_progress) {
      mine = std::make_shared<Reading>(Reading{wanted, place, promise.get_future().share()});
      reading_in_progress = mine;
    }
  }
  if (joined) return joined->result.get();
  if (!mine) return status(settings, place);  // a reading for other settings runs: read alone
  std::optional<ComfyStatus> result;
  std::exception_ptr failure;
  try {
    result = status(settings, place);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    // Gone before the answer is handed over, so a read arriving later starts a new reading.
    std::lock_guard guard(reading_lock);
    reading_in_progress.reset();
  }
  if (failure) {
    promise.set_exception(failure);
    std::rethrow_exception(failure);
  }
  promise.set_value(*result);
  return std::move(*result);
}

namespace {
std::atomic<int> g_folder_rewrites{0};
}  // namespace

FolderRewrite::FolderRewrite() { ++g_folder_rewrites; }
FolderRewrite::~FolderRewrite() { --g_folder_rewrites; }

std::optional<std::string> folder_rewrite_refusal() {
  if (g_folder_rewrites.load() > 0) return std::string(kSwitchBusyMessage);
  return std::nullopt;
}

ComfyStatus control(const std::string& action, const BackendSettings& settings, const EnginePlace& place,
                    bool force, const nlohmann::json& expected, bool by_switch) {
  if (!by_switch && (action == "start" || action == "restart")) {
    if (auto refusal = folder_rewrite_refusal()) throw BusyError(*refusal);
  }
  std::unique_lock lock(controller_lock(), std::try_to_lock);
  if (!lock.owns_lock()) throw ValidationError("正在处理上一次操作，请稍候");
  if (action != "start" && action != "stop" && action != "restart" && action != "force-stop") {
    throw ValidationError("操作无效");
  }
  const ComfyStatus current = status(settings, place);
  const bool starts = action == "start" || action == "restart";
  if (starts && !current.setup_error.empty()) throw ValidationError(current.setup_error);
  if (action == "start" && (current.controllable || current.online || current.state == "port_conflict")) {
    throw ValidationError("ComfyUI 已在运行或端口被占用，请检查状态");
  }
  if (action != "start") stop_engine(action, current, force, expected, place);
  if (starts) start_engine(settings, place);
  return status(settings, place);
}

namespace {

// Runs a status read or a control for the saved settings and adopts its folders,
// unless a save happened meanwhile (the newer save's folders win).
template <typename Run>
ComfyStatus adopting(Run run) {
  const auto generation = settings_generation();
  ComfyStatus s = run(read_settings());
  std::lock_guard guard(settings_lock());
  if (generation == settings_generation()) set_active_folders({s.active_comfy, s.active_output});
  return s;
}

}  // namespace

ComfyStatus read_status_and_adopt(const EnginePlace& place) {
  return adopting([&](const BackendSettings& settings) { return shared_status(settings, place); });
}

ComfyStatus control_and_adopt(const EnginePlace& place, const std::string& action, bool force,
                              const nlohmann::json& expected, bool by_switch) {
  return adopting(
      [&](const BackendSettings& settings) { return control(action, settings, place, force, expected, by_switch); });
}

}  // namespace quorvel::backend::engine
