#include "backend/parent_watchdog.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "backend/safe_message.h"
#include "backend/service_context.h"
#include "common/launch_contract.h"
#include "platform/process.h"

namespace quorvel::backend {
namespace {

// Each wait ends at once when the parent exits; between waits the stop event and a reuse of
// the parent's id are checked.
constexpr auto kPollInterval = std::chrono::milliseconds(1500);

bool parent_gone(pid_t pid, const std::optional<double>& created) {
  if (platform::wait_process_exit(pid, kPollInterval)) return true;
  if (!created) return false;
  const auto now = platform::process_start_time(pid);
  // The id now belongs to a process started later: ours is gone.
  return now && std::abs(*now - *created) > 0.05;
}

}  // namespace

std::optional<pid_t> parent_pid_from_env() {
  const char* raw = std::getenv(kEnvParentPid);
  if (!raw) return std::nullopt;
  const auto value = parse_whole_number(raw);
  if (!value || *value <= 0 || *value > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(*value);
}

bool start_parent_watchdog(const ServiceContext& service) {
  const auto pid = parent_pid_from_env();
  if (!pid) return false;
  const std::optional<double> created = platform::process_start_time(*pid);
  std::thread([pid = *pid, created, &service] {
    try {
      pthread_setname_np(pthread_self(), "parent-watchdog");
      while (!parent_gone(pid, created)) {
        if (service.wait_for_stop(std::chrono::milliseconds(0))) return;
      }
      std::fprintf(stderr, "parent process %d is gone; stopping the service\n", static_cast<int>(pid));
      service.run_shutdown_steps();
      service.shut_down();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "parent watchdog failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "parent watchdog failed\n");
    }
  }).detach();
  return true;
}

}  // namespace quorvel::backend
