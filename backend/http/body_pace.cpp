#include "backend/http/body_pace.h"

#include <algorithm>

namespace quorvel::backend {

using std::chrono::milliseconds;

namespace {

// How long `bytes` take at `rate` bytes per second (no overflow for any length).
milliseconds time_at(std::uint64_t bytes, std::uint64_t rate) {
  if (rate == 0) return milliseconds(0);
  const std::uint64_t seconds = std::min<std::uint64_t>(bytes / rate, 1'000'000'000);
  return milliseconds(static_cast<std::int64_t>(seconds * 1000 + (bytes % rate) * 1000 / rate));
}

}  // namespace

BodyPace::BodyPace(const BodyPaceLimits& limits, std::uint64_t expected)
    : limits_(limits), expected_(expected), whole_(limits.base + time_at(expected, limits.honest_rate)), window_end_(limits.window) {}

std::uint64_t BodyPace::needed() const {
  const std::uint64_t rest = expected_ > window_start_got_ ? expected_ - window_start_got_ : 0;
  return std::min(limits_.window_bytes, rest);
}

BodyPace::Duration BodyPace::next_wait() const {
  // A window that has had its bytes lets the client wait until the end of the next one.
  const Duration until = got_ - window_start_got_ >= needed() ? window_end_ + limits_.window : window_end_;
  return std::max(Duration(0), std::min(until, whole_) - waited_);
}

bool BodyPace::record(Duration waited, std::uint64_t bytes) {
  waited_ += waited;
  // The bytes arrive at the end of the wait: every window that ended before then must have had
  // its share.
  while (waited_ >= window_end_) {
    if (got_ - window_start_got_ < needed()) return false;
    window_start_got_ = got_;
    window_end_ += limits_.window;
  }
  got_ += bytes;
  return waited_ <= whole_;
}

}  // namespace quorvel::backend
