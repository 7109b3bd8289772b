// The program's entry: picks the role (shell, backend, helper modes) from the command line.
#pragma once

namespace quorvel::shell {

// Runs the role the arguments name and returns the process exit code.
int run_program(int argc, char** argv);

}  // namespace quorvel::shell
