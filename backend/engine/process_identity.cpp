/*
 * Decides whether a process is the engine of a given folder on a given port, and finds that
 * process. describe checks the command line, working folder, liveness and start time. find_process
 * first tries the recorded pid against the record's folder. When that fails, it scans the python
 * processes and accepts a result only when exactly one matches. option_value reads a flag from an
 * argument list for both.
 */
#include "backend/engine/process_identity.h"

#include <algorithm>
#include <filesystem>

#include "backend/engine/folders.h"
#include "backend/engine/process_record.h"
#include "common/file_text.h"
#include "common/launch_contract.h"
#include "platform/process.h"

namespace quorvel::backend::engine {
namespace fs = std::filesystem;

namespace {

// Relative paths in a process's arguments are taken against that process's working folder.
fs::path against(const fs::path& base, const std::string& text) {
  const fs::path p(text);
  return resolve_path(p.is_absolute() ? p : base / p);
}

}  // namespace

std::optional<std::string> option_value(const std::vector<std::string>& args, const std::string& name) {
  // Index 0 is the program, so the search starts at 1. Example:
  // {"python","main.py","--port","8190"} with "--port" gives "8190"; a trailing "--port" with no
  // value gives nothing rather than searching on.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == name) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    // rfind at position 0 is a prefix test, so "--port=8190" gives "8190".
    if (args[i].rfind(name + "=", 0) == 0) return args[i].substr(name.size() + 1);
  }
  return std::nullopt;
}

std::optional<EngineProcess> describe(pid_t pid, const std::string& engine_folder, int port) {
  if (pid <= 0 || engine_folder.empty()) return std::nullopt;
  // Cheapest checks first: most processes fail on the command line alone.
  const auto args = platform::process_command_line(pid);
  if (!args || args->empty()) return std::nullopt;
  // The script is any argument after the program whose file name is main.py, compared
  // case-insensitively.
  const auto script = std::find_if(args->begin() + 1, args->end(), [](const std::string& a) {
    return lower_ascii(fs::path(a).filename().string()) == "main.py";
  });
  if (script == args->end()) return std::nullopt;
  // Without a --port flag the default 8188 is assumed, so a process started without one matches
  // only port 8188.
  const std::string port_text = option_value(*args, "--port").value_or("8188");
  if (parse_port(port_text) != std::optional<std::uint16_t>(port)) return std::nullopt;
  const auto cwd = platform::process_working_dir(pid);
  if (!cwd) return std::nullopt;
  const fs::path engine = resolve_path(engine_folder);
  // The script must resolve to this folder's main.py, so an engine of another folder on the same
  // port is rejected.
  if (against(*cwd, *script) != resolve_path(engine / "main.py")) return std::nullopt;
  if (!platform::process_alive(pid)) return std::nullopt;
  // The start time, kept with the pid, lets a record tell this process apart from a later one
  // reusing the pid.
  const auto created = platform::process_start_time(pid);
  if (!created) return std::nullopt;

  EngineProcess process;
  process.pid = pid;
  process.created = *created;
  process.comfy_dir = engine.string();
  const auto output = option_value(*args, "--output-directory");
  // Without --output-directory, the engine folder's output subfolder is used.
  process.output_dir = (output ? against(*cwd, *output) : resolve_path(engine / "output")).string();
  return process;
}

std::optional<EngineProcess> find_process(const std::string& saved_comfy_dir, const nlohmann::ordered_json& record,
                                          int port) {
  // A record with no usable pid yields 0 and goes straight to the scan.
  if (const long pid = record_pid(record)) {
    const auto dir = record.find("comfy_dir");
    // The record's own folder wins over the saved one when it is a non-empty string.
    const std::string folder = dir != record.end() && dir->is_string() && !dir->get<std::string>().empty()
                                   ? dir->get<std::string>()
                                   : saved_comfy_dir;
    auto process = describe(static_cast<pid_t>(pid), folder, port);
    // The record must also carry the same creation time, so a reused pid falls through to the
    // scan.
    if (process && record_names(record, process->pid, process->created)) {
      process->owned = record_flag(record, "owned");
      process->ready = record_flag(record, "ready");
      if (const auto s = record.find("started_at"); s != record.end() && s->is_number()) {
        process->started_at = s->get<double>();
      }
      if (const auto m = record.find("models_dir"); m != record.end() && m->is_string()) {
        process->models_dir = m->get<std::string>();
      }
      // The returned record keeps the stored fields but has its identity fields overwritten with
      // the verified values.
      process->record = record;
      process->record["pid"] = process->pid;
      process->record["created"] = process->created;
      process->record["comfy_dir"] = process->comfy_dir;
      process->record["output_dir"] = process->output_dir;
      return process;
    }
  }

  // Only a second match ends the scan early: it already means no process.
  std::optional<EngineProcess> found;
  const auto self = platform::current_process_id();
  for (const pid_t pid : platform::all_processes()) {
    // The backend's own process and non-python executables are skipped before the costlier
    // describe.
    if (pid == self || !platform::process_executable_named_like(pid, "python")) continue;
    if (auto process = describe(pid, saved_comfy_dir, port)) {
      if (found) return std::nullopt;
      found = std::move(process);
    }
  }
  return found;
}

}  // namespace quorvel::backend::engine
