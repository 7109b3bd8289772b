// Cache keys of image thumbnails and history records, and the locks around their builds.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace quorvel::backend {

// SHA-256 (lower-case hex) of "<resolved absolute path>|<mtime in ns>|<size>".
std::string thumbnail_key(const std::filesystem::path& path);
std::string thumbnail_key(const std::filesystem::path& resolved, long long mtime_ns, unsigned long long size);

inline constexpr int kThumbnailLockCount = 32;
// At most three thumbnail decodes at a time (trash thumbnails included).
inline constexpr int kThumbnailEncodeLimit = 3;

// One of the 32 build locks, chosen by the key's first 8 hex digits modulo 32.
std::mutex& thumbnail_lock(const std::string& key);

}  // namespace quorvel::backend
