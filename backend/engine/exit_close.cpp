#include "backend/engine/exit_close.h"

#include <cstdio>

#include "backend/engine/folders.h"
#include "backend/engine/process_identity.h"
#include "backend/engine/process_record.h"
#include "backend/engine/runtime.h"
#include "backend/errors.h"
#include "platform/process.h"

namespace quorvel::backend::engine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kOwnedKillWait = 10000ms;
constexpr auto kCloseTerminateWait = 8000ms;
constexpr auto kCloseKillWait = 5000ms;

const char* const kOwnershipUnknown = "无法确认生成服务的归属，请先检查 ComfyUI 状态。";
const char* const kCannotClose = "无法关闭生成服务，请稍后重试。";

}  // namespace

nlohmann::ordered_json force_close_owned_for_exit(const EnginePlace& place, const std::string& engine_folder) {
  const fs::path& config_dir = place.config_dir;
  const auto record = read_record(config_dir);
  const long pid = record_pid(record);
  if (pid == 0) {
    if (engine_port_occupied(place.port)) throw ValidationError(kOwnershipUnknown);
    return {{"closed", false}};
  }
  const auto dir = record.find("comfy_dir");
  if (!record_flag(record, "owned") || dir == record.end() || !dir->is_string() ||
      resolve_path(dir->get<std::string>()) != resolve_path(engine_folder)) {
    throw ValidationError(kOwnershipUnknown);
  }
  const auto process = describe(static_cast<pid_t>(pid), engine_folder, place.port);
  const auto created = record.find("created");
  if (!process || created == record.end() || !created->is_number() || created->get<double>() != process->created) {
    throw ValidationError("生成服务的进程身份已变化，请刷新状态后重试。");
  }
  if (!platform::process_alive(process->pid)) {
    // Gone before the kill: the port tells whether something else took its place.
    if (engine_port_occupied(place.port)) throw ValidationError("原生成服务已退出，但端口仍被占用，请先检查占用端口的程序。");
  } else {
    platform::terminate_process(process->pid, true);
    if (!platform::wait_process_exit(process->pid, kOwnedKillWait)) throw ValidationError(kCannotClose);
  }
  if (record_names(read_record(config_dir), process->pid, process->created)) {
    write_record(config_dir, nlohmann::ordered_json::object());
  }
  return {{"closed", true}};
}

nlohmann::ordered_json close_comfy_for_exit(const EnginePlace& place, const std::string& engine_folder) {
  const fs::path& config_dir = place.config_dir;
  const auto record = read_record(config_dir);
  const auto process = find_process(engine_folder, record, place.port);
  if (!process) {
    if (record_pid(record) != 0) write_record(config_dir, nlohmann::ordered_json::object());
    return {{"closed", false}};
  }
  platform::terminate_process(process->pid, false);
  if (!platform::wait_process_exit(process->pid, kCloseTerminateWait)) {
    platform::terminate_process(process->pid, true);
    if (!platform::wait_process_exit(process->pid, kCloseKillWait)) throw ValidationError(kCannotClose);
  }
  write_record(config_dir, nlohmann::ordered_json::object());
  return {{"closed", true}};
}

int run_close_on_exit_mode(int argc, char** argv) {
  nlohmann::ordered_json reply;
  int code = 0;
  try {
    const std::string mode = argc > 0 ? argv[0] : "";
    if (argc != 3 || (mode != "--close-comfy-on-exit" && mode != "--close-owned-on-exit")) {
      throw ValidationError("无效操作");
    }
    const EnginePlace place{argv[1], engine_port_from_environment()};
    const std::string engine_folder = argv[2];
    const auto result = mode == "--close-comfy-on-exit" ? close_comfy_for_exit(place, engine_folder)
                                                        : force_close_owned_for_exit(place, engine_folder);
    reply = {{"ok", true}, {"result", result}};
  } catch (const std::exception& e) {
    reply = {{"ok", false}, {"error", *e.what() ? e.what() : kCannotClose}};
    code = 1;
  }
  std::printf("%s\n", reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  std::fflush(stdout);
  return code;
}

void stop_owned_engine_on_parent_exit(const EnginePlace& place) {
  const ComfyStatus s = read_status_and_adopt(place);
  if (!s.owned || !s.pid) return;
  if (s.state == "unresponsive" || s.state == "starting") {
    force_close_owned_for_exit(place, s.active_comfy);
    return;
  }
  try {
    // Without a known start time the identity check fails and the force-close below takes over.
    control_and_adopt(place, "stop", false, {{"pid", *s.pid}, {"created", s.created ? nlohmann::json(*s.created) : nlohmann::json()}});
  } catch (const std::exception&) {
    force_close_owned_for_exit(place, s.active_comfy);
  }
}

}  // namespace quorvel::backend::engine
