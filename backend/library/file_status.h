// The status of a library file as the asset library compares it: device, file index, size and
// nanosecond modification time, read without following links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::backend::assets {

struct FileStatus {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t atime_ns = 0;
  bool regular = false;
  bool directory = false;
  bool link = false;
};

// lstat of a path; nothing when it cannot be read (the error in `error` when given).
std::optional<FileStatus> status_nofollow(const std::filesystem::path& path, int* error = nullptr);

// fstatat of a name in an open folder, without following links.
std::optional<FileStatus> status_at(int dir_fd, const char* name);

// fstat of an open descriptor.
std::optional<FileStatus> status_of(int fd);

}  // namespace quorvel::backend::assets
