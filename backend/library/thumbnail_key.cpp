#include "backend/library/thumbnail_key.h"

#include <array>
#include <system_error>

#include "common/file_text.h"
#include "platform/file.h"

namespace quorvel::backend {
namespace fs = std::filesystem;

std::string thumbnail_key(const fs::path& resolved, long long mtime_ns, unsigned long long size) {
  const std::string text = resolved.string() + "|" + std::to_string(mtime_ns) + "|" + std::to_string(size);
  return sha256_hex(text);
}

std::string thumbnail_key(const fs::path& path) {
  const fs::path resolved = fs::canonical(fs::absolute(path));
  std::error_code ec;
  const auto facts = platform::file_facts(resolved, ec);
  if (!facts) throw fs::filesystem_error("stat", resolved, ec);
  return thumbnail_key(resolved, facts->mtime_ns, facts->size);
}

std::mutex& thumbnail_lock(const std::string& key) {
  static std::array<std::mutex, kThumbnailLockCount> locks;
  unsigned long stripe = 0;
  try {
    stripe = std::stoul(key.substr(0, 8), nullptr, 16) % kThumbnailLockCount;
  } catch (const std::exception&) {
    stripe = 0;
  }
  return locks[stripe];
}

}  // namespace quorvel::backend
