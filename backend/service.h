// The backend role: the local HTTP service that serves the page and bridges to the engine.
#pragma once

namespace quorvel::backend {

// Runs the service with the arguments after "--backend"; returns the exit code.
int run_service(int argc, char** argv);

}  // namespace quorvel::backend
