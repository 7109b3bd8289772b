#include "backend/assets/thumbnail_key.h"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include "common/file_text.h"

namespace quorvel::backend {
namespace fs = std::filesystem;

std::string thumbnail_key(const fs::path& resolved, long long mtime_ns, unsigned long long size) {
  const std::string text = resolved.string() + "|" + std::to_string(mtime_ns) + "|" + std::to_string(size);
  return sha256_hex(text);
}

std::string thumbnail_key(const fs::path& path) {
  const fs::path resolved = fs::canonical(fs::absolute(path));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    throw fs::filesystem_error("stat", resolved, std::error_code(errno, std::generic_category()));
  }
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return thumbnail_key(resolved, mtime_ns, static_cast<unsigned long long>(st.st_size));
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

std::counting_semaphore<kThumbnailEncodeLimit>& thumbnail_encode_slots() {
  static std::counting_semaphore<kThumbnailEncodeLimit> slots(kThumbnailEncodeLimit);
  return slots;
}

}  // namespace quorvel::backend
