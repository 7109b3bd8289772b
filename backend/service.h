// The backend role: the local HTTP service that serves the page and bridges to the engine.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace quorvel::backend {

// Runs the service with the arguments after "--backend"; returns the exit code.
int run_service(int argc, char** argv);

// The site folder served and fingerprinted: QUORVEL_SITE_DIR when set, else the working folder.
const std::filesystem::path& site_folder();

// The site fingerprint computed once at start (the `build` of the identity route).
const std::string& desktop_build();

// The port the local listener is bound to.
int service_port();

// The shared stop event of the background threads: waits up to `limit`, true once stopping.
bool wait_for_stop(std::chrono::milliseconds limit);

// Ends the service: sets the stop event and closes the listener, so run_service returns.
void shut_down_service();

}  // namespace quorvel::backend
