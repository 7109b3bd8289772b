/*
 * Asks a process to exit with SIGTERM, refusing pids of 0 or below.
 */
#include "platform/process_signal.h"

#include <signal.h>

namespace quorvel::platform {

bool ask_process_to_exit(pid_t pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

}  // namespace quorvel::platform
