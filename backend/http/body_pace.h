// How long a request's body may take to arrive. A client that sends a body may hold one of the
// few image places meanwhile, so it must keep up a minimum rate while it sends (each window of
// waiting brings some bytes), and the whole body has one limit sized for an honest slow link.
// Only the time spent waiting for the client counts, never the server's own work on the pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorvel::backend {

// The reply (408) to a request whose client fell behind, when its connection can still take one.
inline constexpr std::string_view kBodyTooSlow = "上传速度过慢，请检查网络后重试";

struct BodyPaceLimits {
  // Each window of waiting must bring at least `window_bytes` (or the rest of the body) ...
  std::chrono::milliseconds window{10'000};
  std::uint64_t window_bytes = 512 * 1024;
  // ... and the whole body must arrive within `base` plus its length at `honest_rate`.
  std::chrono::milliseconds base{15'000};
  std::uint64_t honest_rate = 1'000'000;  // bytes per second: a device on weak Wi-Fi
};

// The limits every connection's bodies are read with: a trickle loses its place within a window
// (10 s); the largest body a route takes (100 MiB) may take two minutes, 18 MiB 34 s.
inline constexpr BodyPaceLimits kBodyPace{};

// The pace of one body read. Times are exact: a body arrives in many short reads.
class BodyPace {
 public:
  using Duration = std::chrono::nanoseconds;

  // `expected`: the body's declared length, or the route's limit when none is declared.
  BodyPace(const BodyPaceLimits& limits, std::uint64_t expected);

  // How long the next read may wait for the client; zero when it may not wait at all.
  Duration next_wait() const;
  // A read that waited `waited` and brought `bytes`; false when the client fell behind.
  bool record(Duration waited, std::uint64_t bytes);

 private:
  std::uint64_t needed() const;

  BodyPaceLimits limits_;
  std::uint64_t expected_;
  Duration whole_;                     // the whole body's limit
  Duration waited_{0};                 // in all
  Duration window_end_;                // of the current window, in waited time
  std::uint64_t got_ = 0;              // in all
  std::uint64_t window_start_got_ = 0; // got_ when the current window began
};

}  // namespace quorvel::backend
