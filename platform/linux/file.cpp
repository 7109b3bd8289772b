#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/errors.h"

namespace quorvel::platform {
namespace {

constexpr std::size_t kCopyBlock = 8192;

FileFacts facts_of(const struct stat& st) {
  FileFacts f;
  f.inode = static_cast<std::uint64_t>(st.st_ino);
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  f.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000LL + st.st_ctim.tv_nsec;
  f.device = static_cast<std::uint64_t>(st.st_dev);
  f.is_dir = S_ISDIR(st.st_mode);
  f.is_regular = S_ISREG(st.st_mode);
  f.is_link = S_ISLNK(st.st_mode);
  return f;
}

int open_flags(File::Access access) {
  switch (access) {
    case File::Access::Read:
      return O_RDONLY;
    case File::Access::Append:
      return O_WRONLY | O_APPEND | O_CREAT;
    case File::Access::Replace:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case File::Access::CreateNew:
      return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    case File::Access::Folder:
      return O_PATH | O_DIRECTORY;
  }
  return O_RDONLY;
}

}  // namespace

std::optional<FileFacts> file_facts(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ec = last_error();
    return std::nullopt;
  }
  return facts_of(st);
}

std::optional<FileFacts> file_facts(const std::filesystem::path& path) {
  std::error_code ec;
  return file_facts(path, ec);
}

std::optional<FileFacts> link_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return facts_of(st);
}

std::error_code list_folder(const std::filesystem::path& folder,
                            const std::function<bool(std::string_view name, EntryType type)>& each) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return last_error();
  std::error_code result;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) result = last_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems do not fill the type in: ask for it without following links.
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    const EntryType kind = type == DT_REG   ? EntryType::File
                           : type == DT_DIR ? EntryType::Folder
                           : type == DT_LNK ? EntryType::Link
                                            : EntryType::Other;
    if (!each(name, kind)) break;
  }
  ::closedir(dir);
  return result;
}

bool is_readable(const std::filesystem::path& path) { return ::access(path.c_str(), R_OK) == 0; }

File File::open(const std::filesystem::path& path, Access access, std::error_code& ec, FileMode mode) {
  ec.clear();
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags(access) | O_CLOEXEC, mode & 07777);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = last_error();
    return File();
  }
  return File(fd);
}

std::optional<FileFacts> File::link_facts_below(const char* relative) const {
  struct stat st {};
  if (fd_ < 0 || ::fstatat(fd_, relative, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return facts_of(st);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() { close(); }

std::size_t File::read(void* buffer, std::size_t size, std::error_code& ec) {
  ec.clear();
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    ec = last_error();
    return 0;
  }
}

std::size_t File::read_at(void* buffer, std::size_t size, std::uint64_t offset, std::error_code& ec) {
  ec.clear();
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    ec = last_error();
    return 0;
  }
}

std::error_code File::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code File::sync() { return ::fsync(fd_) == 0 ? std::error_code() : last_error(); }

std::error_code File::set_mode(FileMode mode) {
  return ::fchmod(fd_, mode & 07777) == 0 ? std::error_code() : last_error();
}

std::optional<FileFacts> File::facts() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return facts_of(st);
}

std::error_code File::close() {
  if (fd_ < 0) return {};
  // The descriptor is gone after close() whatever it reports, so it is never closed twice.
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 || errno == EINTR ? std::error_code() : last_error();
}

std::error_code durable_copy(const std::filesystem::path& from, const std::filesystem::path& to, FileMode mode,
                             std::uint64_t& copied) {
  copied = 0;
  std::error_code ec;
  File in = File::open(from, File::Access::Read, ec);
  if (ec) return ec;
  File out = File::open(to, File::Access::Replace, ec, mode);
  if (ec) return ec;
  char buffer[kCopyBlock];
  for (;;) {
    const std::size_t n = in.read(buffer, sizeof buffer, ec);
    if (ec) return ec;
    if (n == 0) break;
    if (auto wec = out.write_all(std::string_view(buffer, n))) return wec;
    copied += n;
  }
  if (auto mec = out.set_mode(mode)) return mec;
  if (auto sec = out.sync()) return sec;
  if (auto cec = out.close()) return cec;
  // The copy's name is only durable once its folder is flushed.
  sync_folder(to.has_parent_path() ? to.parent_path() : std::filesystem::path("."));
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

File unnamed_file(const std::filesystem::path& folder, std::error_code& ec) {
  ec.clear();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string pattern = (folder / ".quorvel-body-XXXXXX").string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  if (fd < 0) {
    ec = last_error();
    return File();
  }
  return File::adopt(fd);
}

}  // namespace quorvel::platform
