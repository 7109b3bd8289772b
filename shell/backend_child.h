// The backend process this shell started, and stopping it with its whole tree.
#pragma once

#include <chrono>

#include "shell/state.h"

namespace quorvel::shell {

// Takes the backend child out of the state and stops its process tree, waiting up to
// `wait` for it to end. True when a child was held and has ended; false when there was
// none or it outlived the wait.
bool stop_backend_child(SharedState& state, std::chrono::milliseconds wait);

}  // namespace quorvel::shell
