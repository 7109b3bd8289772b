// The parent watchdog: ends the service when the process that started it is gone.
#pragma once

#include <optional>

#include "platform/process.h"

namespace quorvel::backend {

// The parent id from QUORVEL_PARENT_PID: an integer above 0, else nothing.
std::optional<platform::ProcessId> parent_pid_from_env();

struct ServiceContext;

// Starts the "parent-watchdog" thread when QUORVEL_PARENT_PID names a process. Once the parent
// is gone (ended, or its id reused by another process), it runs the service's shutdown steps
// (engine stop, local-network listener) and then its shut_down once; it ends quietly when the
// service stops first. `service` must outlive the thread. False when not started.
bool start_parent_watchdog(const ServiceContext& service);

}  // namespace quorvel::backend
