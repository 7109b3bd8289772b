// Figures a benchmark driver reads about itself or a process it started: memory (now and at its peak, with the peak
// restarted from the present size) and elapsed time.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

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

}  // namespace bench
