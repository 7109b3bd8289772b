/*
 * Opens a file read-only under a root folder with openat2, so the kernel rejects a path that
 * escapes through .., starts at /, or crosses any symbolic link. On success it returns an owned
 * File; on failure it returns an empty File with ec set.
 */
#include "platform/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::platform {

File open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, std::error_code& ec) {
  ec.clear();
  const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    ec.assign(errno, std::generic_category());
    return File();
  }
  open_how how{};
  // O_NONBLOCK keeps the open from hanging on a FIFO; it is cleared again after the open succeeds.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  const int error = errno;
  ::close(dir);
  if (fd < 0) {
    ec.assign(error, std::generic_category());
    return File();
  }
  // Reads are plain blocking reads from here on.
  const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
  if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFL, flags & ~O_NONBLOCK);
  return File::adopt(static_cast<int>(fd));
}

}  // namespace quorvel::platform
