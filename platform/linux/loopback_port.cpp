#include "platform/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::platform {

std::optional<std::uint16_t> try_bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Our listeners bind with SO_REUSEADDR, so connections in TIME_WAIT do not count as taken.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::uint16_t> bound;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    sockaddr_in got{};
    socklen_t len = sizeof got;
    // For a request of port 0 the kernel picks a free port itself, and getsockname reads back
    // which one it chose.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0) bound = ntohs(got.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace quorvel::platform
