#include "platform/system_info.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string_view>

namespace quorvel::platform {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

ProcessorInfo processor_info() {
  ProcessorInfo info;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  bool brand_taken = false;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = trim(std::string_view(line).substr(0, colon));
    const std::string_view value = trim(std::string_view(line).substr(colon + 1));
    if (key == "processor") {
      ++info.logical;
    } else if (!brand_taken && info.logical == 1 && (key == "model name" || key == "Model" || key == "cpu model")) {
      info.brand = std::string(value);
      brand_taken = true;
    }
  }
  return info;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

char path_separator() { return '/'; }

const char* build_platform() { return "linux"; }

const char* build_arch() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "ia32";
#else
  return "unknown";
#endif
}

}  // namespace quorvel::platform
