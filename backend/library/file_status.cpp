#include "backend/library/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace quorvel::backend::assets {
namespace {

FileStatus from_stat(const struct stat& st) {
  FileStatus status;
  status.dev = static_cast<std::uint64_t>(st.st_dev);
  status.ino = static_cast<std::uint64_t>(st.st_ino);
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  status.atime_ns = static_cast<std::int64_t>(st.st_atim.tv_sec) * 1'000'000'000LL + st.st_atim.tv_nsec;
  status.regular = S_ISREG(st.st_mode);
  status.directory = S_ISDIR(st.st_mode);
  status.link = S_ISLNK(st.st_mode);
  return status;
}

}  // namespace

std::optional<FileStatus> status_nofollow(const std::filesystem::path& path, int* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return from_stat(st);
}

std::optional<FileStatus> status_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<FileStatus> status_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return from_stat(st);
}

}  // namespace quorvel::backend::assets
