// The program's entry above shell and backend: picks the role (shell, backend, helper
// modes) from the command line.
#pragma once

#include "shell/app.h"

namespace quorvel::app {

// Runs the role the arguments name and returns the process exit code.
int run_program(int argc, char** argv, const shell::ShellOptions& options = {});

}  // namespace quorvel::app
