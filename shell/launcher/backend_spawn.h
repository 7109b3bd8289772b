// Starting the backend as our own executable with "--backend PORT", copying its output
// into the desktop log, and stopping it with its whole process tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "shell/result.h"

namespace quorvel::shell {

// Receives one line of the backend's output; called from the pump threads.
using LineSink = std::function<void(const std::string& line)>;

// Everything a backend start needs, given by the caller.
struct BackendLaunch {
  std::filesystem::path program;      // our own executable
  std::filesystem::path site_dir;     // the working folder
  std::uint16_t port = 0;
  std::uint16_t comfy_port = 0;
  std::filesystem::path engine_root;
  std::filesystem::path config_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path update_dir;
  std::string desktop_token;          // proves the backend is ours; empty: not passed
  LineSink sink;
};

// The variables added to the shell's environment, in the contract's order.
std::vector<std::pair<std::string, std::string>> backend_environment(const BackendLaunch& launch, long parent_pid);

// Starts the backend and its two output pumps; returns as soon as the process exists.
// Error: "无法启动羽澄后台：" and the system's reason.
Result<platform::Child> spawn_backend(const BackendLaunch& launch);

// Thread body: reads `fd` to its end, passing each non-blank line (carriage return dropped,
// trailing white space trimmed, invalid UTF-8 replaced) to the sink; closes `fd`.
void pump_child_output(int fd, const LineSink& sink);

// Stops the child's process tree; true when it ended within about `wait`.
bool kill_process_tree(platform::Child& child, std::chrono::milliseconds wait);

}  // namespace quorvel::shell
