#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/random.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/linux/proc_fs.h"

namespace quorvel::platform {
namespace {

using linux_impl::UniqueFd;

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::error_code atomic_write(const std::filesystem::path& target, std::string_view data, const WriteOptions& options) {
  if (target.filename().empty()) return std::make_error_code(std::errc::is_a_directory);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");

  std::filesystem::path temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    // 32 random hex digits, so concurrent writers never pick the same temporary name.
    const auto token = random_hex(16);
    if (!token) return std::make_error_code(std::errc::resource_unavailable_try_again);
    temp = folder / ("." + target.filename().string() + "." + *token + ".tmp");
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode & 07777));
    if (!fd && errno != EEXIST) return last_error();
  }
  if (!fd) return last_error();

  auto fail = [&](std::error_code ec) {
    fd.reset();
    ::unlink(temp.c_str());
    return ec;
  };
  // The umask may have cleared bits at creation; the caller's mode is what the file gets.
  if (::fchmod(fd.get(), options.mode & 07777) != 0) return fail(last_error());
  if (auto ec = write_all(fd.get(), data)) return fail(ec);
  if (options.sync && ::fsync(fd.get()) != 0) return fail(last_error());
  if (::close(fd.release()) != 0) return fail(last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());

  if (options.sync) {
    // The new content is in place either way.
    sync_folder(folder);
  }
  return {};
}

}  // namespace quorvel::platform
