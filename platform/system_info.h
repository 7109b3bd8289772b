// Fixed facts about this machine: processors, host name, free disk space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::platform {

// The logical processors the system lists and the brand text of the first one.
struct ProcessorInfo {
  unsigned logical = 0;   // 0 when the system lists none
  std::string brand;      // empty when unknown
};
ProcessorInfo processor_info();

// The machine's host name; empty when it cannot be read.
std::string host_name();

// Bytes free for the calling user on the volume that holds `path`, or nothing when the query fails.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);

// The separator between folder names in a path on this platform ('/' here, '\\' on Windows):
// the engine lists files below its model folders with it and accepts only those names.
char path_separator();

// The platform and processor architecture this program was built for ("linux", "x64").
const char* build_platform();
const char* build_arch();

}  // namespace quorvel::platform
