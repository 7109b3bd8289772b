// Asking one process (not its tree) to end.
#pragma once

#include <sys/types.h>

namespace quorvel::platform {

// Sends the polite termination request (SIGTERM) to exactly this process; true when delivered.
bool ask_process_to_exit(pid_t pid);

}  // namespace quorvel::platform
