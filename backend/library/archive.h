// ZIP archives of library images: stored entries in request order with their own dates,
// untagged PNGs given the sRGB chunk, built in a temporary file of the cache folder.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend/http/message.h"
#include "platform/file.h"

namespace quorvel::backend::assets {

inline constexpr std::size_t kMaxArchiveFiles = 1000;
inline constexpr std::uint64_t kMaxArchiveBytes = 2'147'483'648;  // 2 GiB
inline constexpr int kMaxArchiveBuilds = 2;

// "quorvel-<stamp>-<n>.<ext>" with n zero-padded to max(2, digits of `count`).
std::string archive_entry_name(const std::string& stamp, std::size_t n, std::size_t count, const std::string& name);

// A built archive: the open (already unlinked) file and its size.
struct BuiltArchive {
  platform::File file;
  std::uint64_t size = 0;
};

// Checks the names (ValidationError) and writes the archive into `cache_dir`.
BuiltArchive build_archive(const std::filesystem::path& output, const std::filesystem::path& cache_dir,
                           const std::vector<std::string>& names, const std::string& stamp);

Response handle_archive(Request& request, const std::filesystem::path& cache_dir, const std::filesystem::path& config_dir);

// --- Test seam: called by each request that took a build place, before it builds.
void set_archive_build_hook_for_tests(std::function<void()> hook);

}  // namespace quorvel::backend::assets
