// The recovery helper mode (--backend-recovery): identifies, stops or names whatever holds the
// backend port, for the shell. Prints one JSON line; exit code 0 or 1.
#pragma once

#include "platform/process.h"

namespace quorvel::backend {

// Runs the helper with the arguments after "--backend-recovery".
int run_recovery(int argc, char** argv);

// True when the process runs this program's executable with a "--backend" argument.
bool is_backend_process(platform::ProcessId pid);

}  // namespace quorvel::backend
