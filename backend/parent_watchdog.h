// The parent watchdog: ends the service when the process that started it is gone.
#pragma once

#include <functional>
#include <optional>

#include "platform/process.h"

namespace quorvel::backend {

// The parent id from QUORVEL_PARENT_PID: an integer above 0, else nothing.
std::optional<platform::ProcessId> parent_pid_from_env();

// Starts the "parent-watchdog" thread when QUORVEL_PARENT_PID names a process. Once the parent
// is gone (ended, or its id reused by another process), it runs the registered shutdown steps
// (engine stop, local-network listener) and then `shut_down` once. False when not started.
bool start_parent_watchdog(std::function<void()> shut_down);

}  // namespace quorvel::backend
