// The backend process this shell started, and stopping it with its whole tree.
#pragma once

#include <chrono>

#include "shell/state.h"

namespace quorvel::shell {

// How long each caller waits for the backend tree to end.
inline constexpr std::chrono::milliseconds kStopWaitEngineFolderChanged{2500};
inline constexpr std::chrono::milliseconds kStopWaitQuitDuringStart{1500};  // the child spawned a moment before
inline constexpr std::chrono::milliseconds kStopWaitForcedQuit{2500};
inline constexpr std::chrono::milliseconds kStopWaitQuit{3500};
inline constexpr std::chrono::milliseconds kStopWaitProcessExit{1800};
inline constexpr std::chrono::milliseconds kStopWaitUpdate{3500};

// Takes the backend child out of the state and stops its process tree, waiting up to
// `wait` for it to end. True when a child was held and has ended; false when there was
// none or it outlived the wait.
bool stop_backend_child(SharedState& state, std::chrono::milliseconds wait);

}  // namespace quorvel::shell
