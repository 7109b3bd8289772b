/*
 * Sends SIGTERM or SIGKILL to a process and waits for it to end by checking whether it is alive
 * every 20 ms until a deadline. list_processes returns the numeric /proc entries in directory
 * order.
 */
#include "platform/process_control.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/process.h"

namespace quorvel::platform {

std::vector<pid_t> list_processes() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long value = std::strtol(entry->d_name, &end, 10);
    // end != d_name rejects an empty parse, and *end == '\0' rejects names with anything after the
    // digits.
    if (end != entry->d_name && *end == '\0' && value > 0) pids.push_back(static_cast<pid_t>(value));
  }
  ::closedir(dir);
  return pids;
}

namespace {

std::error_code send_signal(pid_t pid, int sig) {
  // Refuses 0 and negative pids, which kill would otherwise treat as process groups.
  if (pid <= 0) return std::make_error_code(std::errc::invalid_argument);
  if (::kill(pid, sig) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace

std::error_code terminate_process(pid_t pid) { return send_signal(pid, SIGTERM); }

std::error_code kill_process(pid_t pid) { return send_signal(pid, SIGKILL); }

bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    // The deadline is checked only while the process is still alive, so a process already gone
    // returns true even when the limit is zero.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quorvel::platform
