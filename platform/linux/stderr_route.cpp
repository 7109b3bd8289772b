#include "platform/stderr_route.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace quorvel::platform {

namespace {
constexpr std::size_t kLineLimit = 4096;  // a longer line is handed over in pieces
}  // namespace

std::FILE* route_standard_error(std::function<void(std::string_view line)> sink) {
  const int original = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (original < 0) return nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(original);
    return nullptr;
  }
  std::fflush(stderr);
  // dup2 leaves the new descriptor 2 inheritable, so started processes write to the pipe too.
  if (::dup2(fds[1], 2) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(original);
    return nullptr;
  }
  ::close(fds[1]);
  std::FILE* terminal = ::fdopen(original, "w");
  if (!terminal) ::close(original);
  std::thread([reader = fds[0], sink = std::move(sink)] {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(reader, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(pending.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) sink(line);
      }
      pending.erase(0, start);
      if (pending.size() > kLineLimit) {
        sink(pending);
        pending.clear();
      }
    }
    if (!pending.empty()) sink(pending);
    ::close(reader);
  }).detach();
  return terminal;
}

}  // namespace quorvel::platform
