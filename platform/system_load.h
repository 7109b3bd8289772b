// Machine facts: processor use, system memory, the system's description and the current user.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorvel::platform {

struct MemoryStatus {
  unsigned long long total = 0;      // bytes
  unsigned long long available = 0;  // bytes that programs can still get without swapping
};

// System memory, or nothing when it cannot be read.
std::optional<MemoryStatus> memory_status();

// Processor use of the whole machine in percent, measured over `interval` (blocks that long).
std::optional<double> cpu_percent(std::chrono::milliseconds interval);

// Processor use in percent since the previous call of this function (the first call: since
// the system started); never waits.
std::optional<double> cpu_percent_since_last();

// The operating system as "system-release-machine" (no host name).
std::string system_description();

// The user this process runs as: home folder ($HOME, else the account's) and login name.
struct CurrentUser {
  std::string home;
  std::string login;
};
CurrentUser current_user();

}  // namespace quorvel::platform
