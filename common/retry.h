// One way to try something again: how many attempts, the pause after each failure, and
// which results are worth another attempt.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <type_traits>

namespace quorvel {

// Sleeps for a pause between attempts; tests pass one that records instead.
using RetrySleep = std::function<void(std::chrono::microseconds)>;

// A fixed pause, for `retry`'s `delay`.
inline auto constant_delay(std::chrono::microseconds pause) {
  return [pause](int) { return pause; };
}

// Runs `attempt` at least once and at most `attempts` times while `retryable(result)` holds,
// pausing `delay(n)` after the n-th failed attempt (n from 0). Returns the last result.
template <class Attempt, class Retryable, class Delay>
std::invoke_result_t<Attempt&> retry(int attempts, Delay delay, Retryable retryable, Attempt attempt,
                                     const RetrySleep& sleep = {}) {
  auto result = attempt();
  for (int n = 0; n + 1 < attempts && retryable(result); ++n) {
    const auto pause = std::chrono::duration_cast<std::chrono::microseconds>(delay(n));
    if (sleep) {
      sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
    result = attempt();
  }
  return result;
}

}  // namespace quorvel
