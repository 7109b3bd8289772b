// Figures a benchmark driver reads about itself or a process it started: memory (now, at its peak, with the peak
// restarted from the present size, and once it settles), threads at their most, and elapsed time; and a burst of
// requests sent at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace bench {

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"; "Threads:" as a count), of this
// process when `pid` is 0; 0 when absent.
inline long status_kib(const char* field, int pid = 0) {
  std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

// Restarts the peak-memory count (VmHWM) from the present size, of this process when `pid` is 0.
inline void reset_peak(int pid = 0) {
  std::ofstream("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/clear_refs") << "5";
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double ms_since(std::chrono::steady_clock::time_point start) { return seconds_since(start) * 1000.0; }

// The resident memory of process `pid` in KiB once it is back within 10 MB of `idle_kb`, or after 10 s.
inline long settled_rss_kib(int pid, long idle_kb) {
  using namespace std::chrono_literals;
  long now_kb = status_kib("VmRSS:", pid);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (now_kb - idle_kb > 10 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    now_kb = status_kib("VmRSS:", pid);
  }
  return now_kb;
}

// The most threads process `pid` had while this lived (until stop()), looked at every 5 ms.
class ThreadPeak {
 public:
  explicit ThreadPeak(int pid)
      : pid_(pid), sampler_([this] {
          while (!stopped_) {
            most_ = std::max(most_, status_kib("Threads:", pid_));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ThreadPeak(const ThreadPeak&) = delete;
  ThreadPeak& operator=(const ThreadPeak&) = delete;
  ~ThreadPeak() { stop(); }

  long stop() {
    stopped_ = true;
    if (sampler_.joinable()) sampler_.join();
    return most_;
  }

 private:
  int pid_;
  std::atomic<bool> stopped_{false};
  long most_ = 0;
  std::thread sampler_;  // last, so it starts once the rest is in place
};

// `count` calls of `send` from as many threads let go together: their answers in order, and the
// seconds until the last one came.
template <class Send>
auto at_once(int count, Send send) {
  std::barrier start(count);
  std::vector<std::invoke_result_t<Send&>> answers(static_cast<std::size_t>(count));
  std::vector<std::thread> senders;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    senders.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[static_cast<std::size_t>(i)] = send();
    });
  }
  for (auto& sender : senders) sender.join();
  return std::pair(std::move(answers), seconds_since(began));
}

}  // namespace bench
