#include "shell/backend_child.h"

namespace quorvel::shell {

bool stop_backend_child(SharedState& state, std::chrono::milliseconds wait) {
  std::optional<platform::Child> child = state.backend_child.take();
  if (!child || child->pid() <= 0) return false;
  const bool ended = platform::stop_process_tree(child->pid(), wait);
  // Reap it so no zombie stays behind; a child that outlived the wait is left alone.
  child->wait_for(std::chrono::milliseconds(ended ? 100 : 0));
  return ended;
}

}  // namespace quorvel::shell
