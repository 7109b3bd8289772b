// Process control beyond our own children: listing every process, signalling one
// process (terminate or kill) and waiting for any process to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <system_error>
#include <vector>

namespace quorvel::platform {

// Ids of every process visible on the machine.
std::vector<pid_t> list_processes();

// Asks one process to end (SIGTERM on Linux); only that process, never its group.
std::error_code terminate_process(pid_t pid);

// Ends one process at once (SIGKILL on Linux); only that process, never its group.
std::error_code kill_process(pid_t pid);

// Waits up to `limit` until the process no longer runs (gone or a zombie).
// True when it ended within the limit.
bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit);

}  // namespace quorvel::platform
