#include "platform/system_load.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace quorvel::platform {
namespace {

struct CpuTimes {
  unsigned long long busy = 0;
  unsigned long long total = 0;
};

std::optional<CpuTimes> read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal (guest time is already inside user and nice)
  unsigned long long v[8] = {};
  for (auto& x : v) {
    if (!(in >> x)) return std::nullopt;
  }
  CpuTimes t;
  for (auto x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];
  return t;
}

}  // namespace

std::optional<MemoryStatus> memory_status() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  MemoryStatus m;
  bool total = false;
  bool available = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    unsigned long long kb = 0;
    if (!(fields >> key >> kb)) continue;
    if (key == "MemTotal:") {
      m.total = kb * 1024;
      total = true;
    } else if (key == "MemAvailable:") {
      m.available = kb * 1024;
      available = true;
    }
  }
  if (!total || !available || m.total == 0) return std::nullopt;
  return m;
}

std::optional<double> cpu_percent(std::chrono::milliseconds interval) {
  const auto before = read_cpu_times();
  if (!before) return std::nullopt;
  std::this_thread::sleep_for(interval);
  const auto after = read_cpu_times();
  if (!after) return std::nullopt;
  const auto total = after->total - before->total;
  if (total == 0) return 0.0;
  return 100.0 * static_cast<double>(after->busy - before->busy) / static_cast<double>(total);
}

std::optional<double> cpu_percent_since_last() {
  static std::mutex lock;
  static CpuTimes previous;
  const auto now = read_cpu_times();
  if (!now) return std::nullopt;
  std::lock_guard guard(lock);
  const auto total = now->total - previous.total;
  const auto busy = now->busy - previous.busy;
  previous = *now;
  if (total == 0) return 0.0;
  return 100.0 * static_cast<double>(busy) / static_cast<double>(total);
}

std::string system_description() {
  struct utsname name {};
  if (::uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + "-" + name.release + "-" + name.machine;
}

CurrentUser current_user() {
  CurrentUser user;
  if (const char* home = std::getenv("HOME")) user.home = home;
  // getpwuid_r: other threads may look up accounts at the same time.
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found) {
    if (user.home.empty() && found->pw_dir) user.home = found->pw_dir;
    if (found->pw_name) user.login = found->pw_name;
  }
  if (user.login.empty()) {
    if (const char* name = std::getenv("USER")) user.login = name;
  }
  return user;
}

}  // namespace quorvel::platform
