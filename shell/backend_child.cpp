/*
 * Ends the shared state's backend child together with its whole process tree.
 */
#include "shell/backend_child.h"

#include "shell/launcher/backend_spawn.h"

namespace quorvel::shell {

bool stop_backend_child(SharedState& state, std::chrono::milliseconds wait) {
  std::optional<platform::Child> child = state.backend_child.take();
  // No child, or no positive pid, means nothing to stop, so false.
  if (!child || child->pid() <= 0) return false;
  return kill_process_tree(*child, wait);
}

}  // namespace quorvel::shell
