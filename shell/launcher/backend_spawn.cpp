/*
 * Starts the backend as a child process of this executable and copies its standard output and
 * error, line by line, into a sink the caller gives. spawn_backend builds the environment from
 * backend_environment and spawns with both streams piped. It then hands each pipe to a detached
 * thread running pump_child_output, which reads it to the end and closes it. The returned child is
 * the caller's to keep and later stop through kill_process_tree.
 */
#include "shell/launcher/backend_spawn.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/errors.h"
#include "common/desktop_proof.h"
#include "common/launch_contract.h"
#include "common/text.h"
#include "shell/launcher/text_lines.h"

namespace quorvel::shell {
namespace {

constexpr size_t kPumpBuffer = 8 * 1024;
constexpr size_t kLongestLine = 1024 * 1024;  // a line without an end is cut here rather than held forever

// Passes one raw line on unless it is blank.
void emit_line(std::string_view raw, const LineSink& sink) {
  // Only one carriage return is dropped before conversion; others go with the trailing white space
  // below.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string line = utf8_with_replacement(raw);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n' ||
                           line.back() == '\f' || line.back() == '\v')) {
    line.pop_back();
  }
  if (line.empty()) return;
  try {
    sink(line);
  } catch (...) {
    // A failing log never stops the pump.
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> backend_environment(const BackendLaunch& l, long parent_pid) {
  std::vector<std::pair<std::string, std::string>> env{
      {"PYTHONUTF8", "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {kEnvPort, std::to_string(l.port)},
      {kEnvComfyPort, std::to_string(l.comfy_port)},
      {kEnvParentPid, std::to_string(parent_pid)},
      {kEnvComfyDir, l.engine_root.string()},
      {kEnvConfigDir, l.config_dir.string()},
      {kEnvCacheDir, l.cache_dir.string()},
      {kEnvUpdateDir, l.update_dir.string()},
  };
  // An empty token adds no variable, and spawn_backend then also unsets any inherited one.
  if (!l.desktop_token.empty()) env.emplace_back(std::string(kDesktopTokenVariable), l.desktop_token);
  return env;
}

Result<platform::Child> spawn_backend(const BackendLaunch& launch) {
  platform::SpawnOptions options;
  options.argv = {launch.program.string(), "--backend", std::to_string(launch.port)};
  options.cwd = launch.site_dir;
  // Each pair overrides the inherited environment; the parent pid passed is this process's own id.
  for (auto& [name, value] : backend_environment(launch, static_cast<long>(platform::current_process_id()))) options.env_set[name] = value;
  // A token inherited from elsewhere never reaches a backend that was not given one.
  if (launch.desktop_token.empty()) options.env_unset.push_back(std::string(kDesktopTokenVariable));
  // The working folder names the site; a site variable inherited from a test run or a demo must not override it.
  options.env_unset.push_back(kEnvSiteDir);
  options.out = platform::Output::Pipe;
  options.err = platform::Output::Pipe;
  platform::Child child;
  if (const std::error_code ec = platform::spawn(options, child)) {
    return Result<platform::Child>::fail("无法启动羽澄后台：" + platform::os_error_text(ec.value()));
  }
  // An absent sink becomes a no-op, so the pump threads can call it unconditionally.
  const LineSink sink = launch.sink ? launch.sink : LineSink([](const std::string&) {});
  // Each pump thread takes one released descriptor and closes it at its end; a negative descriptor
  // gets no pump.
  for (const int fd : {child.release_stdout_fd(), child.release_stderr_fd()}) {
    if (fd < 0) continue;
    // fd and sink are copied into the thread, so it outlives this call and the launch record.
    std::thread([fd, sink] { pump_child_output(fd, sink); }).detach();
  }
  return Result<platform::Child>::ok(std::move(child));
}

void pump_child_output(int fd, const LineSink& sink) {
  std::string pending;
  char buffer[kPumpBuffer];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; end of file or any other error ends the pump.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // Emits each complete line in the buffer; start ends at the first byte of an unfinished line.
    // Example: reading "a\nb" emits "a" and keeps "b" for the next read or the end.
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      emit_line(std::string_view(pending).substr(start, nl - start), sink);
      start = nl + 1;
    }
    pending.erase(0, start);
    // Checked after a whole read is appended, so a line with no end is cut once it passes 1 MiB,
    // overshooting by at most one buffer.
    if (pending.size() > kLongestLine) {
      emit_line(pending, sink);
      pending.clear();
    }
  }
  // The last line need not end with a newline.
  if (!pending.empty()) emit_line(pending, sink);
  ::close(fd);
}

bool kill_process_tree(platform::Child& child, std::chrono::milliseconds wait) {
  return platform::stop_process_tree(child, wait);
}

}  // namespace quorvel::shell
