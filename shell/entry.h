// The program's entry: picks the role (shell, backend, helper modes) from the command line.
#pragma once

#include "shell/app.h"

namespace quorvel::shell {

// Runs the role the arguments name and returns the process exit code.
int run_program(int argc, char** argv, const ShellOptions& options = {});

}  // namespace quorvel::shell
